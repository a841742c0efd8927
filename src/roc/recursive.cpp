// The Recursive estimator (Chambless and Diao 2006): the observations taken one by one in time
// order (a frequency f counts as f replicates), the Kaplan-Meier survival S and the
// probabilities that a failure ranks above those still at risk and below those failed before
// give AUC(t) = A / ((1 - S) S) recursively, and the mass S/N of each failure at its predictor
// value gives the curves.
#include <algorithm>
#include <cmath>

#include "numeric/missing.h"
#include "numeric/rank_weight_tree.h"
#include "roc/auc_work.h"

namespace kav {

int RecursiveAuc(const RocView& v, std::int32_t k, const std::vector<TimePoint>& times,
                 double* auc, RocCells* cells) {
  const auto ku = static_cast<std::size_t>(k);
  const std::int64_t D = v.D[ku];
  if (times.empty() || D == 0 || v.blocks == 0) return 1;
  const auto& rank = v.rank[ku];
  RankWeightTree risk(D), fail(D);
  double N = 0;
  for (std::int64_t p = 0; p < v.n; ++p) {
    const double f = std::trunc(v.freq[static_cast<std::size_t>(p)]);
    if (f > 0) risk.Add(rank[static_cast<std::size_t>(p)], f);
    N += std::max(f, 0.0);
  }
  double failures = 0, S = 1, A = 0;
  std::vector<double> mass(static_cast<std::size_t>(D));
  std::int64_t b = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (; b < times[i].blocksUpTo; ++b) {
      const auto bu = static_cast<std::size_t>(b);
      for (std::int64_t p = v.blockStart[bu]; p < v.blockStart[bu + 1]; ++p) {
        const auto pu = static_cast<std::size_t>(p);
        const std::int32_t r = rank[pu];
        const auto f = static_cast<std::int64_t>(std::trunc(v.freq[pu]));
        for (std::int64_t rep = 0; rep < f; ++rep) {
          risk.Add(r, -1.0);
          if (v.event[pu] != 0) {
            const double atRisk = N - 1;
            const double p1 = atRisk > 0 ? (risk.Below(r) + 0.5 * risk.At(r)) / atRisk : 0.0;
            const double gt = failures - fail.Below(r + 1);
            const double p2 = failures > 0 ? (gt + 0.5 * fail.At(r)) / failures : 0.0;
            fail.Add(r, 1.0);
            failures += 1;
            A += (1.0 / N) * ((1.0 - 1.0 / N) * S * S * p1 - (1.0 - S) * S * p2);
            mass[static_cast<std::size_t>(r)] += S / N;
            S *= 1.0 - 1.0 / N;
          }
          N -= 1;
        }
      }
    }
    const double den = (1.0 - S) * S;
    auc[i] = den > 0 && A > 0 ? A / den : MissingValue();
    if (cells != nullptr) {
      std::vector<double>& se = cells->Sens(i, k);
      std::vector<double>& sp = cells->Spec(i, k);
      double above = 0;
      for (double m : mass) above += m;
      double below = 0;
      for (std::int64_t c = 0; c < D; ++c) {
        const auto cu = static_cast<std::size_t>(c);
        above -= mass[cu];
        below += mass[cu];
        se[cu] = S < 1 ? above / (1.0 - S) : MissingValue();
        sp[cu] = S > 0 ? (v.cum[ku][cu] - below) / S : MissingValue();
      }
    }
  }
  return 0;
}

namespace {

int RecursiveEstimate(AucWork* w, RocCells* cells) {
  const std::size_t K = w->times.size();
  std::vector<double> auc(K);
  for (std::int32_t k = 0; k < w->S; ++k) {
    if (RecursiveAuc(*w->view, k, w->times, auc.data(), cells) != 0) return 1;
    for (std::size_t i = 0; i < K; ++i) w->times[i].slot[3 * k] = auc[i];
  }
  return 0;
}

}  // namespace

extern const RocMethod kRecursiveMethod;
const RocMethod kRecursiveMethod = {
    .code = kRocRecursive,
    .keyword = "RECURSIVE",
    .name = "Recursive",
    .label = 113,
    .computes = kComputesAuc | kComputesCurves | kComputesDifferences,
    .configure = nullptr,
    .estimate = &RecursiveEstimate,
    .resample = nullptr,
};

}  // namespace kav
