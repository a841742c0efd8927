// Parametric accelerated-failure-time regression by maximum likelihood: y = x'b + sigma Z with
// y = log(time) (or the time itself for NORMAL and LOGISTIC) and Z the standard distribution
// of a row of the table in aft_distribution.h.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fit/aft_distribution.h"
#include "fit/fit.h"

namespace kav::fit {

// Input, n rows. x holds the design including the intercept column when the model has one.
// A row is used when time, event, freq and x are finite, the frequency truncated to an integer
// is at least 1, the weight (when given) is finite and positive, and (for log-time models)
// time > 0; rows with time <= 0 are counted apart.
// Case weights: row i weighs w_i = floor(freq_i) * weight_i in the log likelihood (R's
// survreg(weights=)), whose model-based covariance is the inverse information.
// Strata: the rows of stratum s share their own scale sigma_s (survreg's `+ strata(s)`); the
// numbers run from 0 to S-1 and every one of them must hold a used row with an event
// (kFitNoEvents names the first that does not); a distribution with a fixed scale takes no
// strata (kFitBadInput).
// Robust: the sandwich covariance V B V over all parameters (the log scales included), V the
// inverse information, B = sum over clusters c of D_c D_c', D_c = sum_{i in c} w_i U_i with U_i
// row i's score; without cluster numbers every replicate of a row is a cluster:
// B = sum_i f_i weight_i^2 U_i U_i' (survreg(robust=TRUE, cluster=) with replicated rows).
// Not with a shape parameter (kFitBadInput).
struct AftData {
  std::span<const double> time;
  std::span<const double> event;  // non-zero: event at time; zero: right-censored at time
  std::span<const double> freq;   // empty (all 1) or n values
  std::span<const double> x;      // n * p, row-major
  int p = 0;
  std::span<const double> weight{};         // empty (all 1) or n case weights
  std::span<const std::int64_t> strata{};   // empty (one scale) or n stratum numbers
  std::span<const std::int64_t> cluster{};  // ROBUST: empty or n cluster numbers
  bool robust = false;
};

// Parameter vector theta: b (p values), then log(sigma) (one per stratum) unless the
// distribution fixes the scale (EXPONENTIAL), then its shape q when it has one (GAMMA).
// Per row with z = (y - x'b)/sigma and the distribution's -log f0(z) (event) or -log S0(z)
// (censored), the log likelihood of y is  -sum w (nll0(z) + event log sigma).
struct AftFit {
  int status = kFitBadInput;
  int iterations = 0;
  std::int64_t rowsRead = 0, rowsUsed = 0;
  std::int64_t nonPositiveTimes = 0;  // rows left out because log(time) is undefined
  double events = 0, censored = 0;    // frequency-weighted
  bool logTime = true;
  int nParm = 0;                 // p + (scales estimated) + (shape)
  int scaleIndex = -1;           // index of the first log(sigma) in theta, -1 for a fixed scale
  int nScale = 0;                // log scales in theta: 0 (fixed), 1, or one per stratum
  int emptyStratum = -1;         // kFitNoEvents with strata: the first stratum without an event
  int shapeIndex = -1;           // index of q, -1 without a shape
  std::vector<double> estimate;  // theta; 0 for aliased design columns
  std::vector<double> cov;       // nParm x nParm row-major; aliased rows and columns 0
  std::vector<double> covPacked; // lower triangle by rows (zisub)
  std::vector<std::uint8_t> aliased;  // nParm flags (never set for the scale and shape)
  std::vector<std::uint8_t> unbounded;  // nParm: parameters that run away (kFitSeparation)
  double scale = 1, logScaleSE = 0;   // sigma and the standard error of log(sigma) (stratum 0)
  std::vector<double> scales, logScaleSEs;  // per stratum (nScale values; one without strata)
  std::vector<double> robustCov;  // Robust: nParm x nParm like cov, else empty
  double weightSum = 0;           // sum of w_i over the used rows
  double shape = 0, shapeSE = 0;      // GAMMA only
  double logLik = 0;       // log likelihood of y (log time for log-time models)
  double logLikTime = 0;   // likelihood of the times themselves: logLik - sum_events w log(time)
                           // (what R's survreg reports); equals logLik when logTime is false
  double relGradient = 0;
  int hugeColumn = -1;     // kFitHugeValues: the first design column whose values are too large
  [[nodiscard]] double m2LogL() const { return -2 * logLik; }
  [[nodiscard]] double m2LogLTime() const { return -2 * logLikTime; }
};

// Newton-Raphson with step halving from least squares of y on x (scale from the residual
// spread, the intercept moved by the mean of Z); GAMMA starts from the better of the WEIBULL
// fit (q = 1) and the LOGNORMAL fit (q = 0.1). An indefinite information away from the maximum
// is ridged to keep an ascent direction. GAMMA's derivatives in q are central differences
// (step 1e-4 (1 + |q|)) of the analytic log likelihood and score; the generalized gamma routines
// are exact to rounding at every q, 0 (the lognormal) included, so a maximum near the
// lognormal limit is found like any other. O(n p^2) per iteration (times three for GAMMA).
// A monotone likelihood (a covariate that orders the events perfectly, a saturated design) is
// kFitSeparation: the iteration ends with a Newton step still above a thousandth of a design
// column's spread (or of a unit of log sigma), where a true maximum leaves steps of the order
// of rounding; those parameters are flagged in unbounded.
[[nodiscard]] AftFit FitAft(const AftData& data, AftDist dist, const FitOptions& options = {});

// The log likelihood of y, score and information (nParm x nParm) at theta over all p columns.
struct AftDerivatives {
  double logLik = 0;
  std::vector<double> grad, info;
};
[[nodiscard]] int AftLogLikelihood(const AftData& data, AftDist dist, std::span<const double> theta,
                                   AftDerivatives* out);

}  // namespace kav::fit
