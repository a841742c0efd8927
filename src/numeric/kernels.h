// Statistical and vector kernels: normal-distribution functions, the chi-square tail, a safe
// power, packed symmetric-matrix routines, Gram-Schmidt, B-spline basis values, vector
// primitives and the wrapper around the host sort. Free functions on plain arrays; none allocates.
#pragma once

#include <cstdint>

#include "host/host.h"

namespace kav {

// ---------------------------------------------------------------------------------------------
// Normal distribution and error function.

// erf(x) and erfc(x) from W. J. Cody's rational Chebyshev approximations (three ranges:
// |x| <= 0.46875, 0.46875 < |x| <= 4, |x| > 4). erfc is 0 once exp(-x^2) underflows
// (x > 26.6157...). Relative error a few units in the last place.
double zferf(double x);
double zferfc(double x);

// Phi(x), the standard normal cdf; zprbnrm(0) is exactly 0.5. The lower tail keeps full relative
// accuracy down to underflow (exp(-x^2/2) is formed from an exact split of x).
double zprbnrm(double x);

// Mills ratio (1 - Phi(x)) / phi(x). Continued fraction for x >= 5 (at most 100 convergents);
// returns 1 when it does not converge, then *ratio is left unset.
int zmillsr(double* ratio, double x);

// log Phi(x), log(1 - Phi(x)) and log phi(x) with no underflow in either tail; returns 1 when
// the Mills ratio fails (outputs then unset), else 0.
int zlognrm(double* logCdf, double* logSf, double* logPdf, double x);

// Phi^-1(p) for p in [0, 1]: a rational approximation in sqrt(-2 log min(p, 1-p)) followed by
// one Newton correction on the cdf; Newton steps on log Phi below p = 1e-16. Relative error
// below 1e-15 for |z| >= 0.01 (absolute 1e-17 nearer the median).
// zprobit(0) = -37.64030867301702, zprobit(1) = 7.941345326170997; p outside [0, 1] or NaN
// gives the missing value.
double zprobit(double p);

// ---------------------------------------------------------------------------------------------
// Incomplete gamma and chi-square.

// Regularized incomplete gamma P(a, x), Q(a, x) = 1 - P and the gamma density
// x^(a-1) e^-x / Gamma(a) at x. Returns 1 for a < 0, x < 0 (then P = Q = -2) or when the
// series / continued fraction does not converge; else 0. x = 0 gives P = 0, Q = 1; a = 0 gives
// P = 1, Q = 0. Q keeps its relative accuracy far into the upper tail.
int zigamma(double* P, double* Q, double* dens, double x, double a);

// Upper tail probability of the chi-square distribution with df degrees of freedom at x,
// Q(df/2, x/2); the missing value when zigamma fails (negative x or df).
double zpgx2(double df, double x);

// ---------------------------------------------------------------------------------------------
// Small functions.

double zln1px(double x);  // log(1 + x), relative error below 4e-15
double zexpm1(double x);  // exp(x) - 1, relative error below 4e-15
double log2(double x);    // base-2 logarithm, exact for powers of two

// base^exponent. *status: 0 fine, 1 overflow, 2 negative base with non-integral exponent,
// 3 zero base with exponent <= 0; statuses 1-3 return the missing value. Integral exponents
// with a moderate result are computed by repeated squaring.
double zpower(int* status, double base, double exponent);

// ---------------------------------------------------------------------------------------------
// Packed symmetric matrices: lower triangle by rows, (i, j) at h(h+1)/2 + l, h = max, l = min.

std::int64_t zisub(std::int64_t i, std::int64_t j);

// Quadratic forms with packed symmetric S (order n). m == 1: R[0] = x' S x. m > 1: X holds m
// vectors of length n one after another; R (packed m x m) = X' S X; work holds n doubles.
// With accumulate non-zero the results are added to R.
void zqform(const double* S, std::int64_t n, const double* X, std::int64_t m, double* R,
            double* work, int accumulate);

// S += w v v' on packed S (order n), only rows i with v_i != 0. Returns 0 and does nothing when
// v holds a missing value or w is missing or 0; else 1.
int zscp(const double* v, std::int64_t n, double* S, double w);

// Incremental Cholesky: L holds the packed factor of order n followed by row n of the packed
// symmetric matrix (n + 1 values); that row is replaced by row n of the factor. A zero pivot
// gives 0 entries; a new diagonal f <= tol becomes 0.
void zchol(double* L, std::int64_t n, double tol);

// Modified Gram-Schmidt on the n x p row-major A into the n x p row-major Q. R is scratch of
// p(p+1)/2 doubles. Columns of negligible norm become 0 and count as dependent; returns their
// number.
int zgsorth(std::int64_t n, std::int64_t p, const double* A, double* Q, double* R);

// The k + 1 non-zero B-spline basis values of degree k at x (Cox-de Boor). *pos is the interval
// hint (the index of the first knot above x, at least k), advanced while x >= knots[*pos] and
// *pos < nKnots - max(k, 1). Returns 1 when x lay above knots[*pos] (x clamped to it), -1 when
// x < knots[k - 1] (x raised to it), else 0. right and left are scratch of k doubles each.
int zmaopb(int k, int nKnots, int* pos, const double* knots, double* basis, double* right,
           double x, double* left);

// ---------------------------------------------------------------------------------------------
// Vectors and matrices (row-major).

// P (m x k) = A (m x n) B (n x k). BLAS dgemm when m, n and k all exceed 9, plain loops
// otherwise; nothing when a dimension is <= 0. P must not overlap A or B.
void hzmmult(double* P, const double* A, const double* B, std::int64_t m, std::int64_t n,
             std::int64_t k);
// Number of hzmmult calls that went to BLAS since the process started (for tests).
std::int64_t hzmmultBlasCalls();

double hzinner(const double* x, const double* y, std::int64_t n);
void hzvaxpy(double* out, const double* y, const double* x, std::int64_t n, double a);
void zvscl11(const double* v, double* out, std::int64_t n, double a);  // out may equal v
double zvenorm(std::int64_t n, std::int64_t stride, const double* v);   // overflow-safe norm
double zvamx(const double* v, std::int64_t n);
double zvamxj(const double* v, std::int64_t stride, std::int64_t n);

// ---------------------------------------------------------------------------------------------
// Host sort. The block names the input utility file, the keys, and receives the sorted output
// file (opened by the host sort). zsort returns the host sort's status unchanged.
struct SortBlock {
  host::UtilFile* input = nullptr;
  host::UtilFile* output = nullptr;
  const host::SortKey* keys = nullptr;
  int keyCount = 0;
};
[[nodiscard]] int zsortap(SortBlock* block);
[[nodiscard]] int zsort(SortBlock* block);

// Not here: zvputcv (write output variables with a temporary flag) needs the host's output
// service (data-set information items 95 and 128, the variable flag word, xvputcv), which the
// host interface does not declare yet.

}  // namespace kav
