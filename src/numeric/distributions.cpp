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
constexpr double kSmallShape = 0x1p-6;                // below: the gamma by its expansion in q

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
// continued fraction (modified Lentz) above,
//   Q = e^L / (b0 + T),  b0 = x + 1 - a,  T = a1/(b1 + a2/(b2 + ...)),  a_i = -i(i - a),
//   b_i = x + 1 - a + 2i.
// Also the ratios log(e^L / P), log(e^L / Q), which for the tail given directly do not involve L
// (hazards stay accurate where L is huge), and the excesses XQ = e^L/Q - (x - a) and
// XP = e^L/P + (x - a), the small differences between a hazard and the density's score that
// second derivatives need (XQ = 1 + T from the fraction itself). Returns 1 when neither
// converges.
struct IncGammaLogs {
  double logP = 0, logQ = 0, ratioP = 0, ratioQ = 0, excessP = 0, excessQ = 0;
};
int LogIncompleteGamma(double a, double x, double L, IncGammaLogs* r) {
  constexpr int kMaxTerms = 100000;
  if (x <= a + 1.0) {
    double term = 1.0, rest = 0.0;  // sum = 1 + rest
    int n = 1;
    for (; n <= kMaxTerms; ++n) {
      term *= x / (a + n);
      rest += term;
      if (term <= 1e-17 * (1.0 + rest)) break;
    }
    if (n > kMaxTerms) return 1;
    const double sum = 1.0 + rest;
    r->ratioP = std::log(a) - std::log(sum);
    r->logP = std::fmin(0.0, L - r->ratioP);
    r->logQ = std::log(-std::expm1(r->logP));
    r->ratioQ = L - r->logQ;
    r->excessP = x - a * rest / sum;  // a/sum + x - a
    r->excessQ = std::exp(r->ratioQ) - (x - a);
    return 0;
  }
  constexpr double tiny = 1e-300;
  // Lentz for U = b1 + a2/(b2 + ...), then T = a1 / U.
  double b = x + 3.0 - a;
  double f = b == 0.0 ? tiny : b;
  double c = f, d = 0.0;
  int i = 2;
  for (; i <= kMaxTerms; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = b + an * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = c * d;
    f *= del;
    if (std::fabs(del - 1.0) < 4e-16) break;  // within rounding of 1
  }
  if (i > kMaxTerms) return 1;
  const double T = (a - 1.0) / f;
  r->ratioQ = std::log(x + 1.0 - a + T);
  r->logQ = std::fmin(0.0, L - r->ratioQ);
  r->logP = std::log(-std::expm1(r->logQ));
  r->ratioP = L - r->logP;
  r->excessQ = 1.0 + T;
  r->excessP = std::exp(r->ratioP) + (x - a);
  return 0;
}

