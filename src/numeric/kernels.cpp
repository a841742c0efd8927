// Statistical and vector kernels: error function, normal cdf and its logs, probit, incomplete
// gamma and chi-square tail, small exact-near-zero functions, safe power, packed matrices,
// Gram-Schmidt, B-spline basis, vector primitives, matrix product (BLAS above a size), host sort.
#include "numeric/kernels.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <limits>

#include "numeric/distributions.h"
#include "numeric/missing.h"

// The Fortran BLAS general matrix product C = alpha op(A) op(B) + beta C. Every argument is passed
// by pointer and matrices are read column-major. hzmmult calls it above its size cutoff.
extern "C" void dgemm_(const char* transa, const char* transb, const int* m, const int* n,
                       const int* k, const double* alpha, const double* a, const int* lda,
                       const double* b, const int* ldb, const double* beta, double* c,
                       const int* ldc);

namespace kav {

namespace {

constexpr double kLogSqrt2Pi = 0.9189385332046728;  // log sqrt(2 pi)
constexpr double kSqrt1Over2 = 0.70710678118654752440;
constexpr double kSqrtPiInv = 0.56418958354775628695;  // 1 / sqrt(pi)
constexpr double kSqrt2Pi = 2.5066282746310005024;

// Cody's coefficients, erf on |x| <= 0.46875.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
// kA holds five numerator coefficients and kB four denominator ones. ErfSmall starts Horner from
// kA[4], so kA[3] and kB[3] are the constant terms.
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
// erfc on 0.46875 < |x| <= 4.
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
// erfc on |x| > 4 (asymptotic form in 1/x^2).
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346047e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(y) / y for |y| <= 0.46875 (Cody's first rational function in y^2).
double ErfSmall(double y) {
  // Below 4.2e-16, y^2 is taken as zero. num then stays 0 through the loop, and the result is
  // exactly kA[3] / kB[3].
  const double ysq = std::fabs(y) > 4.2e-16 ? y * y : 0.0;
  double num = kA[4] * ysq;
  double den = ysq;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * ysq;
    den = (den + kB[i]) * ysq;
  }
  return (num + kA[3]) / (den + kB[3]);
}

// exp(y^2) erfc(y) for y > 0.46875 (Cody's second and third rational functions).
double ErfcScaled(double y) {
  // On (0.46875, 4], the numerator has degree 8 in y. The denominator starts from den = y, so its
  // leading coefficient is 1.
  if (y <= 4.0) {
    double num = kC[8] * y;
    double den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * y;
      den = (den + kD[i]) * y;
    }
    return (num + kC[7]) / (den + kD[7]);
  }
  // Past 4 the rational function is in 1/y^2, and the result is (1/sqrt(pi) - r) / y. No
  // exponential is formed here; ErfcUpper and NormalUpperTail apply it.
  const double ysq = 1.0 / (y * y);
  double num = kP[5] * ysq;
  double den = ysq;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * ysq;
    den = (den + kQ[i]) * ysq;
  }
  const double r = ysq * (num + kP[4]) / (den + kQ[4]);
  return (kSqrtPiInv - r) / y;
}

// exp(-s * y^2) for y >= 0 without the rounding error of forming y^2: y = h + (y - h) with h a
// multiple of 1/16, so h^2 is exact and only the small remainder (y - h)(y + h) is rounded.
double ExpNegSquare(double y, double s) {
  // Example: y = 3.3 gives trunc(52.8)/16 = 3.25, so del = 0.05 * 6.55 = 0.3275. The product is
  // exp(-s * 10.5625) * exp(-s * 0.3275).
  const double h = std::trunc(y * 16.0) / 16.0;
  const double del = (y - h) * (y + h);
  return std::exp(-s * h * h) * std::exp(-s * del);
}

// erfc(y) for y > 0.46875; 0 once exp(-y^2) underflows.
double ErfcUpper(double y) {
  if (-y * y < -708.3964185 || y > 1003.7843389117924) return 0.0;
  return ExpNegSquare(y, 1.0) * ErfcScaled(y);
}

