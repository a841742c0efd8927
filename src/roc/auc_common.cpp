// Pieces every ROC estimator shares: the ROC cells, the blocks up to a time point, the
// trapezoid area under a curve, and the integrated AUC over the Kaplan-Meier jumps.
#include <algorithm>
#include <cmath>

#include "numeric/missing.h"
#include "roc/auc_work.h"

namespace kav {

void RocCells::Init(const RocView& v, std::size_t timeCount) {
  S = v.S;
  sens.assign(timeCount * static_cast<std::size_t>(S), {});
  spec.assign(timeCount * static_cast<std::size_t>(S), {});
  for (std::size_t k = 0; k < timeCount; ++k) {
    for (std::int32_t s = 0; s < S; ++s) {
      const auto D = static_cast<std::size_t>(v.D[static_cast<std::size_t>(s)]);
      Sens(k, s).assign(D, MissingValue());
      Spec(k, s).assign(D, MissingValue());
    }
  }
}

std::int64_t BlocksUpTo(const RocView& v, double t) {
  return std::upper_bound(v.blockTime.begin(), v.blockTime.end(), t) - v.blockTime.begin();
}

double TrapezoidAuc(const double* sens, const double* spec, std::int64_t D, bool absoluteStep) {
  double area = 0, sensPrev = 1, specPrev = 0;
  for (std::int64_t c = 0; c < D; ++c) {
    if (IsMissing(sens[c]) || IsMissing(spec[c])) return MissingValue();
    const double step = absoluteStep ? std::fabs(spec[c] - specPrev) : spec[c] - specPrev;
    area += 0.5 * (sensPrev + sens[c]) * step;
    sensPrev = sens[c];
    specPrev = spec[c];
  }
  return area;
}

// ---- Integrated AUC ---------------------------------------------------------------------------

double ComputeIAUC(const RocView& v, const std::vector<double>& aucOfBlock, double limit) {
  double S = 1, R = v.W, mass = 0, sum = 0;
  for (std::int64_t b = 0; b < v.blocks && v.blockTime[static_cast<std::size_t>(b)] <= limit; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const double e = v.BlockEvents(b);
    const double next = R > 0 ? S * (1.0 - e / R) : S;
    const double jump = S - next;
    R -= v.blockTotal[bu];
    S = next;
    if (e == 0) continue;
    const double a = aucOfBlock[bu];
    if (IsMissing(a)) continue;  // neither to the sum nor to the mass
    if (jump > 0) {
      mass += jump;
      sum += a * jump;
    }
  }
  return mass > 0 ? sum / mass : 0.5;
}


}  // namespace kav
