// The IPCW estimator (Uno et al. 2007; Hung and Chiang 2010): cases (T <= t) weighted by the
// inverse of the censoring Kaplan-Meier estimate 1/G(T-), controls (T > t) by their
// frequencies. Under the strict tie convention (TIMETIES=STRICT) the cases are T < t, a failure
// at exactly t counts for neither side, and G leaves the failures at u out of its risk set at
// u. AUC(t) in one sweep over time with two Fenwick trees over ranks, the curves by a pass per
// time point. Its standard errors come from the perturbation resampling
// (resampling.cpp).
#include <algorithm>
#include <cmath>

#include "numeric/missing.h"
#include "numeric/rank_weight_tree.h"
#include "roc/auc_work.h"

namespace kav {

void StrictCensoringSurvival(const RocView& v, const double* censoredOnly, std::vector<double>* G) {
  G->assign(static_cast<std::size_t>(std::max<std::int64_t>(v.blocks, 0)) + 1, 1.0);
  double g = 1, R = v.W;
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const double atRisk = R - (v.blockTotal[bu] - censoredOnly[bu]);
    if (atRisk > 0) g *= 1.0 - censoredOnly[bu] / atRisk;
    R -= v.blockTotal[bu];
    (*G)[bu + 1] = g;
  }
}

void IpcwWeights(const RocView& v, bool strict, std::vector<double>* w) {
  std::vector<double> strictG;
  if (strict) StrictCensoringSurvival(v, v.blockCensored.data(), &strictG);
  const std::vector<double>& G = strict ? strictG : v.censG;
  w->resize(static_cast<std::size_t>(v.n));
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    for (std::int64_t p = v.blockStart[bu]; p < v.blockStart[bu + 1]; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      (*w)[pu] = v.event[pu] != 0 ? 1.0 / G[bu] : 0.0;
    }
  }
}

// AUC(t) = sum over cases i and controls j of a_i c_j ([r_i > r_j] + [r_i = r_j]/2), controls
// at rank D excluded (they lie above every cutoff), divided by the case and control totals:
// the trapezoid of the empirical curve. Moving a block from the controls to the cases changes
// the pair sum by Fenwick queries, so all time points cost O(n log D) together.
void IpcwAucSweep(const RocView& v, const std::int32_t* ranks, std::int64_t D,
                  const double* recW, const double* caseW, const std::vector<TimePoint>& times,
                  double* out) {
  RankWeightTree ctrl(D + 1), cases(D + 1);
  long double ctrlTotal = 0, caseTotal = 0, pairs = 0;
  // A predictor that takes one value (every rank equal) ties every pair: AUC(t) is exactly 1/2,
  // which the running sums below would only reach up to rounding.
  bool constant = true;
  for (std::int64_t p = 1; p < v.n && constant; ++p) {
    constant = ranks[static_cast<std::size_t>(p)] == ranks[0];
  }
  for (std::int64_t p = 0; p < v.n; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    if (recW[pu] != 0) ctrl.Add(ranks[pu], recW[pu]);
    ctrlTotal += recW[pu];
  }
  // Two fronts: the blocks that have left the controls (up to blocksUpTo) and the blocks whose
  // failures are cases (up to casesUpTo). Each block's cases come in right after it leaves the
  // controls, or, under the strict convention, a block at exactly t only once t moves past it;
  // each move is paired against the other set as it stands, so the pair sum is right either way.
  auto leave = [&](std::size_t bu) {
    for (std::int64_t p = v.blockStart[bu]; p < v.blockStart[bu + 1]; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      const double rw = recW[pu];
      if (rw == 0) continue;
      const std::int32_t r = ranks[pu];
      ctrl.Add(r, -rw);
      ctrlTotal -= rw;
      if (r < D) {
        const double gt = static_cast<double>(caseTotal) - cases.Below(r + 1);
        pairs -= static_cast<long double>(rw) * (gt + 0.5 * cases.At(r));
      }
    }
  };
  auto enter = [&](std::size_t cu) {
    for (std::int64_t p = v.blockStart[cu]; p < v.blockStart[cu + 1]; ++p) {
      const auto pu = static_cast<std::size_t>(p);
      const double cw = caseW[pu] * recW[pu];
      if (cw == 0) continue;
      const std::int32_t r = ranks[pu];
      cases.Add(r, cw);
      caseTotal += cw;
      const double lt = ctrl.Below(std::min<std::int64_t>(r, D));
      const double eq = r < D ? ctrl.At(r) : 0.0;
      pairs += static_cast<long double>(cw) * (lt + 0.5 * eq);
    }
  };
  // Without a lagging block (the inclusive convention, or no time point at a failure time) each
  // block enters right after it leaves; otherwise every block due leaves first, then the cases
  // come in, which keeps sums that cancel (no pair concordant) at exactly 0 more often.
  bool lagged = false;
  for (const TimePoint& tp : times) lagged = lagged || tp.casesUpTo != tp.blocksUpTo;
  std::int64_t b = 0, c = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (; b < times[i].blocksUpTo; ++b) {
      leave(static_cast<std::size_t>(b));
      if (!lagged) enter(static_cast<std::size_t>(c++));
    }
    for (; c < times[i].casesUpTo; ++c) enter(static_cast<std::size_t>(c));
    double auc;
    if (!(ctrlTotal > 0)) {
      auc = MissingValue();  // no control is left: AUC(t) is not defined
    } else if (constant && caseTotal > 0) {
      auc = 0.5;
    } else if (!(caseTotal > 0)) {
      auc = D > 0 ? 0.5 * ctrl.At(0) / static_cast<double>(ctrlTotal) : 0.0;
    } else {
      auc = static_cast<double>(pairs / (caseTotal * ctrlTotal));
    }
    out[i] = auc;
  }
}