// Phi(-t) for t >= 0.
double NormalUpperTail(double t) {
  // Phi(-t) = erfc(t / sqrt 2) / 2. The scaled exponential below is formed from t with s = 0.5,
  // which equals exp(-y^2) without rounding y first.
  const double y = t * kSqrt1Over2;
  if (y <= 0.46875) return 0.5 - 0.5 * y * ErfSmall(y);
  if (-y * y < -708.3964185) return 0.0;
  return 0.5 * ExpNegSquare(t, 0.5) * ErfcScaled(y);
}

// Horner evaluation. c[0] is read before the loop, so n must be at least 1.
double Poly(const double* c, int n, double x) {  // c[0] x^(n-1) + ... + c[n-1]
  double s = c[0];
  for (int i = 1; i < n; ++i) s = s * x + c[i];
  return s;
}

}  // namespace

double zferf(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return x * ErfSmall(x);
  // A NaN fails the test above, so it reaches this check and is returned unchanged rather than
  // passed to the rational functions.
  if (std::isnan(x)) return x;
  const double r = (0.5 - ErfcUpper(y)) + 0.5;
  return x < 0 ? -r : r;
}

double zferfc(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return 1.0 - x * ErfSmall(x);
  if (std::isnan(x)) return x;
  const double r = ErfcUpper(y);
  // Negative x uses erfc(-y) = 2 - erfc(y).
  return x < 0 ? 2.0 - r : r;
}

double zprbnrm(double x) {
  if (std::isnan(x)) return x;
  // Only positive x subtract from 1. Non-positive x return the tail directly, so very small
  // probabilities keep their relative accuracy.
  if (x > 0) return 1.0 - NormalUpperTail(x);
  return NormalUpperTail(-x);
}

// Writes Phi(-x) / phi(x) = exp(x^2/2) sqrt(2 pi) Phi(-x). Returns 0 on success, or 1 if the
// continued fraction has not converged after 100 convergents (ratio then left unwritten).
int zmillsr(double* ratio, double x) {
  if (x < 5.0) {
    const double y = x * kSqrt1Over2;
    if (y > 0.46875) {
      // exp(x^2/2) sqrt(2 pi) Phi(-x) = sqrt(2 pi)/2 * exp(y^2) erfc(y): no exponentials.
      *ratio = 0.5 * kSqrt2Pi * ErfcScaled(y);
    } else if (x < -10.0) {
      *ratio = std::exp(x * x * 0.5 + kLogSqrt2Pi);  // Phi(-x) is 1 to double precision
    } else {
      *ratio = std::exp(x * x * 0.5 + kLogSqrt2Pi) * zprbnrm(-x);
    }
    return 0;
  }
  // Continued fraction 1/(x + 1/(x + 2/(x + 3/(x + ...)))) by forward convergents A_n / B_n,
  // rescaled by powers of two to stay in range.
  double am2 = 1.0, bm2 = 0.0, am1 = 0.0, bm1 = 1.0;
  double prev = 0.0;
  for (int n = 1; n <= 100; ++n) {
    const double a = n == 1 ? 1.0 : static_cast<double>(n - 1);
    const double an = x * am1 + a * am2;
    const double bn = x * bm1 + a * bm2;
    am2 = am1;
    bm2 = bm1;
    am1 = an;
    bm1 = bn;
    const double f = an / bn;
    if (n > 1 && std::fabs(f - prev) <= 5.551115123125785e-16 * std::fabs(f)) {
      *ratio = f;
      return 0;
    }
    prev = f;
    // All four are scaled by the same power of two. This is exact and leaves every ratio A/B
    // unchanged.
    if (std::fabs(bn) > 0x1p512) {
      am2 *= 0x1p-512;
      bm2 *= 0x1p-512;
      am1 *= 0x1p-512;
      bm1 *= 0x1p-512;
    }
  }
  return 1;
}