// Generalized gamma near shape 0 (|q| <= kSmallShape, k = 1/q^2 >= 4096), by Temme's uniform
// expansion of the incomplete gamma ratio (DLMF 8.12): with lambda = x/a = e^v, v = q z,
// mu = lambda - 1 = expm1(v), eta = sign(v) sqrt(2 (e^v - 1 - v)) and w = eta / q,
//   S(z) = Phi~(w) + q phi(w) (c0(eta) + q^2 c1(eta) + q^4 c2(eta) + O(q^6)),
//   F(z) = 1 - S(z),  f(z) = phi(w) e^-B,  B = log Gamma(k) - Stirling = zlgbern(k),
// for either sign of q (q < 0 mirrors the distribution and the formula with it). w^2 / 2 =
// k (e^v - 1 - v), so log f, log S and log F share log phi(w), and the hazards are
// f/S = e^-B / M_S with M_S = Phi~(w)/phi(w) + q C, M_F = Phi(w)/phi(w) - q C. At q = 0 this is
// the normal distribution exactly; the dropped q^7 c3 term (c3(0) = 101/155520) is below 2e-16
// of phi(w) at the largest |q|, so the likelihood joins the incomplete-gamma form above
// kSmallShape to rounding and its derivatives in q (differences) are those of the true one.
// c_0 = 1/mu - 1/eta, c_1 = 1/eta^3 - 1/mu^3 - 1/mu^2 - 1/(12 mu),
// c_2 = -3/eta^5 + 3/mu^5 + 5/mu^4 + 25/(12 mu^3) + 1/(12 mu^2) + 1/(288 mu)
// (from c_k = c'_{k-1}/eta + (-1)^k g_k / mu, g = 1, 1/12, 1/288), whose cancellation near
// eta = 0 is avoided by their Taylor series (exact rational coefficients, converging for
// |eta| < 2 sqrt(pi)) for |eta| <= 1.
constexpr double kTemmeC0[35] = {
    -0.33333333333333331, 0.083333333333333329, -0.014814814814814815, 0.0011574074074074073,
    0.00035273368606701942, -0.0001787551440329218, 3.9192631785224377e-05, -2.185448510679992e-06,
    -1.85406221071516e-06, 8.2967113409530865e-07, -1.7665952736826078e-07, 6.7078535434014984e-09,
    1.0261809784240309e-08, -4.3820360184533529e-09, 9.1476995822367902e-10, -2.5514193994946248e-11,
    -5.8307721325504256e-11, 2.4361948020667415e-11, -5.0276692801141755e-12, 1.1004392031956135e-13,
    3.3717632624009851e-13, -1.3923887224181621e-13, 2.8534893807047445e-14, -5.1391118342425723e-16,
    -1.9752288294349442e-15, 8.0995211567045613e-16, -1.6522531216398162e-16, 2.5305430097478883e-18,
    1.1686939738559576e-17, -4.7700370498204847e-18, 9.6991260590562365e-19, -1.2932565538038175e-20,
    -6.9692302531856932e-20, 2.8351454321769368e-20, -5.7509821590070474e-21,
};
constexpr double kTemmeC1[33] = {
    -0.0018518518518518519, -0.003472222222222222, 0.0026455026455026454, -0.00099022633744855963,
    0.00020576131687242798, -4.018775720164609e-07, -1.8098550334489977e-05, 7.6491609160811098e-06,
    -1.6120900894563446e-06, 4.647127802807434e-09, 1.3786334469157209e-07, -5.7525456035177047e-08,
    1.1951628599778148e-08, -1.7543241719747647e-11, -1.0091543710600413e-09, 4.1627929918425828e-10,
    -8.5639070264929801e-11, 6.0672151016047582e-14, 7.1624989648114856e-12, -2.9331866437714371e-12,
    5.9966963656836885e-13, -2.1671786527323313e-16, -4.9783399723692617e-14, 2.0291628823713425e-14,
    -4.1312557138106099e-15, 8.2865162398830967e-19, 3.4100308869333327e-16, -1.3854195302893971e-16,
    2.8123466532288747e-17, -3.4064441941430288e-21, -2.3109797315115572e-18, 9.3667570641322564e-19,
    -1.8972570152858488e-19,
};
constexpr double kTemmeC2[31] = {
    0.0041335978835978834, -0.0026813271604938273, 0.0007716049382716049, 2.0093878600823047e-06,
    -0.0001073665322636516, 5.2923448829120125e-05, -1.2760635188618728e-05, 3.4235787340961378e-08,
    1.3721957309062934e-06, -6.2989921383800548e-07, 1.4280614206064242e-07, -2.0477098421990866e-10,
    -1.409252991086752e-08, 6.2289740849220218e-09, -1.3670488396617114e-09, 9.428356159014678e-13,
    1.2872252400089318e-10, -5.5645956134363323e-11, 1.1975935546366981e-11, -4.1689782251838634e-15,
    -1.0940640427884595e-12, 4.6622399463901356e-13, -9.9051057639069066e-14, 1.8931876768373515e-17,
    8.8592218725911265e-15, -3.7378203980464053e-15, 7.8688336390351555e-16, -9.0000273957412109e-20,
    -6.9288812293476713e-17, 2.9020384270164786e-17, -6.0678546968108771e-18,
};


double Horner(const double* c, int n, double x) {
  double r = 0;
  for (int i = n - 1; i >= 0; --i) r = r * x + c[i];
  return r;
}

// (e^v - 1)/v, and 2 (e^v - 1 - v)/v^2, both 1 at v = 0.
double Expm1OverV(double v) { return v == 0.0 ? 1.0 : std::fabs(v) < 1e-5 ? 1.0 + v / 2.0 * (1.0 + v / 3.0) : std::expm1(v) / v; }
double TwiceExpM1MinusVOverV2(double v) { return v == 0.0 ? 1.0 : 2.0 * ExpM1MinusV(v) / (v * v); }

// The series is used for |q| <= kSmallShape while |q z| <= 1; beyond (far tails at small q,
// x at least e times from a) the incomplete gamma converges in a few dozen terms.
bool NearZeroShape(double q, double z) { return std::fabs(q) <= kSmallShape && (q == 0.0 || std::fabs(q * z) <= 1.0); }

// -d log f / dz = (e^{q z} - 1)/q (z at q = 0).
double GammaScore(double q, double z) { return z * Expm1OverV(q * z); }
// Log density, log survival and log cdf of the generalized gamma, with the log hazards
// log f/S and log f/F.
struct GammaLogs {
  double logf = 0, logS = 0, logF = 0, logHS = 0, logHF = 0;
  double excessS = 0, excessF = 0;  // h_S - score and h_F + score, score = -d log f / dz
};
int GammaTerms(double q, double z, GammaLogs* g);
int NearZeroTerms(double q, double z, GammaLogs* g);

