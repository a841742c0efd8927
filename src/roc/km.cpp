// The KM estimator (Heagerty, Lumley and Pepe 2000): for cutoff c, the Kaplan-Meier survival
// S(t | X > c) of the observations above the cutoff gives
//   sens(c) = (1 - S(t | X > c)) P(X > c) / (1 - S(t)),  spec(c) = 1 - S(t | X > c) P(X > c) / S(t),
// with S(t) the marginal Kaplan-Meier survival; AUC(t) is the trapezoid under the curve,
// capped at 1. The kernel is shared with NNE (subset_km.cpp).
#include "roc/auc_work.h"

namespace kav {

namespace {

int KmEstimate(AucWork* w, RocCells* cells) { return HlpAllSources(w, false, cells); }

}  // namespace

extern const RocMethod kKmMethod;
const RocMethod kKmMethod = {
    .code = kRocKm,
    .keyword = "KM",
    .name = "KM",
    .label = 114,
    .computes = kComputesAuc | kComputesCurves | kComputesDifferences,
    .configure = nullptr,
    .estimate = &KmEstimate,
    .resample = nullptr,
};

}  // namespace kav