// Returns 0, or 1 when zmillsr fails (outputs then unwritten). phi is even, so logPhi at x is also
// the log density at |x|, which the Mills-ratio branch combines with.
int zlognrm(double* logCdf, double* logSf, double* logPdf, double x) {
  const double logPhi = -x * x * 0.5 - kLogSqrt2Pi;
  const double t = std::fabs(x);
  double tail;  // log of the smaller tail, log Phi(-|x|)
  if (t >= 5.0) {
    double mills = 0;
    if (zmillsr(&mills, t) != 0) return 1;
    tail = std::log(mills) + logPhi;
  } else {
    tail = std::log(NormalUpperTail(t));
  }
  // The larger tail is log(1 - e^tail), taken through zln1px so it stays accurate when tail is
  // very negative.
  const double other = zln1px(-std::exp(tail));
  if (x <= 0) {
    *logCdf = tail;
    *logSf = other;
  } else {
    *logSf = tail;
    *logCdf = other;
  }
  *logPdf = logPhi;
  return 0;
}

double zprobit(double p) {
  // The negated test also sends NaN to the missing value. p = 0 and p = 1 return fixed finite
  // values instead of infinities.
  if (!(p >= 0.0 && p <= 1.0)) return MissingValue();
  if (p == 0.0) return -37.64030867301702;
  if (p == 1.0) return 7.941345326170997;
  if (p < 1e-16) {
    // Newton on log Phi(x) = log p from the leading term of the tail asymptote; one more step
    // after the tolerance is met so the last correction is below rounding.
    const double lp = std::log(p);
    // Start from -sqrt(-2 log p). For p = 1e-20 that is about -9.6.
    double x = -std::sqrt(-2.0 * lp);
    bool met = false;
    for (int it = 0; it < 30; ++it) {
      double lc = 0, ls = 0, lf = 0;
      if (zlognrm(&lc, &ls, &lf, x) != 0) return -37.51776241585513;
      const double r = lc - lp;
      // d/dx log Phi(x) = phi / Phi = exp(lf - lc), so the Newton step divides r by it. If zlognrm
      // fails or 30 steps pass, the fixed value below is returned.
      x -= r * std::exp(lc - lf);
      if (met) return x;
      met = std::fabs(r) < 1e-12 * std::fabs(lp);
    }
    return -37.51776241585513;
  }
  // q is the smaller tail, so both branches work on one side and the sign is restored afterwards.
  // q > 0.01 uses a rational function in h, smaller q one in 1/h.
  const double q = p < 0.5 ? p : 1.0 - p;
  const double h = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    static constexpr double n1[7] = {0.00023850990628812184, 0.007748014532123519,
                                     0.09433047102597236,    0.5906175347671243,
                                     2.0524292014826053,     3.926527220876258,
                                     3.827787912267809};
    static constexpr double d1[7] = {0.00023846672191006805, 0.007472090148248392,
                                     0.08675117268832777,    0.5155497927835685,
                                     1.6853868285749263,     3.0193046324086072,
                                     2.757985744718407};
    z = h * (h * Poly(n1, 7, h) + 1.4756646266356057) / (h * Poly(d1, 7, h) + 1.0);
  } else {
    static constexpr double n2[7] = {2.2366406817573622e-7, 1.4756630668977935,
                                     2.9349133839409465,    2.302486886454419,
                                     0.9208235553699621,    0.1971184884114817,
                                     0.021322238814693088};
    static constexpr double d2[7] = {1.0,                  2.152916059924272,
                                     1.8195065884540687,   0.7785719242838022,
                                     0.1775558927085442,   0.020255719894916695,
                                     0.000977052221781334};
    const double l = 1.0 / h;
    z = h * (l * (l * Poly(n2, 7, l) + 0.0009933095513250212) + 0.000013896718225467155) /
        (Poly(d2, 7, l) * l + 1.389640654034189e-5);
  }
  z = p <= 0.5 ? -z : z;
  // One Newton step on the cdf removes the approximation's last-place error. Near the centre
  // the residual is formed as erf(z/sqrt 2)/2 - (p - 1/2), both exact to relative rounding, so
  // small |z| keep their relative accuracy; in the tails it is Phi(-|z|) - q.
  const double dens = std::exp(-0.5 * z * z - kLogSqrt2Pi);
  // If the density underflows to zero the Newton step is skipped, avoiding division by zero.
  if (dens > 0) {
    double resid;
    if (p >= 0.25 && p <= 0.75) {
      resid = 0.5 * zferf(z * kSqrt1Over2) - (p - 0.5);
    } else {
      // Traced: for z < 0, q = p and resid = Phi(z) - p. For z > 0, Phi(-z) - (1 - p) = p -
      // Phi(z), so the negation gives Phi(z) - p in both cases.
      resid = NormalUpperTail(std::fabs(z)) - q;
      if (z > 0) resid = -resid;
    }
    z -= resid / dens;
  }
  return z;
}

