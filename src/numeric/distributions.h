// Parametric survival distributions of accelerated-failure-time models: negative log-likelihood
// contributions of one observation and their derivatives in the standardized residual z, for the
// Weibull (extreme value), lognormal (normal), loglogistic (logistic) and generalized gamma;
// and the log-gamma function with its Stirling correction.
#pragma once

namespace kav {

// Censoring codes of one observation.
inline constexpr int kCensorEvent = 0;
inline constexpr int kCensorRight = -1;
inline constexpr int kCensorLeft = -2;
inline constexpr int kCensorInterval = -3;

// Index of each value in the nine-double derivative record.
enum AftDerivSlot : int {
  kAftD1 = 0,   // d nll / dz
  kAftD2 = 1,   // d2 nll / dz2
  kAftD1b = 2,  // interval only: d nll / dw
  kAftD12 = 3,  // interval only: d2 nll / dz dw
  kAftD2b = 4,  // interval only: d2 nll / dw2
  kAftShape = 5 // four shape-derivative slots; the generalized gamma clears them, others leave them
};
inline constexpr int kAftDerivCount = 9;

// Common contract of the routines below.
//   code   censoring code: 0 event, -1 right-censored, -2 left-censored, -3 interval-censored.
//   z      z[0] the standardized residual; for code -3 the observation lies in
//          [z[0] - z[1], z[0] + z[1]] (centre z[0], half-width z[1] > 0).
//   parms  the generalized gamma reads its shape q from parms[0]; the others ignore it (may be
//          null for them).
// Returns 0 when the value is finite, 1 on overflow / no finite result (outputs then
// unspecified), 2 for an unknown censoring code.
//
// AftDerivFn writes out[kAftD1], out[kAftD2] and, for code -3, the derivatives in the
// half-width out[kAftD1b], out[kAftD12], out[kAftD2b] (zero for the other codes). The caller
// provides room for kAftDerivCount doubles.
// AftNllFn writes the negative log-likelihood contribution -log L(z) to *value: the log density
// for an event, log survival for right censoring, log cdf for left censoring, log of the
// interval probability for code -3 (in z units: the log sigma and Jacobian terms belong to the
// caller).
using AftDerivFn = int (*)(int code, const double* z, const double* parms, double* out);
using AftNllFn = int (*)(int code, const double* z, const double* parms, double* value);

// Weibull: Z standard extreme value (minimum), S(z) = exp(-e^z). Codes 0 and -1 overflow at
// z >= 709.78 (derivatives) / 354.89 (nll); code -2 then gives 0.
int zprbwwb(int code, const double* z, const double* parms, double* out);
int zprblwb(int code, const double* z, const double* parms, double* value);

// Lognormal: Z standard normal. Censored codes use hazards exp(log phi - log tail) from zlognrm,
// so they stay finite far into both tails.
int zprbwnmLog(int code, const double* z, const double* parms, double* out);
int zprblnmLog(int code, const double* z, const double* parms, double* value);

// Loglogistic: Z standard logistic, F(z) = 1 / (1 + e^-z).
int zprbwlg(int code, const double* z, const double* parms, double* out);
int zprbllg(int code, const double* z, const double* parms, double* value);

// Generalized gamma with shape q = parms[0] (log scale). For q > 0, k = 1/q^2 and
// u = k exp(q z) ~ Gamma(k, 1); q < 0 is the mirror image (W_{-q} = -W_q). For |q| <= 2^-6
// (and |q z| <= 1) the incomplete gamma ratio is taken from Temme's uniform expansion in q,
// through the q^5 term (exact normal at q = 0, and equal to the incomplete-gamma form to
// rounding where they meet); above that the incomplete gamma itself. The four
// shape-derivative slots are cleared and not computed.
int zprbwgm(int code, const double* z, const double* parms, double* out);
int zprblgm(int code, const double* z, const double* parms, double* value);

// Log density, log survival and log cdf of the standardized generalized gamma with shape q at z
// (the incomplete-gamma terms of the routines above). Returns 1 when exp(q z) exceeds e^354.89
// or the incomplete gamma does not converge.
int dergam(double q, double z, double* logDensity, double* logSurvival, double* logCdf);

// log Gamma(x) for x > 0, relative error below 1e-15 (x <= 2.2e-308 gives -99).
double zlgamma(double x);
// Stirling correction log Gamma(x) - ((x - 1/2) log x - x + log sqrt(2 pi)), for x >= 10.
double zlgbern(double x);

}  // namespace kav