// One end of an interval: log density, d log f / dt, log survival, log cdf, and the log hazards
// log f/S and log f/F (formed directly where logs of f and of the tail are both huge).
struct End {
  double logf = 0, dlogf = 0, logS = 0, logF = 0, logHS = 0, logHF = 0;
};

int WeibullEnd(double t, End* e) {
  const double s = std::exp(t);
  e->logf = t - s;
  e->dlogf = 1.0 - s;
  e->logS = -s;
  // log(1 - exp(-s)) = t + log(1 - s/2 + ...) for small s.
  e->logF = s < 1e-8 ? t - 0.5 * s : std::log(-std::expm1(-s));
  e->logHS = t;
  e->logHF = e->logf - e->logF;
  return std::isnan(t) ? 1 : 0;
}

double LogisticLogCdf(double t) { return t < 0 ? t - std::log1p(std::exp(t)) : -std::log1p(std::exp(-t)); }

int LogisticEnd(double t, End* e) {
  e->logF = LogisticLogCdf(t);
  e->logS = LogisticLogCdf(-t);
  e->logf = e->logF + e->logS;
  e->dlogf = -std::tanh(0.5 * t);
  e->logHS = e->logF;  // f = F S
  e->logHF = e->logS;
  return std::isnan(t) ? 1 : 0;
}

int NormalEnd(double t, End* e) {
  e->dlogf = -t;
  if (zlognrm(&e->logF, &e->logS, &e->logf, t) != 0) return 1;
  double lambda = 0, excess = 0;
  if (NormalHazard(t, &lambda, &excess) != 0) return 1;
  e->logHS = std::log(lambda);
  if (NormalHazard(-t, &lambda, &excess) != 0) return 1;
  e->logHF = std::log(lambda);
  return 0;
}

int GammaEnd(double q, double t, End* e) {
  e->dlogf = -GammaScore(q, t);
  GammaLogs g;
  if (GammaTerms(q, t, &g) != 0) return 1;
  e->logf = g.logf;
  e->logS = g.logS;
  e->logF = g.logF;
  e->logHS = g.logHS;
  e->logHF = g.logHF;
  return 0;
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
  // r_i from the hazards: on the survival side r1 = (f1/S1)/(S2/S1 - 1) and
  // r2 = (f2/S2)/(1 - S1/S2); on the cdf side likewise with F.
  double r1, r2;
  if (e2.logS < e1.logF) {
    const double delta = e1.logS - e2.logS;
    r1 = std::exp(e1.logHS) / std::expm1(-delta);
    r2 = std::exp(e2.logHS) / -std::expm1(delta);
  } else {
    const double eps = e2.logF - e1.logF;
    r1 = std::exp(e1.logHF) / -std::expm1(eps);
    r2 = std::exp(e2.logHF) / std::expm1(-eps);
  }
  const double a1 = Times(r1, e1.dlogf), a2 = Times(r2, e2.dlogf);
  out[kAftD1] = r2 - r1;
  out[kAftD2] = -(a1 - a2) + (r1 - r2) * (r1 - r2);
  out[kAftD1b] = -(r1 + r2);
  out[kAftD12] = -(a1 + a2) + (r1 - r2) * (r1 + r2);
  out[kAftD2b] = -(a1 - a2) + (r1 + r2) * (r1 + r2);
  return AllFinite(out, 5) ? 0 : 1;
}

void ClearInterval(double* out) { out[kAftD1b] = out[kAftD12] = out[kAftD2b] = 0.0; }

bool KnownCode(int code) { return code <= kCensorEvent && code >= kCensorInterval; }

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

