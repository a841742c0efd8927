// Negative log-likelihoods and their z-derivatives for the AFT distributions, the generalized
// gamma's incomplete-gamma terms, log-gamma and Stirling's correction. Censored contributions are
// formed in log space (hazards as exp(log f - log tail)) so that both tails stay finite.
#include "numeric/distributions.h"

#include <cmath>
#include <limits>

#include "numeric/kernels.h"

namespace kav {

namespace {

constexpr double kLogSqrt2Pi = 0.9189385332046728;
constexpr double kExpLimit = 709.782712893384;        // log of the largest double
constexpr double kHalfExpLimit = 354.891356446692;    // half of it: the shape routines' limit
constexpr double kSmallShape = 0x1p-6;                // below: normal approximation of the gamma

bool AllFinite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// r * g with 0 * inf taken as 0 (a vanishing density ratio times a diverging score).
double Times(double r, double g) { return r == 0.0 ? 0.0 : r * g; }

// Normal hazard lambda(t) = phi(t) / (1 - Phi(t)) and its excess lambda - t (the quantity that
// cancels in second derivatives). For t >= 5 the excess is the tail of the Mills-ratio
// continued fraction, 1/(t + 2/(t + 3/(t + ...))), evaluated backward.
int NormalHazard(double t, double* lambda, double* excess) {
  if (std::isnan(t)) return 1;
  if (t >= 5.0) {
    double tail = 0.0;
    for (int n = 80; n >= 2; --n) tail = n / (t + tail);
    *excess = 1.0 / (t + tail);
    *lambda = t + *excess;
    return std::isfinite(*lambda) ? 0 : 1;
  }
  double lc = 0, ls = 0, lf = 0;
  if (zlognrm(&lc, &ls, &lf, t) != 0) return 1;
  *lambda = std::exp(lf - ls);
  *excess = *lambda - t;
  return 0;
}

// e^v - 1 - v without cancellation near 0.
double ExpM1MinusV(double v) {
  if (std::fabs(v) < 0.1) {
    double term = v * v / 2.0, s = term;
    for (int n = 3; n < 16; ++n) {
      term *= v / n;
      s += term;
    }
    return s;
  }
  return std::expm1(v) - v;
}

// log P(a, x) and log Q(a, x) given L = log(x^a e^-x / Gamma(a)): series below a + 1, Legendre
// continued fraction (modified Lentz) above. Returns 1 when neither converges.
int LogIncompleteGamma(double a, double x, double L, double* logP, double* logQ) {
  constexpr int kMaxTerms = 100000;
  if (x <= a + 1.0) {
    double term = 1.0, sum = 1.0;
    int n = 1;
    for (; n <= kMaxTerms; ++n) {
      term *= x / (a + n);
      sum += term;
      if (term <= 1e-17 * sum) break;
    }
    if (n > kMaxTerms) return 1;
    *logP = std::fmin(0.0, L - std::log(a) + std::log(sum));
    *logQ = std::log(-std::expm1(*logP));
    return 0;
  }
  constexpr double tiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / tiny, d = 1.0 / b, h = d;
  int i = 1;
  for (; i <= kMaxTerms; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) < 1e-16) break;
  }
  if (i > kMaxTerms) return 1;
  *logQ = std::fmin(0.0, L + std::log(h));
  *logP = std::log(-std::expm1(*logQ));
  return 0;
}

// Normal approximation of the generalized gamma with small shape: F(z) = Phi(g(z)).
struct SmallShape {
  double g, A, dA;  // g(z), g'(z), g''(z)
};
SmallShape SmallShapeTerms(double q, double z) {
  const double v = q * z;
  return {q / 3.0 + z + z * v * (v / 9.0 + 1.0) / 6.0, (v / 6.0 + 1.0) * v / 3.0 + 1.0,
          q * (v / 3.0 + 1.0) / 3.0};
}

// One end of an interval: log density, d log f / dt, log survival, log cdf.
struct End {
  double logf = 0, dlogf = 0, logS = 0, logF = 0;
};

int WeibullEnd(double t, End* e) {
  const double s = std::exp(t);
  e->logf = t - s;
  e->dlogf = 1.0 - s;
  e->logS = -s;
  // log(1 - exp(-s)) = t + log(1 - s/2 + ...) for small s.
  e->logF = s < 1e-8 ? t - 0.5 * s : std::log(-std::expm1(-s));
  return std::isnan(t) ? 1 : 0;
}

