// The baseline cumulative hazard of a fitted Cox model and the predicted survival of a subject,
// and the predicted survival of an accelerated-failure-time model: what the prediction-error
// estimators and the model store need to turn a linear predictor into a probability.
#pragma once

#include <span>
#include <vector>

#include "fit/aft.h"
#include "fit/cox.h"

namespace kav::fit {

// The baseline cumulative hazard at the distinct event times, ascending, for the linear
// predictor centred at `centre` (the frequency-weighted mean of x'b over the rows used):
//   S(t | x) = exp(-cumHaz(t) exp(x'b - centre)),
// with cumHaz the right-continuous step function through (time[m], cumHaz[m]), 0 before the
// first event time. With r_j = exp(x_j'b - centre), R the rows at risk at an event time t
// (time >= t) and d the replicate events there (frequencies count replicates):
//   BRESLOW  dH(t) = d / sum_R r_j
//   EFRON    dH(t) = sum_{l=0}^{d-1} 1 / (sum_R r_j - (l/d) sum_D r_j)
//            (the estimator R's survfit gives for a coxph fit with ties = "efron")
// DISCRETE and EXACT take Breslow's estimator, as R's survfit does for a fit with
// ties = "exact". The centring changes no predicted survival; it keeps exp() finite for
// designs whose raw x'b is large. Rows are screened as FitCox screens them. O(n log n).
struct BaselineHazard {
  double centre = 0;
  std::vector<double> time, cumHaz;
  [[nodiscard]] bool Empty() const { return time.empty(); }
  // cumHaz at t (0 before the first event time); O(log m).
  [[nodiscard]] double At(double t) const;
  // exp(-At(t) exp(eta - centre)), eta = x'b uncentred.
  [[nodiscard]] double Survival(double t, double eta) const;
};
[[nodiscard]] BaselineHazard CoxBaselineHazard(const CoxData& data, std::span<const double> beta, Ties ties);

// The baseline cumulative hazard of each stratum of a stratified fit (data.strata: stratum ids
// 0..S-1, S the largest id plus one): the estimator above over the rows of the stratum alone
// (its own risk sets and tied events), all with the one centre of the usable rows of every
// stratum, as R's survfit gives it per stratum for a coxph fit with strata(). A stratum without
// an event (or without usable rows) has an empty step function: hazard 0, survival 1. Without
// strata, the one hazard of CoxBaselineHazard. O(n log n).
[[nodiscard]] std::vector<BaselineHazard> CoxStrataBaselineHazards(const CoxData& data, std::span<const double> beta, Ties ties);

// The predicted survival of an AFT model: S0((g(t) - eta) / scale), g = log for the log-time
// distributions (t <= 0 gives 1 there), g(t) = t for NORMAL and LOGISTIC; S0 the standard
// distribution's survival (GAMMA with shape q). NaN when the distribution's routine fails.
[[nodiscard]] double AftSurvival(AftDist dist, double eta, double scale, double shape, double t);

}  // namespace kav::fit