// ---------------------------------------------------------------------------------------------
// Incomplete gamma.

namespace {

// t - log(1 + t), accurate for small |t|.
double TMinusLog1p(double t) {
  // The series is t^2/2 - t^3/3 + t^4/4 - ..., truncated after t^23. This avoids the cancellation
  // in t - log1p(t) near t = 0.
  if (std::fabs(t) < 0.05) {
    double s = 0, pw = t * t;
    for (int n = 2; n < 24; ++n) {
      s += ((n & 1) ? -pw : pw) / n;
      pw *= t;
    }
    return s;
  }
  return t - std::log1p(t);
}

// Temme's uniform asymptotic expansion for very large a (first correction term; the next is
// below 1e-20 absolute for a >= 1e9): Q = erfc(eta sqrt(a/2))/2 + exp(-a eta^2/2) C0(eta) /
// sqrt(2 pi a), eta = sign(x - a) sqrt(2 (t - log(1 + t))), t = (x - a)/a.
void TemmeLargeA(double* P, double* Q, double x, double a) {
  const double t = (x - a) / a;
  const double half = TMinusLog1p(t);
  double eta = std::sqrt(2.0 * half);
  if (t < 0) eta = -eta;
  // C0(eta) = 1/t - 1/eta by its Taylor series (|eta| stays below 0.03 in this branch).
  const double c0 = -1.0 / 3.0 +
                    eta * (1.0 / 12.0 +
                           eta * (-2.0 / 135.0 +
                                  eta * (1.0 / 864.0 + eta * (1.0 / 2835.0 - eta * 139.0 / 777600.0))));
  const double r = std::exp(-a * half) / std::sqrt(2.0 * M_PI * a) * c0;
  const double arg = eta * std::sqrt(0.5 * a);
  // P is formed as erfc(-arg)/2 - r rather than 1 - Q. Neither tail is then lost to cancellation.
  const double q = 0.5 * zferfc(arg) + r;
  const double p = 0.5 * zferfc(-arg) - r;
  *Q = q;
  *P = p;
}

}  // namespace

