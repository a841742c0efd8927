// Cox proportional-hazards regression by maximum partial likelihood, with four ways of handling
// tied event times, and the partial likelihood with its derivatives at a given coefficient
// vector (for tests and for callers that score sub-models).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fit/fit.h"

namespace kav::fit {

// Tied event times. With r_i = exp(x_i'b), R the risk set (time >= t, same stratum) and D the
// d events at an event time t, the contribution of t to the log partial likelihood is
//   BRESLOW   sum_D eta_i - d log(sum_R r_j)
//   EFRON     sum_D eta_i - sum_{l=0}^{d-1} log(sum_R r_j - (l/d) sum_D r_j)
//   DISCRETE  sum_D eta_i - log(sum over subsets A of R with |A| = d of prod_A r_j)
//             (the conditional logistic likelihood of a discrete-time model; what R's coxph
//             and clogit call ties = "exact")
//   EXACT     log P(the d events fail, in some order, before the rest of R) =
//             log sum over the d! orderings pi of prod_k r_pi(k) / (S + sum_{l>=k} r_pi(l)),
//             S = sum_{R\D} r_j: the marginal likelihood of Kalbfleisch and Prentice, the sum
//             (not the mean) of the probabilities of the orderings, so that at b = 0 it equals
//             DISCRETE's 1 / C(|R|, d). Computed as log( S int_0^inf prod_D (1 - e^{-r_i u})
//             e^{-S u} du ) by the trapezoidal rule in log u, which converges geometrically for
//             this analytic integrand (step 1/8, or a third of the peak's width 1/sqrt(-phi'')
//             where that is narrower, as it is for large ties; truncated where the integrand is
//             e^-45 of its peak).
// Frequencies are replicate counts: a row with frequency f is f identical rows, so d and the
// subsets and orderings above count replicates.
enum class Ties : int { kBreslow = 1, kEfron = 2, kDiscrete = 3, kExact = 4 };

// Input, n rows. A row is used when time, event, freq and every x are finite, the frequency,
// truncated to an integer, is at least 1, the weight (when given) is finite and positive, and
// the entry time (when given) is finite; the caller has already removed rows with missing model
// variables, this is a guard. A row whose entry time is not below its time makes the whole
// input invalid (kFitBadInput): the caller names such rows before it fits.
//
// Layout the fit works on (and what the residual and diagnostic code may rely on): row i is at
// risk at the event times u of its stratum with entry[i] < u <= time[i] (entry empty: all
// u <= time[i]); it weighs w_i = freq_i * weight_i in every sum over a risk set and over the
// events; freq_i also counts replicates: a row with frequency f is f identical rows (for the
// tie corrections and for the clusters of the robust covariance).
//
// Case weights (weight): the log partial likelihood becomes, with W the weight of the d
// replicate events of a time and D0 their risk sum,
//   BRESLOW  sum_D w_i eta_i - W log(sum_R w_j r_j)
//   EFRON    sum_D w_i eta_i - (W/d) sum_{l=0}^{d-1} log(sum_R w_j r_j - (l/d) D0)
// (R's coxph with weights=, whose model-based variance is the inverse information). DISCRETE
// and EXACT count replicates and take no weight (kFitBadInput).
struct CoxData {
  std::span<const double> time;   // the end of the row's interval: an event or censoring time
  std::span<const double> event;  // non-zero: event at time; zero: right-censored at time
  std::span<const double> freq;   // empty (all 1) or n values
  std::span<const double> x;      // n * p, row-major; no intercept column (it is not identified)
  std::span<const std::int64_t> strata;  // empty, or n stratum ids: risk sets do not cross them
  int p = 0;
  std::span<const double> entry{};   // empty, or n entry times: counting-process (start, stop] rows
  std::span<const double> weight{};  // empty (all 1), or n case weights > 0
  // The robust (sandwich) covariance, computed when `robust` is set (BRESLOW and EFRON only):
  // V (sum_c u_c u_c') V with V the model-based covariance and u_c the score residuals
  // sum_{i in c} w_i U_i of cluster c; the clusters are the values of `cluster` (n ids), or
  // without it every replicate of every row.
  std::span<const std::int64_t> cluster{};
  bool robust = false;
};

struct CoxFit {
  int status = kFitBadInput;
  int iterations = 0;
  std::int64_t rowsRead = 0, rowsUsed = 0;  // rowsRead - rowsUsed rows were not usable
  double events = 0, censored = 0;           // frequency-weighted counts over the used rows
  std::vector<double> estimate;              // p; 0 for aliased columns
  std::vector<double> cov;                   // p x p row-major; aliased rows and columns 0
  std::vector<double> robustCov;             // p x p when CoxData::robust, else empty
  std::vector<double> covPacked;             // p(p+1)/2 lower triangle by rows (zisub)
  std::vector<std::uint8_t> aliased;         // p: linearly dependent on earlier columns
  std::vector<std::uint8_t> unbounded;       // p: coefficients that run away under separation
  double logLik = 0, logLik0 = 0;            // log partial likelihood at the estimate and at 0
  double lrChiSq = 0, scoreChiSq = 0, waldChiSq = 0;  // global tests
  int df = 0;                                // non-aliased columns
  double relGradient = 0;                    // convergence criterion at the estimate
  // kFitWorkBound: the event time whose tie costs the most, its tie size (replicate events)
  // and the estimated multiply-adds of one likelihood evaluation over all times.
  double boundTime = 0, boundTies = 0, boundWork = 0;
  int hugeColumn = -1;  // kFitHugeValues: the first such column (original index)
  [[nodiscard]] double m2LogL() const { return -2 * logLik; }
  [[nodiscard]] double m2LogL0() const { return -2 * logLik0; }
};

// Fits the model. Cost: one sort, then per iteration O(n p^2) for BRESLOW and EFRON (risk-set
// sums accumulated backwards in time; a tie costs the same for any frequencies). DISCRETE
// costs the same at times with one event, and O(|R| d min(f, d) p^2) at a time with d > 1
// tied events (|R| the rows at risk, f their frequencies); before the first iteration the
// whole cost of one evaluation is estimated as sum over tied times of
// d min(F_R, |R| d) (1 + p + p(p+1)/2) (F_R the frequency total at risk), and data past
// kDiscreteWorkLimit is refused with kFitWorkBound (boundTime, boundTies, boundWork say
// where). EXACT costs O(p^2) per row plus O(nodes e p^2) per event time (e the rows with an
// event there, a few dozen to a few hundred quadrature nodes), whatever the frequencies.
// A design column whose centred cross-product overflows is refused with kFitHugeValues
// (hugeColumn); more non-aliased columns than events (frequency-weighted) with
// kFitTooManyParameters, before any iteration.
// Aliased columns (FitOptions::singular, sweep of the centred weighted cross-product matrix in
// column order) are left out of the fit and reported with estimate 0. Separation (a monotone
// likelihood): when the iteration ends (limit or convergence) with a Newton step still above
// a thousandth of a column's spread (|step_j| sd_j > 1e-3; at a true maximum the last step is
// of the order of rounding), or with a singular information after |b_j| sd_j exceeded 8, the
// status is kFitSeparation and those columns are flagged in unbounded.
// Counting-process rows (entry) cost O(n log n) more for a second order, and each row leaves
// the risk sums once (a subtraction, as in R's agreg); the robust covariance one more pass of
// O(n k log E) for the score residuals (E event times).
[[nodiscard]] CoxFit FitCox(const CoxData& data, Ties ties, const FitOptions& options = {});

// The score residuals U_i at beta (over all p columns, no aliasing), n x p row-major in
// the input order (rows not used are 0): the weighted score is sum_i w_i U_i. With the risk
// increments of an event time (S0, S1 the risk sums, D0, D1 those of its d replicate events,
// W their weight, den_l = S0 - (l/d) D0 for EFRON and S0 for BRESLOW, xbar_l = (S1 - (l/d)
// D1)/den_l):
//   U_i = delta_i (x_i - (1/d) sum_l xbar_l)
//         - r_i sum_{event times u at which i is at risk} (W/d) sum_l c_il (x_i - xbar_l)/den_l
// with c_il = 1 - l/d when i is one of the events at u under EFRON, else 1 (R's coxph score
// residuals, residuals(type = "score")). BRESLOW and EFRON only (kFitBadInput otherwise).
[[nodiscard]] int CoxScoreResiduals(const CoxData& data, Ties ties, std::span<const double> beta,
                                    std::vector<double>* residuals);

// The log partial likelihood, score and information (p x p, minus the Hessian) at beta over
// all p columns. Returns a FitStatus (kFitConverged when evaluated).
struct CoxDerivatives {
  double logLik = 0;
  std::vector<double> grad, info;
};
[[nodiscard]] int CoxLogLikelihood(const CoxData& data, Ties ties, std::span<const double> beta,
                                   CoxDerivatives* out);

}  // namespace kav::fit
