// Score preparation for the perturbation resampling: for every usable source that keeps its
// design rows (fromSourceStmt 0: the current model and the ROC sub-models; source_scoring.cpp)
// and has estimates and a covariance, each record's influence row M·a, with a its contribution
// to the score of the model at the estimates and M = W·V (W the total frequency, V the
// covariance of the estimates). Rows are indexed by the record's index in the analysis file,
// which the time blocks carry as the observation number. Sources without design rows or
// coefficients are skipped; the resampling notes that only the data are perturbed for them.
//
// Cox (risk sets accumulated from the largest time down, r_i = f_i exp(x_i·beta)):
//   Breslow: a_i = x_i - S1/S0 for every event i, S0 = sum r_k, S1 = sum r_k x_k over the
//            risk set {k : t_k >= t_i}.
//   Efron:   with d the total frequency of the events of a block and E0, E1 their sums,
//            a_i = (1/d) sum_{k=0}^{d-1} [x_i - (S1 - (k/d) E1) / (S0 - (k/d) E0)];
//            a block whose events all have frequency 0 has d = 0 and uses Breslow's a_i.
//   Censored observations contribute nothing (row 0). The other ties methods (hazOption not
//   1 or 2) get no influence rows (all rows 0), and their total score is not checked.
// AFT (z_i = (y_i - x_i·beta)/sigma, y = log t or t, g = d nll/dz of the distribution):
//   a_i = g(z_i) x_i / sigma, the derivative of log L_i in beta.
// The total score U = sum f_i a_i must be near 0 when the estimates were fitted to these data:
// every component with a variance is checked, |U_j| / W > 0.01 stops the run (message 220).
#include "data/score_prep.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "data/analysis_data.h"
#include "data/survival_view.h"
#include "lev/lev.h"
#include "numeric/distributions.h"