namespace {

int GammaTerms(double q, double z, GammaLogs* g) {
  if (std::isnan(q) || std::isnan(z)) return 1;
  if (NearZeroShape(q, z)) return NearZeroTerms(q, z, g);
  // q > 0: u = k e^{q z} ~ Gamma(k, 1) with k = 1/q^2, S(z) = Q(k, u), F(z) = P(k, u);
  // q < 0 exchanges the two. The density of W is |q| e^L, L = log(u^k e^-u / Gamma(k)).
  const double v = q * z;
  if (v > kHalfExpLimit) return 1;
  const double k = 1.0 / (q * q);
  const double logK = std::log(k);
  double L;
  if (k >= 15.0)
    L = -k * ExpM1MinusV(v) + 0.5 * logK - kLogSqrt2Pi - zlgbern(k);
  else
    L = k * (logK + v) - k * std::exp(v) - zlgamma(k);
  const double logAbsQ = std::log(std::fabs(q));
  IncGammaLogs r;
  if (LogIncompleteGamma(k, k * std::exp(v), L, &r) != 0) return 1;
  g->logf = L + logAbsQ;
  g->logS = q > 0 ? r.logQ : r.logP;
  g->logF = q > 0 ? r.logP : r.logQ;
  g->logHS = logAbsQ + (q > 0 ? r.ratioQ : r.ratioP);
  g->logHF = logAbsQ + (q > 0 ? r.ratioP : r.ratioQ);
  // score = expm1(v)/q = q (u - k): h_S - score = |q| X and h_F + score = |q| X' with X, X'
  // the excesses of the tails that S and F are.
  g->excessS = std::fabs(q) * (q > 0 ? r.excessQ : r.excessP);
  g->excessF = std::fabs(q) * (q > 0 ? r.excessP : r.excessQ);
  return 0;
}

int NearZeroTerms(double q, double z, GammaLogs* g) {
  const double v = q * z;
  const double w = z * std::sqrt(TwiceExpM1MinusVOverV2(v));
  double c = 0;
  if (q != 0.0) {
    const double eta = q * w;
    double c0, c1, c2;
    if (std::fabs(eta) <= 1.0) {
      c0 = Horner(kTemmeC0, 35, eta);
      c1 = Horner(kTemmeC1, 33, eta);
      c2 = Horner(kTemmeC2, 31, eta);
    } else {
      const double mu = std::expm1(v), im = 1.0 / mu, ie = 1.0 / eta;
      const double ie2 = ie * ie, im2 = im * im;
      c0 = im - ie;
      c1 = ie2 * ie - im2 * im - im2 - im / 12.0;
      c2 = -3.0 * ie2 * ie2 * ie + im * (3.0 * im2 * im2 + 5.0 * im2 * im + 25.0 / 12.0 * im2 + im / 12.0 + 1.0 / 288.0);
    }
    const double q2 = q * q;
    c = q * (c0 + q2 * (c1 + q2 * c2));
  }
  const double b = q == 0.0 ? 0.0 : zlgbern(1.0 / (q * q));
  const double logPhiW = -0.5 * w * w - kLogSqrt2Pi;
  // log M for the tail Phi~(t)/phi(t) + corr: the hazard form where the tail is the small one,
  // the log form (M large, Phi~ near 1) where it is not.
  auto logM = [](double t, double corr, double* out) {
    if (t >= 0) {
      double lambda = 0, excess = 0;
      if (NormalHazard(t, &lambda, &excess) != 0) return 1;
      const double m = 1.0 / lambda + corr;
      if (!(m > 0)) return 1;
      *out = std::log(m);
      return 0;
    }
    double lc = 0, ls = 0, lf = 0;
    if (zlognrm(&lc, &ls, &lf, t) != 0) return 1;
    const double logMills = ls - lf;
    const double r = corr * std::exp(-logMills);
    if (!(r > -1)) return 1;
    *out = logMills + std::log1p(r);
    return 0;
  };
  double logMS = 0, logMF = 0;
  if (logM(w, c, &logMS) != 0 || logM(-w, -c, &logMF) != 0) return 1;
  g->logf = logPhiW - b;
  g->logS = logPhiW + logMS;
  g->logF = logPhiW + logMF;
  // The larger tail from the smaller one, without the cancellation of log phi + log M.
  if (w > 0)
    g->logF = std::log(-std::expm1(g->logS));
  else
    g->logS = std::log(-std::expm1(g->logF));
  g->logHS = -b - logMS;
  g->logHF = -b - logMF;
  const double score = GammaScore(q, z);
  g->excessS = std::exp(g->logHS) - score;
  g->excessF = std::exp(g->logHF) + score;
  return std::isfinite(g->logS) && std::isfinite(g->logF) ? 0 : 1;
}

}  // namespace

int dergam(double q, double z, double* logDensity, double* logSurvival, double* logCdf) {
  GammaLogs g;
  if (GammaTerms(q, z, &g) != 0) return 1;
  *logDensity = g.logf;
  *logSurvival = g.logS;
  *logCdf = g.logF;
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
  if (v > kHalfExpLimit) return 1;
  const double score = GammaScore(q, x);  // -d log f / dz
  if (code == kCensorEvent) {
    out[kAftD1] = score;
    out[kAftD2] = std::exp(v);
    return 0;
  }
  GammaLogs g;
  if (GammaTerms(q, x, &g) != 0) return 1;
  const double delta = code == kCensorRight ? g.logHS : g.logHF;
  if (!(delta <= kHalfExpLimit)) return 1;
  const double h = std::exp(delta);
  // right: d2 = h (h - score); left: d2 = h (h + score), the differences taken from the
  // incomplete gamma's own terms.
  if (code == kCensorRight) {
    out[kAftD1] = h;
    out[kAftD2] = h * g.excessS;
  } else {
    out[kAftD1] = -h;
    out[kAftD2] = h * g.excessF;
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