// P and Q are the regularized lower and upper incomplete gamma ratios, and dens is x^(a-1) e^-x /
// Gamma(a). Returns 1 for negative or NaN a or x (P = Q = -2), or when the series or continued
// fraction fails. In those failure cases dens is already written but P and Q are not.
int zigamma(double* P, double* Q, double* dens, double x, double a) {
  if (!(a >= 0.0) || !(x >= 0.0)) {
    *P = *Q = -2.0;
    *dens = MissingValue();
    return 1;
  }
  if (x == 0.0) {
    *P = 0.0;
    *Q = 1.0;
    *dens = a < 1.0 ? std::numeric_limits<double>::infinity() : (a == 1.0 ? 1.0 : 0.0);
    return 0;
  }
  // With a = 0, or infinite x, all mass lies below x.
  if (a == 0.0 || std::isinf(x)) {
    *P = 1.0;
    *Q = 0.0;
    *dens = 0.0;
    return 0;
  }
  // ap only chooses the method. For a < 1 it is a + 1, so ap >= 10 implies a >= 10, the range
  // zlgbern requires.
  const double ap = a < 1.0 ? a + 1.0 : a;
  // log of x^a e^-x / Gamma(a).
  double logFactor;
  if (ap >= 10.0 && std::fabs(x / ap - 1.0) <= 0.3) {
    const double t = (x - a) / a;
    // With x = a(1 + t) and Stirling's form of log Gamma(a), a log x - x - log Gamma(a) reduces to
    // -a(t - log(1+t)) + log(a)/2 - log sqrt(2 pi) - zlgbern(a). This avoids cancellation between
    // large terms near x = a.
    logFactor = -a * TMinusLog1p(t) + 0.5 * std::log(a) - kLogSqrt2Pi - zlgbern(a);
  } else {
    logFactor = a * std::log(x) - x - zlgamma(a);
  }
  *dens = std::exp(logFactor) / x;

  double p, q;
  // Very large a near the centre goes to Temme. Otherwise the series handles x up to ap, and the
  // continued fraction the rest.
  if (ap >= 1e9 && std::fabs(x - ap) <= 0.7 * std::sqrt(ap) + 0.02 * ap) {
    TemmeLargeA(&p, &q, x, a);
  } else if (x <= ap || x <= 1.0) {
    // P = x^a e^-x / Gamma(a + 1) * sum_n x^n / ((a+1)...(a+n)).
    double term = 1.0, sum = 1.0;
    int n = 1;
    for (; n <= 2000; ++n) {
      term *= x / (a + n);
      sum += term;
      if (term <= 5.551115123125785e-16 * sum) break;
    }
    if (n > 2000) return 1;
    // x^a e^-x / Gamma(a + 1) = exp(logFactor) / a.
    p = std::exp(logFactor) / a * sum;
    q = 1.0 - p;
  } else {
    // Q = x^a e^-x / Gamma(a) * (Legendre continued fraction), by the three-term recurrence
    // of its convergents p_k / q_k, rescaled by powers of two to stay in [2^-512, 2^512].
    double y = 1.0 - a, z = x + y + 1.0, c = 0.0;
    double pkm2 = 1.0, qkm2 = x, pkm1 = x + 1.0, qkm1 = z * x;
    double ans = pkm1 / qkm1;
    int k = 0;
    for (; k < 1000; ++k) {
      c += 1.0;
      y += 1.0;
      z += 2.0;
      const double yc = y * c;
      const double pk = pkm1 * z - pkm2 * yc;
      const double qk = qkm1 * z - qkm2 * yc;
      double change = 1.0;
      // A zero denominator leaves ans unchanged and forces another iteration.
      if (qk != 0.0) {
        const double r = pk / qk;
        change = std::fabs((ans - r) / r);
        ans = r;
      }
      pkm2 = pkm1;
      pkm1 = pk;
      qkm2 = qkm1;
      qkm1 = qk;
      const double big = std::fabs(pk);
      // The numerators and denominators are rescaled together by an exact power of two, so ans =
      // pk/qk is unaffected.
      if (big > 0x1p512) {
        pkm2 *= 0x1p-512;
        pkm1 *= 0x1p-512;
        qkm2 *= 0x1p-512;
        qkm1 *= 0x1p-512;
      } else if (big != 0.0 && big < 0x1p-512) {
        pkm2 *= 0x1p512;
        pkm1 *= 0x1p512;
        qkm2 *= 0x1p512;
        qkm1 *= 0x1p512;
      }
      if (change <= 5.551115123125785e-16) break;
    }
    if (k >= 1000) return 1;
    q = ans * std::exp(logFactor);
    p = 1.0 - q;
  }
  *P = std::fmin(1.0, std::fmax(0.0, p));
  *Q = std::fmin(1.0, std::fmax(0.0, q));
  return 0;
}

// Chi-square upper tail: Q(df/2, x/2). Example: df = 2, x = 2 gives Q(1, 1) = e^-1, about 0.3679.
// Returns the missing value if zigamma fails.
double zpgx2(double df, double x) {
  double P = 0, Q = 0, d = 0;
  if (zigamma(&P, &Q, &d, 0.5 * x, 0.5 * df) != 0) return MissingValue();
  return Q;
}

// ---------------------------------------------------------------------------------------------
// Small functions.

double zln1px(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  // z = x/(1 + x/2) makes 1 + x = (1 + z/2)/(1 - z/2). So log(1 + x) = 2 atanh(z/2) = z + z^3/12 +
  // ..., with the rational factor correcting the higher terms.
  const double z = x / (1.0 + x * 0.5);
  const double z2 = z * z;
  return z + z * z2 * (0.08333333333333427 - 0.0023812878804825234 * z2) /
                 (1.0 - 0.178575454351365 * z2);
}

