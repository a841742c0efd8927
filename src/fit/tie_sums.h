// The sums over the d tied events of one event time that Efron's approximation needs, in a cost
// that does not depend on d: a direct loop for small ties, closed forms in log-gamma, digamma and
// trigamma differences above.
#pragma once

namespace kav::fit {

// With R = r0 + d0 the risk-set sum (r0 the rest of the risk set, d0 the d tied events),
// c_l = l/d and den_l = R - c_l d0 for l = 0 .. d-1:
//   logSum = sum log den_l      a0 = sum 1/den_l        a1 = sum c_l/den_l
//   u2 = sum 1/den_l^2          uv = sum c_l/den_l^2    v2 = sum c_l^2/den_l^2
// d is a replicate count (a whole number >= 1), r0 >= 0, d0 > 0.
struct EfronSums {
  double logSum = 0, a0 = 0, a1 = 0, u2 = 0, uv = 0, v2 = 0;
};

// Ties below this size are summed term by term (their results are those of the plain loop);
// from it on the closed forms are used. The closed forms keep a relative error of a few ulps
// for any d, where the loop's rounding grows with d: at 64 terms both are within 1e-15 of
// the exact sums (the grid of tests/fit/tie_sums_test.cpp measures both against long double).
inline constexpr double kEfronDirectLimit = 64;

// The sums by the rule above. O(min(d, kEfronDirectLimit)).
[[nodiscard]] EfronSums EfronTieSums(double r0, double d0, double d);

// The two ways separately (tests and measurement).
[[nodiscard]] EfronSums EfronTieSumsDirect(double r0, double d0, double d);
// With a = 1 + d r0/d0 the den_l are (d0/d) j for j = a, a+1, .., a+d-1, so with
// A = a + d - 1, H = sum 1/j = psi(a+d) - psi(a), T = sum 1/j^2 = psi'(a) - psi'(a+d):
//   logSum = d log(d0/d) + lgamma(a+d) - lgamma(a)
//   a0 = H d/d0,  a1 = (A H - d)/d0,  u2 = T (d/d0)^2,  uv = (A T - H) d/d0^2,
//   v2 = (A^2 T - 2 A H + d)/d0^2.
// When r0 = 0 (every subject at risk fails) a = 1 and nothing is singular. The differences of
// lgamma, psi and psi' come from their asymptotic series written as differences (log1p(d/a)
// and a^-n - b^-n), after the first terms below 16 are summed directly, so no difference of
// two large values is formed. a1, uv and v2 still lose relative accuracy as R/d0 grows (they
// are then differences of nearly equal sums), but their error stays of the size of rounding
// in d0 a1, d0^2 uv, d0^2 v2, which is the scale in which they enter the score and
// information (multiplied by sums over the tied events).
[[nodiscard]] EfronSums EfronTieSumsClosed(double r0, double d0, double d);

}  // namespace kav::fit