double LogisticLogCdf(double t) { return t < 0 ? t - std::log1p(std::exp(t)) : -std::log1p(std::exp(-t)); }

int LogisticEnd(double t, End* e) {
  e->logF = LogisticLogCdf(t);
  e->logS = LogisticLogCdf(-t);
  e->logf = e->logF + e->logS;
  e->dlogf = -std::tanh(0.5 * t);
  return std::isnan(t) ? 1 : 0;
}

int NormalEnd(double t, End* e) {
  e->dlogf = -t;
  return zlognrm(&e->logF, &e->logS, &e->logf, t);
}

int GammaEnd(double q, double t, End* e) {
  if (std::fabs(q) <= kSmallShape) {
    const SmallShape s = SmallShapeTerms(q, t);
    e->dlogf = -s.g * s.A + s.dA / s.A;
  } else {
    e->dlogf = -std::expm1(q * t) / q;
  }
  return dergam(q, t, &e->logf, &e->logS, &e->logF);
}

// -log(F(z + w) - F(z - w)) and its derivatives in the centre z and half-width w, from the two
// ends. The interval probability D is formed on the side of the smaller tail,
// D = S(z - w)(1 - S(z + w)/S(z - w)) or F(z + w)(1 - F(z - w)/F(z + w)); with r_i = f_i / D
// and g_i = f_i'/f_i: D_z/D = r1 - r2, D_w/D = r1 + r2, D_zz/D = D_ww/D = r1 g1 - r2 g2,
// D_zw/D = r1 g1 + r2 g2.
template <typename EndFn>
int Interval(const double* z, EndFn endAt, double* out, double* nll) {
  const double w = z[1];
  if (!(w > 0.0)) return 1;
  End e1, e2;
  if (endAt(z[0] + w, &e1) != 0 || endAt(z[0] - w, &e2) != 0) return 1;
  double logD;
  if (e2.logS < e1.logF)
    logD = e2.logS + std::log(-std::expm1(e1.logS - e2.logS));
  else
    logD = e1.logF + std::log(-std::expm1(e2.logF - e1.logF));
  if (!std::isfinite(logD)) return 1;
  if (nll != nullptr) {
    *nll = -logD;
    return 0;
  }
  const double r1 = std::exp(e1.logf - logD), r2 = std::exp(e2.logf - logD);
  const double a1 = Times(r1, e1.dlogf), a2 = Times(r2, e2.dlogf);
  out[kAftD1] = r2 - r1;
  out[kAftD2] = -(a1 - a2) + (r1 - r2) * (r1 - r2);
  out[kAftD1b] = -(r1 + r2);
  out[kAftD12] = -(a1 + a2) + (r1 - r2) * (r1 + r2);
  out[kAftD2b] = -(a1 - a2) + (r1 + r2) * (r1 + r2);
  return AllFinite(out, 5) ? 0 : 1;
}

void ClearInterval(double* out) { out[kAftD1b] = out[kAftD12] = out[kAftD2b] = 0.0; }

bool KnownCode(int code) { return code <= 0 && code >= -3; }

// Lognormal interval of half-width w < 1e-5: D = 2 w phi(z) B with
// B = 1 + w^2 He2(z)/6 + w^4 He4(z)/120 (He Hermite polynomials), exact to rounding while
// |w z| <= 0.001. Fills the derivatives, or the nll when out is null.
void NormalNarrowInterval(double z, double w, double* out, double* nll) {
  const double w2 = w * w, z2 = z * z;
  const double he2 = z2 - 1.0, he4 = z2 * z2 - 6.0 * z2 + 3.0;
  const double B = 1.0 + w2 * he2 / 6.0 + w2 * w2 * he4 / 120.0;
  if (nll != nullptr) {
    *nll = -std::log(2.0 * w) + 0.5 * z2 + kLogSqrt2Pi - std::log(B);
    return;
  }
  const double Bz = w2 * z / 3.0 + w2 * w2 * (z2 * z - 3.0 * z) / 30.0;
  const double Bzz = w2 / 3.0 + w2 * w2 * he2 / 10.0;
  const double Bw = w * he2 / 3.0 + w2 * w * he4 / 30.0;
  const double Bww = he2 / 3.0 + w2 * he4 / 10.0;
  const double Bzw = 2.0 * w * z / 3.0 + 2.0 * w2 * w * (z2 * z - 3.0 * z) / 15.0;
  out[kAftD1] = z - Bz / B;
  out[kAftD2] = 1.0 - (Bzz / B - (Bz / B) * (Bz / B));
  out[kAftD1b] = -1.0 / w - Bw / B;
  out[kAftD12] = -(Bzw / B - (Bz / B) * (Bw / B));
  out[kAftD2b] = 1.0 / w2 - (Bww / B - (Bw / B) * (Bw / B));
}