double zexpm1(double x) {
  if (std::fabs(x) > 0.01) return std::exp(x) - 1.0;
  // Taylor series of e^x - 1 through x^6 in nested form, avoiding the cancellation of exp(x) - 1
  // for small x.
  return x * (1.0 + x / 2.0 * (1.0 + x / 3.0 * (1.0 + x / 4.0 * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}

double log2(double x) {
  int e = 0;
  const double m = std::frexp(x, &e);
  // frexp gives m = 0.5 exactly when x = 2^(e-1), so powers of two return an exact integer.
  if (m == 0.5) return static_cast<double>(e - 1);
  return std::log(x) * 1.4426950408889634;
}

// status: 0 success, 1 overflow, 2 negative base with non-integer exponent, 3 zero base with
// non-positive exponent. Every nonzero status returns the missing value.
double zpower(int* status, double base, double exponent) {
  *status = 0;
  if (base == 0.0) {
    if (exponent > 0.0) return 0.0;
    *status = 3;
    return MissingValue();
  }
  if (exponent == 1.0) return base;
  if (exponent == 0.0) return 1.0;
  // Limiting to below 2^53 keeps the trunc test meaningful and lets |exponent| convert exactly to
  // a 64-bit integer below.
  const bool integral = std::fabs(exponent) < 0x1p53 && exponent == std::trunc(exponent);
  const bool odd = integral && std::fmod(std::fabs(exponent), 2.0) == 1.0;
  if (base < 0.0 && !integral) {
    *status = 2;
    return MissingValue();
  }
  const double ab = std::fabs(base);
  if (ab == 1.0) return (base < 0 && odd) ? -1.0 : 1.0;
  if (std::fabs(exponent) >= 0x1p512) {
    // Huge exponents give 0 when |base| and the exponent pull in opposite directions. Otherwise
    // the result overflows.
    if ((ab > 1.0) != (exponent > 0.0)) return 0.0;
    *status = 1;
    return MissingValue();
  }
  const double m = 1.0000000000000007 * exponent * std::log(ab);
  if (m >= 709.782712893384) {
    *status = 1;
    return MissingValue();
  }
  if (m <= -708.3964185) return 0.0;
  double r;
  if (integral && std::fabs(m) < 72.0873067782343) {
    // Repeated squaring over the bits of |exponent| (at most 2^53, so it fits in 64 bits).
    auto bits = static_cast<std::uint64_t>(std::fabs(exponent));
    double sq = ab;
    r = 1.0;
    while (bits != 0) {
      // Example: exponent 5 = 101b. r picks up ab, then sq becomes ab^2, then ab^4, and r = ab *
      // ab^4. The squaring stops after the last bit, so sq never grows past what is needed.
      if (bits & 1U) r *= sq;
      bits >>= 1U;
      if (bits != 0) sq *= sq;
    }
    if (exponent < 0) r = 1.0 / r;
  } else {
    r = std::pow(ab, exponent);
  }
  return (base < 0 && odd) ? -r : r;
}

// ---------------------------------------------------------------------------------------------
// Packed symmetric matrices.

std::int64_t zisub(std::int64_t i, std::int64_t j) {
  const std::int64_t h = i > j ? i : j;
  const std::int64_t l = i > j ? j : i;
  // Row-major packed lower triangle, with the arguments ordered so symmetry holds. Example: (1, 2)
  // and (2, 1) both give 2 * 3 / 2 + 1 = 4, since row 2 starts at index 3.
  return h * (h + 1) / 2 + l;
}

void zqform(const double* S, std::int64_t n, const double* X, std::int64_t m, double* R,
            double* work, int accumulate) {
  // For a single vector, R[0] = x'Sx from the packed rows: each diagonal term once, and the
  // strictly lower terms doubled.
  if (m <= 1) {
    double r = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      const double* row = S + i * (i + 1) / 2;
      double off = 0.0;
      for (std::int64_t j = 0; j < i; ++j) off += row[j] * X[j];
      r += X[i] * (X[i] * row[i] + 2.0 * off);
    }
    R[0] = accumulate ? R[0] + r : r;
    return;
  }
  // For m > 1, X holds m vectors of length n, one after another. work needs n doubles, and R
  // receives the packed m-by-m matrix of x_i' S x_k.
  for (std::int64_t i = 0; i < m; ++i) {
    const double* xi = X + i * n;
    // work = S x_i from the packed lower triangle.
    for (std::int64_t r = 0; r < n; ++r) {
      double s = 0.0;
      for (std::int64_t c = 0; c < n; ++c) s += S[zisub(r, c)] * xi[c];
      work[r] = s;
    }
    for (std::int64_t k = 0; k <= i; ++k) {
      const double v = hzinner(X + k * n, work, n);
      double& dst = R[zisub(i, k)];
      dst = accumulate ? dst + v : v;
    }
  }
}

int zscp(const double* v, std::int64_t n, double* S, double w) {
  // Adds w v v' to the packed lower triangle S. Returns 0 and leaves S untouched if w is missing
  // or zero or any v[i] is missing; returns 1 otherwise.
  if (IsMissing(w) || w == 0.0) return 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (IsMissing(v[i])) return 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (v[i] == 0.0) continue;
    double* row = S + i * (i + 1) / 2;
    const double f = w * v[i];
    for (std::int64_t j = 0; j <= i; ++j) row[j] += f * v[j];
  }
  return 1;
}

void zchol(double* L, std::int64_t n, double tol) {
  // L holds n + 1 packed rows. Row n is solved by forward substitution against the
  // lower-triangular rows 0..n-1, then its diagonal becomes the square root of what remains. Zero
  // pivots give zero entries, and a remainder at or below tol gives a zero diagonal.
  double* last = L + n * (n + 1) / 2;  // row n
  for (std::int64_t i = 0; i <= n; ++i) {
    const double* row = L + i * (i + 1) / 2;
    double f = last[i];
    for (std::int64_t j = 0; j < i; ++j) f -= row[j] * last[j];
    if (i < n) {
      last[i] = row[i] == 0.0 ? 0.0 : f / row[i];
    } else {
      last[n] = f <= tol ? 0.0 : std::sqrt(f);
    }
  }
}

int zgsorth(std::int64_t n, std::int64_t p, const double* A, double* Q, double* R) {
  // A and Q are n-by-p row-major, and R is packed through zisub. The first pass scales each column
  // to unit length and stores its original norm on R's diagonal.
  for (std::int64_t i = 0; i < p * (p + 1) / 2; ++i) R[i] = 0.0;
  for (std::int64_t i = 0; i < p; ++i) {
    const double s = zvenorm(n, p, A + i);
    R[zisub(i, i)] = s;
    for (std::int64_t r = 0; r < n; ++r) Q[r * p + i] = s > 1.491668147e-154 ? A[r * p + i] / s : 0.0;
  }
  int dependent = 0;
  // Modified Gram-Schmidt: column i is normalized, then its projection g is removed from each
  // later column, with g stored in R. Columns whose remaining norm falls to the threshold are
  // zeroed and counted in the return value.
  for (std::int64_t i = 0; i < p; ++i) {
    const double t = zvenorm(n, p, Q + i);
    if (t > 1.110223024625157e-13) {
      for (std::int64_t r = 0; r < n; ++r) Q[r * p + i] /= t;
      for (std::int64_t j = i + 1; j < p; ++j) {
        double g = 0.0;
        for (std::int64_t r = 0; r < n; ++r) g += Q[r * p + i] * Q[r * p + j];
        R[zisub(i, j)] = g;
        for (std::int64_t r = 0; r < n; ++r) Q[r * p + j] -= g * Q[r * p + i];
      }
    } else {
      for (std::int64_t r = 0; r < n; ++r) Q[r * p + i] = 0.0;
      ++dependent;
    }
  }
  return dependent;
}

int zmaopb(int k, int nKnots, int* pos, const double* knots, double* basis, double* right,
           double x, double* left) {
  // The search starts from *pos and only moves forward, so the caller must reset pos before a
  // smaller x. The loop stops at the first knot above x, or at limit.
  const int limit = nKnots - (k > 1 ? k : 1);
  int at = *pos;
  while (at < limit && x >= knots[at]) ++at;
  *pos = at;
  int status = 0;
  // x outside the valid knot range is clamped, and the status reports the side: 1 above, -1 below.
  // basis receives k + 1 values, while right and left need k slots and at >= k.
  if (x > knots[at]) {
    x = knots[at];
    status = 1;
  } else if (k >= 1 && x < knots[k - 1]) {
    x = knots[k - 1];
    status = -1;
  }
  basis[0] = 1.0;
  for (int j = 1; j <= k; ++j) {
    right[j - 1] = knots[at + j - 1] - x;
    left[j - 1] = x - knots[at - j];
    double saved = 0.0;
    // de Boor's triangular recurrence. Each pass turns j values into j + 1, and a zero knot gap
    // contributes zero instead of dividing.
    for (int r = 0; r < j; ++r) {
      const double den = right[r] + left[j - 1 - r];
      const double term = den == 0.0 ? 0.0 : basis[r] / den;
      basis[r] = saved + right[r] * term;
      saved = left[j - 1 - r] * term;
    }
    basis[j] = saved;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Vectors and matrices.

namespace {
std::atomic<std::int64_t> g_blasCalls{0};
}

// Counts the products sent to BLAS. Relaxed ordering suffices for a counter that is only read.
std::int64_t hzmmultBlasCalls() { return g_blasCalls.load(std::memory_order_relaxed); }

// P (m by k) = A (m by n) B (n by k), all row-major. Empty dimensions leave P untouched.
void hzmmult(double* P, const double* A, const double* B, std::int64_t m, std::int64_t n,
             std::int64_t k) {
  if (m <= 0 || n <= 0 || k <= 0) return;
  if (m > 9 && n > 9 && k > 9 && m <= INT_MAX && n <= INT_MAX && k <= INT_MAX) {
    // Row-major P = A B is column-major P' = B' A'.
    const char no = 'N';
    const int mi = static_cast<int>(m), ni = static_cast<int>(n), ki = static_cast<int>(k);
    const double one = 1.0, zero = 0.0;
    // Column-major, B is k by n and A is n by m, so their product is k by m. Stored with leading
    // dimension k, that is exactly row-major P.
    dgemm_(&no, &no, &ki, &mi, &ni, &one, B, &ki, A, &ni, &zero, P, &ki);
    g_blasCalls.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  for (std::int64_t i = 0; i < m; ++i) {
    double* prow = P + i * k;
    for (std::int64_t c = 0; c < k; ++c) prow[c] = 0.0;
    for (std::int64_t j = 0; j < n; ++j) {
      const double a = A[i * n + j];
      const double* brow = B + j * k;
      for (std::int64_t c = 0; c < k; ++c) prow[c] += a * brow[c];
    }
  }
}

double hzinner(const double* x, const double* y, std::int64_t n) {
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

void hzvaxpy(double* out, const double* y, const double* x, std::int64_t n, double a) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = y[i] + a * x[i];
}

void zvscl11(const double* v, double* out, std::int64_t n, double a) {
  for (std::int64_t i = 0; i < n; ++i) out[i] = a * v[i];
}

double zvamx(const double* v, std::int64_t n) { return zvamxj(v, 1, n); }

double zvamxj(const double* v, std::int64_t stride, std::int64_t n) {
  double m = 0.0;
  // std::fmax returns the non-NaN argument, so NaN entries are passed over. n <= 0 returns 0.
  for (std::int64_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs(v[i * stride]));
  return m;
}

double zvenorm(std::int64_t n, std::int64_t stride, const double* v) {
  // Dividing by the largest magnitude keeps the squares in range. Example: (3e200, 4e200) gives
  // ratios 0.75 and 1, s = 1.5625, and the result is 5e200, where squaring directly would
  // overflow.
  const double m = zvamxj(v, stride, n);
  if (m == 0.0) return 0.0;
  double s = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    const double r = v[i * stride] / m;
    s += r * r;
  }
  return m * std::sqrt(s);
}

// ---------------------------------------------------------------------------------------------
// Host sort.

int zsortap(SortBlock* block) {
  // Forwards the block's input, keys and key count to the host sort, which writes block->output.
  // Its status is returned unchanged.
  return host::Ops().utilSort(block->input, &block->output, block->keys, block->keyCount);
}

int zsort(SortBlock* block) { return zsortap(block); }

}  // namespace kav
