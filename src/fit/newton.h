// The Newton-Raphson maximiser with step halving that both fitters drive, and the small dense
// algebra on symmetric matrices of the order of the parameter count (row-major, full storage).
#pragma once

#include <functional>
#include <vector>

#include "fit/fit.h"

namespace kav::fit {

// Iteration limits non-negative, gconv positive, singular in [0, 1).
[[nodiscard]] bool ValidOptions(const FitOptions& options);

// Cholesky factor in place (lower triangle of the row-major k x k matrix a; the upper part is
// left alone). Fails when a pivot falls to tol times its original diagonal entry or below.
[[nodiscard]] bool CholeskyFactor(std::vector<double>& a, int k, double tol);
// Solves L L' x = b in place with the factor of CholeskyFactor.
void CholeskySolve(const std::vector<double>& l, int k, std::vector<double>& b);
// The inverse (full, row-major) from the factor.
[[nodiscard]] std::vector<double> CholeskyInverse(const std::vector<double>& l, int k);

// Aliasing sweep of a cross-product matrix c (p x p, row-major) in column order: a column whose
// residual sum of squares on the earlier non-aliased columns is at most tol times its own
// diagonal entry (or whose diagonal entry is not positive) is aliased. Returns one flag per
// column. O(p^3).
[[nodiscard]] std::vector<std::uint8_t> FindAliased(const std::vector<double>& c, int p, double tol);

// Log likelihood at theta; with derivs also the score (k) and the observed information
// (k x k, minus the Hessian). Returns false when the value is not finite.
using Evaluator = std::function<bool(const std::vector<double>& theta, bool derivs, double* logLik,
                                     std::vector<double>* grad, std::vector<double>* info)>;

struct NewtonResult {
  int status = kFitConverged;  // kFitConverged, kFitSingular, kFitNotConverged or kFitNumerical
  int iterations = 0;          // Newton steps taken
  double logLik = 0;
  double relGradient = 0;      // the criterion at the returned point
  std::vector<double> theta, grad, info;
  std::vector<double> cov;   // inverse information at theta (empty when singular)
  std::vector<double> step;  // the Newton step I^-1 g at theta (empty when singular)
};

// Maximises from start. With ridge, an information matrix that is not positive definite is
// regularised (diagonal inflated by factors 1e-6, 1e-5, ... of itself) to get an ascent
// direction, and only a singular information at the returned point counts as kFitSingular.
[[nodiscard]] NewtonResult MaximizeNewton(const Evaluator& eval, std::vector<double> start,
                                          const FitOptions& options, bool ridge);

}  // namespace kav::fit