double ShapeOf(const double* parms) { return parms != nullptr ? parms[0] : 0.0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Weibull.

int zprbwwb(int code, const double* z, const double* /*parms*/, double* out) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) return Interval(z, WeibullEnd, out, nullptr);
  ClearInterval(out);
  const double x = z[0];
  if (std::isnan(x)) return 1;
  if (x >= kExpLimit) {
    if (code != kCensorLeft) return 1;
    out[kAftD1] = out[kAftD2] = 0.0;
    return 0;
  }
  const double u = std::exp(x);
  if (code == kCensorEvent) {
    out[kAftD1] = u - 1.0;
    out[kAftD2] = u;
  } else if (code == kCensorRight) {
    out[kAftD1] = u;
    out[kAftD2] = u;
  } else {
    // -log(1 - exp(-u)): d1 = h = -u/(e^u - 1), d2 = h (1 + h - u); 1 + h by its series when
    // u is small, where it is u/2 - u^2/12 + u^4/720 - ...
    double h, onePlusH;
    if (u < 1e-3) {
      const double u2 = u * u;
      onePlusH = u / 2.0 - u2 / 12.0 + u2 * u2 / 720.0;
      h = onePlusH - 1.0;
    } else {
      h = -u / std::expm1(u);
      onePlusH = 1.0 + h;
    }
    out[kAftD1] = h;
    out[kAftD2] = h * (onePlusH - u);
  }
  return 0;
}

int zprblwb(int code, const double* z, const double* /*parms*/, double* value) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) return Interval(z, WeibullEnd, nullptr, value);
  const double x = z[0];
  if (std::isnan(x)) return 1;
  if (x >= kHalfExpLimit) {
    if (code != kCensorLeft) return 1;
    *value = 0.0;
    return 0;
  }
  End e;
  WeibullEnd(x, &e);
  *value = code == kCensorEvent ? -e.logf : code == kCensorRight ? -e.logS : -e.logF;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Lognormal.

int zprbwnmLog(int code, const double* z, const double* /*parms*/, double* out) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) {
    const double w = z[1];
    if (!(w > 0.0)) return 1;
    if (w < 1e-5 && std::fabs(w * z[0]) <= 0.001) {
      NormalNarrowInterval(z[0], w, out, nullptr);
      return AllFinite(out, 5) ? 0 : 1;
    }
    return Interval(z, NormalEnd, out, nullptr);
  }
  ClearInterval(out);
  const double x = z[0];
  if (std::isnan(x)) return 1;
  if (code == kCensorEvent) {
    out[kAftD1] = x;
    out[kAftD2] = 1.0;
    return 0;
  }
  double lambda = 0, excess = 0;
  if (code == kCensorRight) {
    if (NormalHazard(x, &lambda, &excess) != 0) return 1;
    out[kAftD1] = lambda;
  } else {
    if (NormalHazard(-x, &lambda, &excess) != 0) return 1;  // phi(x)/Phi(x) and that + x
    out[kAftD1] = -lambda;
  }
  out[kAftD2] = lambda * excess;
  return AllFinite(out, 2) ? 0 : 1;
}

int zprblnmLog(int code, const double* z, const double* /*parms*/, double* value) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) {
    const double w = z[1];
    if (!(w > 0.0)) return 1;
    if (w < 1e-5 && std::fabs(w * z[0]) <= 0.001) {
      NormalNarrowInterval(z[0], w, nullptr, value);
      return std::isfinite(*value) ? 0 : 1;
    }
    return Interval(z, NormalEnd, nullptr, value);
  }
  End e;
  if (NormalEnd(z[0], &e) != 0) return 1;
  *value = code == kCensorEvent ? -e.logf : code == kCensorRight ? -e.logS : -e.logF;
  return std::isfinite(*value) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Loglogistic.