double IpcwCurve(const RocView& v, std::int32_t k, const std::vector<double>& w, double t,
                 bool strict, double* sens, double* spec) {
  const auto D = v.D[static_cast<std::size_t>(k)];
  const auto& rank = v.rank[static_cast<std::size_t>(k)];
  std::vector<double> caseAt(static_cast<std::size_t>(D) + 1), ctrlAt(static_cast<std::size_t>(D) + 1);
  double caseTotal = 0, ctrlTotal = 0;
  for (std::int64_t p = 0; p < v.n; ++p) {
    const auto pu = static_cast<std::size_t>(p);
    const double f = v.freq[pu];
    const auto r = static_cast<std::size_t>(rank[pu]);
    const double T = v.blockTime[static_cast<std::size_t>(v.blockOf[pu])];
    if (strict && T == t) continue;  // neither case nor control
    if (T <= t) {
      caseAt[r] += w[pu] * f;
      caseTotal += w[pu] * f;
    } else {
      ctrlAt[r] += f;
      ctrlTotal += f;
    }
  }
  double above = caseTotal, below = 0;
  for (std::int64_t c = 0; c < D; ++c) {
    const auto cu = static_cast<std::size_t>(c);
    above -= caseAt[cu];
    below += ctrlAt[cu];
    sens[c] = caseTotal > 0 ? above / caseTotal : 0.0;
    spec[c] = ctrlTotal > 0 ? below / ctrlTotal : 0.0;
  }
  return ctrlTotal > 0 ? TrapezoidAuc(sens, spec, D, false) : MissingValue();
}

namespace {

int IpcwEstimate(AucWork* w, RocCells* cells) {
  const RocView& v = *w->view;
  IpcwWeights(v, w->strict, &w->weights);
  const std::size_t K = w->times.size();
  std::vector<double> auc(K);
  for (std::int32_t k = 0; k < w->S; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    IpcwAucSweep(v, v.rank[ku].data(), v.D[ku], v.freq.data(), w->weights.data(), w->times,
                 auc.data());
    for (std::size_t i = 0; i < K; ++i) {
      double* slot = w->times[i].slot + 3 * k;
      slot[0] = auc[i];
      slot[1] = 0;
      slot[2] = MissingValue();
    }
    if (cells != nullptr) {
      for (std::size_t i = 0; i < K; ++i) {
        IpcwCurve(v, k, w->weights, w->times[i].time, w->strict, cells->Sens(i, k).data(),
                  cells->Spec(i, k).data());
      }
    }
  }
  return 0;
}

}  // namespace

extern const RocMethod kIpcwMethod;
const RocMethod kIpcwMethod = {
    .code = kRocIpcw,
    .keyword = "IPCW",
    .name = "IPCW",
    .label = 112,
    .computes = kComputesAuc | kComputesCurves | kComputesDifferences | kComputesStdErrors,
    .configure = nullptr,
    .estimate = &IpcwEstimate,
    .resample = &ResampleIpcw,
};

}  // namespace kav