namespace kav {

int PrepareForBeta(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  if (ctx->sourceHead == nullptr || ad == nullptr || ctx->components == nullptr ||
      ctx->components->inputData == nullptr) {
    return kStatusStop;
  }
  const SurvivalView* view = nullptr;
  const std::int64_t n = ad->recordCount;
  const double W = static_cast<double>(ad->totalWeight);
  for (SourceNode* node = ctx->sourceHead; node != nullptr; node = node->next) {
    if (node->unusable != 0 || node->fromSourceStmt != 0) continue;
    if (node->designRows == nullptr || node->model == nullptr || node->model->model == nullptr ||
        node->estObject == nullptr || node->covObject == nullptr) {
      continue;  // no coefficients to perturb: the resampling notes it
    }
    if (view == nullptr) {
      view = GroupSurvivalView(ad, 0);
      if (view == nullptr) {
        RaiseReturnCode(ctx, 1008);
        return kStatusStop;
      }
    }
    const auto p = static_cast<std::size_t>(node->model->model->nParm);
    const double* beta = node->estObject->data;
    const double* V = node->covObject->data;
    if (p == 0 || node->covObject->count < p * (p + 1) / 2) continue;
    std::vector<double> M(p * p);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j) M[i * p + j] = M[j * p + i] = W * V[i * (i + 1) / 2 + j];
    node->scoreRows = static_cast<double*>(host::Ops().poolAlloc(
        ad->resultsPool, static_cast<std::size_t>(std::max<std::int64_t>(n, 1)) * p * 8, host::kAllocZeroed));
    if (node->scoreRows == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    std::vector<double> U(p, 0.0), S1(p, 0.0), E1(p, 0.0), a(p);
    double S0 = 0;
    const auto row = [&](std::int64_t obs) { return node->designRows + obs * static_cast<std::int64_t>(p); };
    const auto setRow = [&](std::int64_t obs, double f) {
      double* out = node->scoreRows + obs * static_cast<std::int64_t>(p);
      for (std::size_t i = 0; i < p; ++i) {
        double s = 0;
        for (std::size_t j = 0; j < p; ++j) s += M[i * p + j] * a[j];
        out[i] = s;
      }
      for (std::size_t j = 0; j < p; ++j) U[j] += f * a[j];
    };
    const auto eta = [&](const double* x) {
      double e = 0;
      for (std::size_t j = 0; j < p; ++j) e += beta[j] * x[j];
      return e;
    };
    // The blocks in descending time; within a block the observations in block order.
    for (std::int64_t blk = view->blocks - 1; blk >= 0; --blk) {
      const auto bu = static_cast<std::size_t>(blk);
      const std::int64_t first = view->blockStart[bu];
      const std::int64_t m = view->blockStart[bu + 1] - first;
      const double t = view->blockTime[bu];
      const auto at = [&](std::int64_t i) { return static_cast<std::size_t>(first + i); };
      if (node->kind == kModelCox) {
        double E0 = 0, d = 0;
        std::fill(E1.begin(), E1.end(), 0.0);
        for (std::int64_t i = 0; i < m; ++i) {
          const std::int64_t obs = view->obs[at(i)];
          const double f = view->freq[at(i)];
          const double* x = row(obs);
          const double r = f * std::exp(eta(x));
          S0 += r;
          for (std::size_t j = 0; j < p; ++j) S1[j] += r * x[j];
          if (view->event[at(i)] != 0) {
            E0 += r;
            for (std::size_t j = 0; j < p; ++j) E1[j] += r * x[j];
            d += f;
          }
        }
        if (node->hazOption != 1 && node->hazOption != 2) continue;
        for (std::int64_t i = 0; i < m; ++i) {
          if (view->event[at(i)] == 0) continue;
          const std::int64_t obs = view->obs[at(i)];
          const double f = view->freq[at(i)];
          const double* x = row(obs);
          if (node->hazOption == 2 && d > 0) {
            std::fill(a.begin(), a.end(), 0.0);
            for (double k = 0; k < d; k += 1) {
              const double q = k / d;
              const double den = S0 - q * E0;
              for (std::size_t j = 0; j < p; ++j) a[j] += x[j] - (S1[j] - q * E1[j]) / den;
            }
            for (std::size_t j = 0; j < p; ++j) a[j] /= d;
          } else {
            for (std::size_t j = 0; j < p; ++j) a[j] = x[j] - S1[j] / S0;
          }
          setRow(obs, f);
        }
      } else if (node->kind == kModelAft && node->derivFn != nullptr) {
        const double sigma = node->distScale > 0 ? node->distScale : 1.0;
        const double y = node->logTime != 0 ? std::log(t) : t;
        for (std::int64_t i = 0; i < m; ++i) {
          const std::int64_t obs = view->obs[at(i)];
          const double f = view->freq[at(i)];
          const bool event = view->event[at(i)] != 0;
          const double* x = row(obs);
          const double z = (y - eta(x)) / sigma;
          double out[kAftDerivCount] = {};
          node->derivFn(event ? kCensorEvent : kCensorRight, &z, &node->distShape, out);
          for (std::size_t j = 0; j < p; ++j) a[j] = out[kAftD1] * x[j] / sigma;
          setRow(obs, f);
        }
      }
    }
    for (std::size_t j = 0; j < p; ++j) {
      // A column without variance was not estimated (aliased, or outside a sub-model laid out
      // over the model's columns): its estimate is fixed at 0 and its score is not 0.
      if (V[j * (j + 1) / 2 + j] == 0) continue;
      if (W > 0 && std::fabs(U[j]) / W > 0.01) {
        host::xpmlog(host::kProcCatalog, 220);
        RaiseReturnCode(ctx, 1012);
        return kStatusMisfit;
      }
    }
  }
  return 0;
}

std::vector<double> CoefficientChange(const SourceNode& node, const double* pairWeight,
                                      std::int64_t n, std::int64_t h) {
  const auto p = static_cast<std::size_t>(node.estObject->count);
  const double hh = static_cast<double>(h) * static_cast<double>(h - 1);
  std::vector<double> db(p, 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const double u = pairWeight[i];
    if (u == 0) continue;
    const double* row = node.scoreRows + static_cast<std::size_t>(i) * p;
    for (std::size_t j = 0; j < p; ++j) db[j] += row[j] * u;
  }
  for (double& d : db) d = hh > 0 ? d / hh : 0.0;
  return db;
}

}  // namespace kav
