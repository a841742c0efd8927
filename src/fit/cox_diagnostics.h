// Diagnostics of a fitted Cox model: the per-row martingale, deviance, score and Schoenfeld
// residuals (scaled Schoenfeld included), and the test of proportional hazards on the
// Schoenfeld residuals with a transform of time (one test per coefficient and a global one).
// Plain arrays in, plain arrays out, like the fitter (cox.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fit/cox.h"

namespace kav::fit {

// What the diagnostics are computed on: the rows and the fit.
//   data.time, data.event, data.freq, data.x, data.p as for FitCox (a row with frequency f
//     counts as f identical rows; rows FitCox would not use get missing residuals);
//   data.strata: empty, or a stratum id per row: every risk set, hazard increment and mean of
//     the covariates stays within the row's stratum (the transform of time of the test is
//     formed over all rows, as R's cox.zph does);
//   data.entry: empty, or the entry time of each row, for rows at risk only in (entry, time]
//     (late entry, or the intervals of time-varying covariates); a used row whose entry is not
//     before its time is kDiagBadInput;
//   data.weight: empty, or case weights: a row weighs frequency x weight in the risk sums and
//     the event sums (as in the fit), while its residuals stay those of one replicate (R's
//     residuals.coxph with weighted = FALSE, its default for these types);
//   data.cluster and data.robust are not used (the score residuals are per row, never summed
//     over a cluster: R's residuals(type = "score") without collapse);
//   beta: the estimates of the p columns (0 for an aliased column); cov: their covariance,
//     p x p row-major (aliased rows and columns 0), needed only for the scaled Schoenfeld
//     residuals (may be empty otherwise); aliased: p flags (empty: none), for the test.
struct CoxDiagnosticInput {
  CoxData data;
  std::span<const double> beta;
  std::span<const double> cov;
  std::span<const std::uint8_t> aliased;
  Ties ties = Ties::kBreslow;
};

// Outcome of the diagnostics.
enum DiagStatus : int {
  kDiagOk = 0,
  kDiagBadInput = 1,    // inconsistent dimensions
  kDiagNoEvents = 2,    // no usable event: nothing to test (residuals are still computed)
  kDiagTiesNotBuilt = 3,  // TIES=DISCRETE or EXACT: the residuals of these methods are not built
  kDiagNoParameters = 5,  // the test needs at least one non-aliased column
  kDiagNonPositiveTime = 6,  // TRANSFORM=LOG with a time <= 0 among the events
  kDiagSingular = 7,      // the information of the test is singular
};

// Per-row residuals, over the n input rows; rows not used by the fit are missing (NaN).
// With r_i = exp(x_i'b), w_j = f_j (frequency) x case weight, for each event time t_k of the
// row's stratum, d_k its events (replicates) and W_k their weight (sum of w over them), the
// risk set R_k the rows with entry < t_k <= T_j, S0 = sum_{R_k} w_j r_j, A = sum w_j r_j x_j,
// D0 and A_D the same over the d_k events, and, for Efron, the d_k partial risk sets
//   den_l = S0 - (l/d_k) D0,  xbar_l = (A - (l/d_k) A_D)/den_l,  l = 0 .. d_k - 1
// (Breslow: every den_l = S0, xbar_l = A/S0), the hazard increment a row receives at t_k is
//   (W_k/d_k) sum_l 1/den_l              when it is at risk at t_k and not an event there,
//   (W_k/d_k) sum_l (1 - l/d_k)/den_l    when it is one of the events at t_k (Efron: each
//                                        event leaves the l-th partial risk set with weight l/d_k);
// Lambda_i is the sum of these over the t_k in (entry_i, T_i]. Then
//   martingale   M_i = delta_i - r_i Lambda_i
//   deviance     sign(M_i) sqrt(-2 (M_i + delta_i log(delta_i - M_i)))
//   Schoenfeld   x_i - (1/d_k) sum_l xbar_l        (event rows; censored rows missing)
//   score        delta_i (x_i - (1/d_k) sum_l xbar_l)
//                - r_i sum_{t_k in (entry_i, T_i]} (W_k/d_k) sum_l c_il (x_i - xbar_l)/den_l
//                (c_il the share of the row in the l-th partial risk set as above)
//   scaled Schoenfeld  D V s_i + b  (s_i the Schoenfeld residual, D the events counted as
//                replicates whatever their weights, V = cov, the model-based covariance)
// These are R's residuals.coxph types martingale, deviance, score, schoenfeld and scaledsch
// (for frequencies, R's on the replicated rows; for case weights and (start, stop] rows, R's
// for coxph(Surv(start, stop, event) ~ ..., weights = w)). The residuals of one row are those
// of each of its replicates: the w-weighted sum of the martingale residuals is 0, and so is
// that of the score residuals at the estimate. Vectors of p values per row are row-major.
struct CoxResiduals {
  int status = kDiagBadInput;
  std::vector<double> martingale, deviance;  // n
  std::vector<double> score, schoenfeld, scaledSchoenfeld;  // n * p
};

// The residuals at the given estimates. O(n log n + n p) after the sort (Efron's sums over a
// tie in closed form, tie_sums.h); the scaled residuals add O(n p^2).
[[nodiscard]] CoxResiduals CoxResidualsAt(const CoxDiagnosticInput& in);

// The function of time g(t) whose interaction with each covariate the test adds:
//   KM        1 - S(t-), S the Kaplan-Meier estimate of survival over all rows (left-continuous;
//             with entry times, the rows at risk at t are those with entry < t <= time)
//   RANK      the rank of t among all rows' times (ties get their mean rank)
//   IDENTITY  t
//   LOG       log t
// t is the row's time (the stop time of a (start, stop] row); all with frequencies as
// replicates and without the case weights (R's cox.zph forms them unweighted), and centred at
// their mean over the events.
enum class TimeTransform : int { kKm = 1, kRank = 2, kIdentity = 3, kLog = 4 };

// The score test of gamma = 0 in the model with the added covariates x_j g(t), at
// (b, gamma) = (estimate, 0):
//   U_j = sum over event times g(t_k) U_kj, U_k the score contribution of t_k (the sum of
//         the Schoenfeld residuals of its events, each times its weight w), and the
//         information of (b, gamma)
//   [ I     I_g  ]   I = sum_k I_k, I_g = sum_k g(t_k) I_k, I_gg = sum_k g(t_k)^2 I_k,
//   [ I_g   I_gg ]   I_k the information contribution of t_k under the step's ties.
// Per column j: chi-square u' J^-1 u over (all b, gamma_j), u = (0, U_j), 1 df; global: over
// (all b, all gamma), one df per non-aliased column. This is R's cox.zph(fit, transform,
// terms = FALSE) (survival 3.x, its score test, not the older regression of the scaled
// residuals on time). Aliased columns get no test (df 0).
struct PhTestResult {
  int status = kDiagBadInput;
  std::vector<double> chiSq, pValue;  // p: per column (NaN for aliased columns)
  std::vector<int> df;                // p: 1, or 0 for an aliased column
  double globalChiSq = 0, globalP = 0;
  int globalDf = 0;
};
[[nodiscard]] PhTestResult CoxPhTest(const CoxDiagnosticInput& in, TimeTransform transform);

// A short English description of a DiagStatus.
const char* DiagStatusText(int status);

}  // namespace kav::fit
