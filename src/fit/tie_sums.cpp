// Efron's sums over a tie: the term-by-term loop and the closed forms through differences of
// log-gamma, digamma and trigamma taken from their asymptotic series.
#include "fit/tie_sums.h"

#include <cmath>

#include "numeric/distributions.h"

namespace kav::fit {

namespace {

// The asymptotic series below hold to rounding from this argument on.
constexpr double kSeriesFrom = 16;

// B_2n / (2n) and B_2n for n = 1 .. 7 (Bernoulli numbers 1/6, -1/30, 1/42, -1/30, 5/66,
// -691/2730, 7/6).
constexpr double kPsiCoef[7] = {1.0 / 12, -1.0 / 120, 1.0 / 252, -1.0 / 240, 1.0 / 132, -691.0 / 32760, 1.0 / 12};
constexpr double kBernoulli[7] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6};

// Sums over j = a, a+1, .., a+m-1 of log j, 1/j and 1/j^2.
struct RunSums {
  double logs = 0, inv = 0, inv2 = 0;
};

// For a >= kSeriesFrom, b = a + m, with
//   psi(x)  ~ log x - 1/(2x) - sum B_2n / (2n x^2n)
//   psi'(x) ~ 1/x + 1/(2x^2) + sum B_2n / x^(2n+1)
//   lgamma(x) ~ (x - 1/2) log x - x + log sqrt(2 pi) + zlgbern(x)
// written as differences: psi(b) - psi(a) = log1p(m/a) + m/(2ab) + sum B_2n/(2n) (a^-2n - b^-2n),
// psi'(a) - psi'(b) = m/(ab) + m(a+b)/(2 a^2 b^2) + sum B_2n (a^-(2n+1) - b^-(2n+1)),
// lgamma(b) - lgamma(a) = m log b - m + (a - 1/2) log1p(m/a) + zlgbern(b) - zlgbern(a).
RunSums AsymptoticRun(double a, double m) {
  const double b = a + m;
  const double l1p = std::log1p(m / a);
  RunSums s;
  s.logs = m * std::log(b) - m + (a - 0.5) * l1p + (zlgbern(b) - zlgbern(a));
  const double ia = 1 / a, ib = 1 / b, ia2 = ia * ia, ib2 = ib * ib;
  double psi = 0, tri = 0;
  double pa = ia2, pb = ib2;  // a^-2n, b^-2n
  for (int n = 0; n < 7; ++n) {
    psi += kPsiCoef[n] * (pa - pb);
    tri += kBernoulli[n] * (pa * ia - pb * ib);
    pa *= ia2;
    pb *= ib2;
  }
  s.inv = l1p + m * ia * ib / 2 + psi;
  s.inv2 = m * ia * ib + m * (a + b) * ia2 * ib2 / 2 + tri;
  return s;
}

RunSums Run(double a, double m) {
  RunSums s;
  // The first terms below the series' range, one by one (positive terms: no cancellation).
  while (a < kSeriesFrom && m > 0) {
    s.logs += std::log(a);
    s.inv += 1 / a;
    s.inv2 += 1 / (a * a);
    a += 1;
    m -= 1;
  }
  if (m > 0) {
    const RunSums t = AsymptoticRun(a, m);
    s.logs += t.logs;
    s.inv += t.inv;
    s.inv2 += t.inv2;
  }
  return s;
}

}  // namespace

EfronSums EfronTieSumsDirect(double r0, double d0, double d) {
  EfronSums s;
  const auto n = static_cast<long long>(d);
  for (long long l = 0; l < n; ++l) {
    const double c = static_cast<double>(l) / d;
    const double den = r0 + (1.0 - c) * d0;
    s.logSum += std::log(den);
    const double inv = 1.0 / den;
    s.a0 += inv;
    s.a1 += c * inv;
    s.u2 += inv * inv;
    s.uv += c * inv * inv;
    s.v2 += c * c * inv * inv;
  }
  return s;
}

EfronSums EfronTieSumsClosed(double r0, double d0, double d) {
  EfronSums s;
  const double a = 1 + d * (r0 / d0);
  if (!(a <= 1e18 * d)) {
    // The tie is negligible against the rest of the risk set (d0/r0 below 1e-18; the
    // corrections are of relative size d0/r0):
    // every den_l is R, and the c_l sum to (d-1)/2, their squares to (d-1)(2d-1)/(6d).
    const double R = r0 + d0;
    const double c1 = (d - 1) / 2, c2 = (d - 1) * (2 * d - 1) / (6 * d);
    s.logSum = d * std::log(R);
    s.a0 = d / R;
    s.a1 = c1 / R;
    s.u2 = d / (R * R);
    s.uv = c1 / (R * R);
    s.v2 = c2 / (R * R);
    return s;
  }
  const double delta = d0 / d;  // den_l = delta j
  const double A = a + d - 1;
  const RunSums run = Run(a, d);
  const double H = run.inv, T = run.inv2;
  s.logSum = d * std::log(delta) + run.logs;
  s.a0 = H / delta;
  s.a1 = (A * H - d) / d0;
  s.u2 = T / (delta * delta);
  s.uv = (A * T - H) / (d0 * delta);
  s.v2 = (A * A * T - 2 * A * H + d) / (d0 * d0);
  return s;
}

EfronSums EfronTieSums(double r0, double d0, double d) {
  return d < kEfronDirectLimit ? EfronTieSumsDirect(r0, d0, d) : EfronTieSumsClosed(r0, d0, d);
}

}  // namespace kav::fit
