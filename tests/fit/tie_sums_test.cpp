// Efron's tie sums: the closed forms against the term-by-term sums in long double over a grid
// of risk-set sums, tie sums and tie sizes, and the small ties left to the plain loop.
#include "fit/tie_sums.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kav::fit {
namespace {

struct LongSums {
  long double logSum = 0, a0 = 0, a1 = 0, u2 = 0, uv = 0, v2 = 0;
};

LongSums Reference(double r0, double d0, double d) {
  LongSums s;
  const long double R = static_cast<long double>(r0) + d0;
  for (long long l = 0; l < static_cast<long long>(d); ++l) {
    const long double c = static_cast<long double>(l) / d;
    const long double inv = 1.0L / (R - c * d0);
    s.logSum -= std::log(inv);
    s.a0 += inv;
    s.a1 += c * inv;
    s.u2 += inv * inv;
    s.uv += c * inv * inv;
    s.v2 += c * c * inv * inv;
  }
  return s;
}

// The error of each sum on the scale in which it enters the score and the information: a1 is
// multiplied by the tie's sum d0 x and compared with R a0 x, uv and v2 likewise.
double ScaledError(const EfronSums& got, const LongSums& want, double r0, double d0, double d) {
  const long double R = static_cast<long double>(r0) + d0;
  auto rel = [](long double diff, long double scale) { return static_cast<double>(std::fabs(diff) / scale); };
  double e = rel(got.logSum - want.logSum, std::fabs(want.logSum) + d);
  e = std::max(e, rel(got.a0 - want.a0, want.a0));
  e = std::max(e, rel((got.a1 - want.a1) * d0, want.a0 * R));
  e = std::max(e, rel(got.u2 - want.u2, want.u2));
  e = std::max(e, rel((got.uv - want.uv) * d0, want.u2 * R));
  e = std::max(e, rel((got.v2 - want.v2) * d0 * d0, want.u2 * R * R));
  return e;
}

TEST(EfronTieSums, ClosedFormsMatchTheSumsOverAGrid) {
  // r0/d0 = 0 is the tie that empties the risk set (every den_l down to d0/d).
  for (double d : {2.0, 3.0, 7.0, 16.0, 63.0, 64.0, 65.0, 200.0, 1000.0, 20000.0}) {
    for (double ratio : {0.0, 1e-6, 0.01, 0.5, 1.0, 3.0, 100.0, 1e5, 1e9}) {
      for (double d0 : {1e-30, 0.7 * d, 1e12}) {
        const double r0 = ratio * d0;
        const LongSums want = Reference(r0, d0, d);
        const double err = ScaledError(EfronTieSumsClosed(r0, d0, d), want, r0, d0, d);
        EXPECT_LT(err, 4e-15) << "d " << d << " r0/d0 " << ratio << " d0 " << d0;
      }
    }
  }
}

TEST(EfronTieSums, SmallTiesKeepThePlainLoopAndLargeOnesTheClosedForms) {
  for (double d : {2.0, 10.0, kEfronDirectLimit - 1, kEfronDirectLimit, 500.0}) {
    const EfronSums got = EfronTieSums(3.5, 1.25, d);
    const EfronSums want = d < kEfronDirectLimit ? EfronTieSumsDirect(3.5, 1.25, d) : EfronTieSumsClosed(3.5, 1.25, d);
    EXPECT_EQ(got.logSum, want.logSum) << d;
    EXPECT_EQ(got.a1, want.a1) << d;
    EXPECT_EQ(got.v2, want.v2) << d;
  }
}

TEST(EfronTieSums, HugeTiesAgainstLogGamma) {
  // With every r equal to 1 and N others at risk: den_l = N + d - l, so
  // logSum = lgamma(N + d + 1) - lgamma(N + 1) and a0 is the harmonic difference.
  for (double d : {1e3, 1e6, 1e9, 1e12}) {
    for (double n : {0.0, 1.0, 0.5 * d, 40 * d}) {
      const EfronSums s = EfronTieSumsClosed(n, d, d);
      const double want = std::lgamma(n + d + 1) - std::lgamma(n + 1);
      EXPECT_NEAR(s.logSum, want, 1e-13 * want) << d << " " << n;
      // a0 = sum 1/(N + j), j = 1..d: log((N + d)/N) to O(1/N), for N > 0.
      if (n >= 100) {
        const double approx = std::log1p(d / n) - d / (2 * n * (n + d));
        EXPECT_NEAR(s.a0, approx, 1e-3 / (n + 1)) << d << " " << n;
      }
      EXPECT_TRUE(std::isfinite(s.v2) && s.v2 >= 0) << d << " " << n;
    }
  }
}

}  // namespace
}  // namespace kav::fit
