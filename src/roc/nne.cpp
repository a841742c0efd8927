// The nearest-neighbour (NNE) estimator (Heagerty, Lumley and Pepe 2000; Akritas 1994): the
// bivariate distribution of (X, T) from the Kaplan-Meier survival S(t | x) within a window of
// the predictor around each value x (SPAN= of the observations, both sides or above only with
// ONESIDED), so sens(c) = sum over x > c of P(x)(1 - S(t | x)) / (1 - S_m(t)) and
// spec(c) = sum over x <= c of P(x) S(t | x) / S_m(t), S_m = sum of P(x) S(t | x). The kernel
// is shared with KM (subset_km.cpp).
#include "roc/auc_work.h"

namespace kav {

namespace {

constexpr double kDefaultSpan = 0.05;

void NneConfigure(const AnalysisRequest& r, AucWork* w) {
  w->span = r.span > 0 ? r.span : kDefaultSpan;
  w->nneOption = r.hlpOption;
}

int NneEstimate(AucWork* w, RocCells* cells) { return HlpAllSources(w, true, cells); }

}  // namespace

extern const RocMethod kNneMethod;
const RocMethod kNneMethod = {
    .code = kRocNne,
    .keyword = "NNE",
    .name = "NNE",
    .label = 115,
    .computes = kComputesAuc | kComputesCurves | kComputesDifferences,
    .configure = &NneConfigure,
    .estimate = &NneEstimate,
    .resample = nullptr,
};

}  // namespace kav