int zprbwlg(int code, const double* z, const double* /*parms*/, double* out) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) return Interval(z, LogisticEnd, out, nullptr);
  ClearInterval(out);
  const double x = z[0];
  if (std::isnan(x)) return 1;
  const double g = std::exp(-std::fabs(x));
  const double f = g / ((1.0 + g) * (1.0 + g));
  const double upper = 1.0 / (1.0 + g), lower = g / (1.0 + g);  // the larger and smaller tail
  if (code == kCensorEvent) {
    out[kAftD1] = (x < 0 ? -1.0 : 1.0) * (1.0 - g) / (1.0 + g);
    out[kAftD2] = 2.0 * f;
  } else if (code == kCensorRight) {
    out[kAftD1] = x >= 0 ? upper : lower;  // F(x)
    out[kAftD2] = f;
  } else {
    out[kAftD1] = -(x >= 0 ? lower : upper);  // -(1 - F(x))
    out[kAftD2] = f;
  }
  return 0;
}

int zprbllg(int code, const double* z, const double* /*parms*/, double* value) {
  if (!KnownCode(code)) return 2;
  if (code == kCensorInterval) return Interval(z, LogisticEnd, nullptr, value);
  End e;
  if (LogisticEnd(z[0], &e) != 0) return 1;
  *value = code == kCensorEvent ? -e.logf : code == kCensorRight ? -e.logS : -e.logF;
  return std::isfinite(*value) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Generalized gamma.

int dergam(double q, double z, double* logDensity, double* logSurvival, double* logCdf) {
  if (std::isnan(q) || std::isnan(z)) return 1;
  if (std::fabs(q) <= kSmallShape) {
    const SmallShape s = SmallShapeTerms(q, z);
    double logPhi = 0;
    if (zlognrm(logCdf, logSurvival, &logPhi, s.g) != 0) return 1;
    *logDensity = logPhi + std::log(s.A);
    return 0;
  }
  // q > 0: u = k e^{q z} ~ Gamma(k, 1) with k = 1/q^2, S(z) = Q(k, u), F(z) = P(k, u);
  // q < 0 exchanges the two. The density of W is |q| u^k e^-u / Gamma(k).
  const double v = q * z;
  if (v > kHalfExpLimit) return 1;
  const double k = 1.0 / (q * q);
  const double logK = std::log(k);
  double L;  // log(u^k e^-u / Gamma(k))
  if (k >= 15.0)
    L = -k * ExpM1MinusV(v) + 0.5 * logK - kLogSqrt2Pi - zlgbern(k);
  else
    L = k * (logK + v) - k * std::exp(v) - zlgamma(k);
  *logDensity = L + std::log(std::fabs(q));
  double logP = 0, logQ = 0;
  if (LogIncompleteGamma(k, k * std::exp(v), L, &logP, &logQ) != 0) return 1;
  *logSurvival = q > 0 ? logQ : logP;
  *logCdf = q > 0 ? logP : logQ;
  return 0;
}

int zprbwgm(int code, const double* z, const double* parms, double* out) {
  if (!KnownCode(code)) return 2;
  for (int i = kAftShape; i < kAftDerivCount; ++i) out[i] = 0.0;
  const double q = ShapeOf(parms);
  if (code == kCensorInterval)
    return Interval(z, [q](double t, End* e) { return GammaEnd(q, t, e); }, out, nullptr);
  ClearInterval(out);
  const double x = z[0];
  if (std::isnan(x) || std::isnan(q)) return 1;
  const double v = q * x;
  if (std::fabs(q) <= kSmallShape) {
    if (code == kCensorEvent) {
      out[kAftD1] = x * ((v / 6.0 + 0.5) * v + 1.0);
      out[kAftD2] = v * (v / 2.0 + 1.0) + 1.0;
      return 0;
    }
    // F(z) = Phi(g(z)): with A = g', A' = g'' and the normal hazard h of the needed tail,
    // right: d1 = A h, d2 = h (A' + A^2 (h - g)); left: d1 = -A h, d2 = h (A^2 (h + g) - A').
    const SmallShape s = SmallShapeTerms(q, x);
    double h = 0, excess = 0;
    if (code == kCensorRight) {
      if (NormalHazard(s.g, &h, &excess) != 0) return 1;
      out[kAftD1] = s.A * h;
      out[kAftD2] = h * (s.dA + s.A * s.A * excess);
    } else {
      if (NormalHazard(-s.g, &h, &excess) != 0) return 1;
      out[kAftD1] = -s.A * h;
      out[kAftD2] = h * (s.A * s.A * excess - s.dA);
    }
    return AllFinite(out, 2) ? 0 : 1;
  }
  if (v > kHalfExpLimit) return 1;
  const double score = std::expm1(v) / q;  // -d log f / dz
  if (code == kCensorEvent) {
    out[kAftD1] = score;
    out[kAftD2] = std::exp(v);
    return 0;
  }
  double lf = 0, ls = 0, lc = 0;
  if (dergam(q, x, &lf, &ls, &lc) != 0) return 1;
  const double delta = lf - (code == kCensorRight ? ls : lc);
  if (!(delta <= kHalfExpLimit)) return 1;
  const double h = std::exp(delta);
  if (code == kCensorRight) {
    out[kAftD1] = h;
    out[kAftD2] = h * (h - score);
  } else {
    out[kAftD1] = -h;
    out[kAftD2] = h * (h + score);
  }
  return AllFinite(out, 2) ? 0 : 1;
}

int zprblgm(int code, const double* z, const double* parms, double* value) {
  if (!KnownCode(code)) return 2;
  const double q = ShapeOf(parms);
  if (code == kCensorInterval)
    return Interval(z, [q](double t, End* e) { return GammaEnd(q, t, e); }, nullptr, value);
  const double x = z[0];
  if (std::isnan(x) || std::isnan(q)) return 1;
  if (code == kCensorEvent && std::fabs(q) <= kSmallShape) {
    // The cubic-quartic expansion whose derivatives zprbwgm returns.
    const double v = q * x;
    *value = 0.5 * x * x * (1.0 + v / 3.0 + v * v / 12.0) + kLogSqrt2Pi;
    return 0;
  }
  double lf = 0, ls = 0, lc = 0;
  if (dergam(q, x, &lf, &ls, &lc) != 0) return 1;
  *value = code == kCensorEvent ? -lf : code == kCensorRight ? -ls : -lc;
  return std::isfinite(*value) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Log-gamma.

double zlgbern(double x) {
  const double e = 1.0 / (x * x);
  return (1.0 / x) *
         (1.0 / 12.0 +
          e * (-1.0 / 360.0 +
               e * (1.0 / 1260.0 + e * (-1.0 / 1680.0 + e * (1.0 / 1188.0 - e * 0.0019175269175269176)))));
}

double zlgamma(double x) {
  if (std::isnan(x)) return x;
  if (x <= 2.225073858507202e-308) return -99.0;
  if (std::fabs(x - 1.0) < 1.110223024625157e-16 || std::fabs(x - 2.0) < 1.110223024625157e-16)
    return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + kLogSqrt2Pi + zlgbern(x);

  // Move x into (1, 2] with Gamma(x + 1) = x Gamma(x). The offsets r - 1 and r - 2 of the reduced
  // value r are formed from x directly (exact subtractions), so the result keeps its relative
  // accuracy next to the zeros at 1 and 2.
  double logProduct = 0.0, l, h, r;
  if (x < 1.0) {
    r = x + 1.0;
    l = x;
    h = x - 1.0;
    logProduct = -std::log(x);
  } else {
    r = x;
    double product = 1.0;
    while (r > 2.0) {
      r -= 1.0;
      product *= r;
    }
    l = r - 1.0;
    h = r - 2.0;
    logProduct = std::log(product);
  }
  if (std::fabs(r - 1.5) < 1.110223024625157e-16) return logProduct - 0.12078223763524522;
  static constexpr double n1[7] = {0.002126546376940967, 0.05692342633165193,
                                   0.36252537533106266,  0.7494577256954738,
                                   0.2079812846119617,   -0.8017986934675778,
                                   -0.5772156649015329};
  static constexpr double d1[6] = {0.0005124543681927987, 0.026724016735058816,
                                   0.31469269123782706,   1.4276752135116328,
                                   2.9550965510668346,    2.8139668163177345};
  static constexpr double n2[7] = {9.627912858833401e-5, 0.004410493669232917,
                                   0.05678875296955259,  0.3098673634213962,
                                   0.8058203645027399,   0.9712118746069075,
                                   0.42278433509846713};
  static constexpr double d2[6] = {0.000021326962979603636, 0.0016767266689027731,
                                   0.03194668377437606,     0.24611091348667924,
                                   0.8949255863507323,      1.5344580849517535};
  auto rational = [](const double* n, const double* d, double t) {
    double num = n[0], den = d[0];
    for (int i = 1; i < 7; ++i) num = num * t + n[i];
    for (int i = 1; i < 6; ++i) den = den * t + d[i];
    return t * num / (1.0 + t * den);
  };
  const double core = r < 1.5 ? rational(n1, d1, l) : rational(n2, d2, h);
  return logProduct + core;
}

}  // namespace kav
