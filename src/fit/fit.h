// Shared contract of the survival-model fitters: fit statuses, iteration options, Wald
// chi-squares for subsets of columns, and packing of covariance matrices. cox.h and aft.h hold
// the two fitters; newton.h the maximiser and the small dense algebra they share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kav::fit {

// Outcome of a fit. Statuses 3, 4 and 5 still return the estimates of the last iteration; the
// caller must present them as unreliable.
enum FitStatus : int {
  kFitConverged = 0,
  kFitNoData = 1,        // no usable row
  kFitNoEvents = 2,      // usable rows but no event: nothing to estimate
  kFitSingular = 3,      // the information matrix became singular at an iterate
  kFitSeparation = 4,    // the likelihood increases without bound along some coefficients
  kFitNotConverged = 5,  // iteration limit reached
  kFitNumerical = 6,     // the likelihood is not finite at the start or along every halved step
  kFitBadInput = 7,      // inconsistent dimensions or an invalid option
  kFitWorkBound = 8,     // the tie method would need more work than its bound (nothing is fitted)
  kFitHugeValues = 9,    // a design column's values are too large: its cross-products overflow
  kFitTooManyParameters = 10,  // more parameters than the data can carry (nothing is fitted)
};

// TIES=DISCRETE refuses data on which one evaluation of its likelihood would need more than
// this many multiply-adds (the estimate is CoxFit::boundWork): one evaluation then takes a
// few seconds at most and a fit of a dozen evaluations about half a minute
// (bench/tie_cost.md).
inline constexpr double kDiscreteWorkLimit = 5e8;

// A short English description of a status ("converged", "singular information matrix", ...).
const char* FitStatusText(int status);

// Iteration control.
//
// Convergence: the relative gradient  g' I^-1 g / (|logL| + 1e-6)  at the current estimate is
// below gconv (g the score vector, I the observed information). Newton converges
// quadratically, so once the criterion holds one further Newton step is taken and the result
// (estimates, covariance, likelihood) is evaluated at that point: the estimates then carry
// full double precision instead of the criterion's looser guarantee.
// Step halving: a Newton step that lowers the log likelihood (beyond rounding, 1e-12 relative)
// or makes it non-finite is halved, at most maxHalving times.
struct FitOptions {
  int maxIter = 25;
  int maxHalving = 40;
  double gconv = 1e-8;
  // Relative pivot tolerance: a design column whose residual sum of squares after regression
  // on the earlier columns is below singular times its own sum of squares is aliased; an
  // information matrix whose Cholesky pivot falls below singular times its diagonal entry is
  // singular.
  double singular = 1e-9;
};

// Wald chi-square  b_S' (V_SS)^- b_S  for the columns S (indices into estimate), skipping
// aliased columns; V is the full covariance (dim x dim, row-major). A column of V_SS that is
// dependent on the earlier ones of S (pivot below tol) is dropped, so df is the rank. df = 0
// with chiSq = 0 when nothing is left.
struct WaldTest {
  double chiSq = 0;
  int df = 0;
};
[[nodiscard]] WaldTest WaldChiSquare(std::span<const double> estimate, std::span<const double> cov,
                                     std::span<const int> columns,
                                     std::span<const std::uint8_t> aliased, double tol = 1e-9);

// The lower triangle of a full symmetric matrix of order n, by rows: element (i, j) at
// zisub(i, j) = h(h+1)/2 + l, h = max(i, j), l = min(i, j). Example: {a, b; b, c} -> {a, b, c}.
[[nodiscard]] std::vector<double> PackLower(std::span<const double> full, int n);

// The robust (sandwich) covariance V B V of a fit over k parameters, V its model-based covariance
// (k x k, row-major) and u the rows' score residuals per unit weight (n x k, row-major):
//   with clusters (cluster not empty, one key per row):  B = sum_c g_c g_c',  g_c = sum_{r in c} w_r u_r;
//   without clusters:                                     B = sum_r own_r u_r u_r'
// (own_r = f_r (w_r/f_r)^2 makes each of a row's f replicates its own cluster). Cost O(n k^2 + k^3),
// plus O(n log n) to group the clusters. Example: one parameter, no clusters, own = {1, 1},
// u = {1, -1}, V = {2}: out = {2 * 2 * 2} = {8}.
void SandwichCovariance(std::span<const double> u, std::size_t k, std::span<const double> v,
                        std::span<const double> w, std::span<const double> own,
                        std::span<const std::int64_t> cluster, std::vector<double>* out);

}  // namespace kav::fit
