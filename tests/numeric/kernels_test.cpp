// Tests of the statistical and vector kernels: accuracy against independent high-precision
// values (reference_values.h, from gen_reference.py), the pinned edge values, and brute-force
// oracles for the matrix, Gram-Schmidt and B-spline routines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/distributions.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"
#include "reference_values.h"

namespace kav {
namespace {

// An exact match returns 0 before dividing, so a want of 0 (or two equal infinities) gives no NaN;
// any other result against a want of 0 gives infinity and fails every bound.
double RelErr(double got, double want) {
  if (got == want) return 0.0;
  return std::fabs(got - want) / std::fabs(want);
}

// Pins the missing marker's exact bit pattern, and checks that detection accepts another NaN from
// std::nan("") while rejecting zero and a large finite negative value.
TEST(Missing, BitPatternAndDetection) {
  const double m = MissingValue();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(m), 0xFFFFFE0000000000ULL);
  EXPECT_TRUE(IsMissing(m));
  EXPECT_TRUE(IsMissing(std::nan("")));
  EXPECT_FALSE(IsMissing(0.0));
  EXPECT_FALSE(IsMissing(-1e308));
}

TEST(ErrorFunction, MatchesHighPrecisionValues) {
  for (const auto& r : reference::kErf) {
    SCOPED_TRACE(r.x);
    EXPECT_LE(RelErr(zferf(r.x), r.erf), 1e-15);
    // Below 1e-300 the reference tail nears the subnormal range, where relative error means
    // little, so only an upper bound is checked there.
    if (r.erfc > 1e-300) {
      EXPECT_LE(RelErr(zferfc(r.x), r.erfc), 1e-15);
    } else {
      EXPECT_LE(zferfc(r.x), 1e-300);
    }
  }
}

TEST(NormalCdf, MatchesHighPrecisionValues) {
  for (const auto& r : reference::kNorm) {
    SCOPED_TRACE(r.x);
    EXPECT_LE(RelErr(zprbnrm(r.x), r.cdf), 1e-15);
  }
  // At the median the result must be exactly 0.5, not merely within the relative bound.
  EXPECT_EQ(zprbnrm(0.0), 0.5);
}

TEST(NormalCdf, LogsAgreeWithCdfAndStayFiniteInTails) {
  for (const auto& r : reference::kNorm) {
    SCOPED_TRACE(r.x);
    double lc = 0, ls = 0, lf = 0;
    ASSERT_EQ(zlognrm(&lc, &ls, &lf, r.x), 0);
    // The bound is scaled by max(1, |log cdf|), so it is absolute (1e-15) near the centre and
    // relative deep in the left tail, where log Phi is large and negative.
    EXPECT_NEAR(lc, std::log(r.cdf), 1e-15 * std::max(1.0, std::fabs(std::log(r.cdf))));
    // The log density is compared with the closed form -x^2/2 - log sqrt(2 pi); 0.9189385332046728
    // is log sqrt(2 pi).
    EXPECT_NEAR(lf, -0.5 * r.x * r.x - 0.9189385332046728, 1e-13);
  }
  double lc = 0, ls = 0, lf = 0;
  ASSERT_EQ(zlognrm(&lc, &ls, &lf, 60.0), 0);  // 1 - Phi(60) underflows; its log does not
  EXPECT_NEAR(ls, -1805.0135606805671, 1e-12);  // mpmath: log Phi(-60)
  // log Phi(60) is minus a tail probability near e^-1805, so it must come out as zero or smaller
  // than 1e-300 in magnitude.
  EXPECT_LT(std::fabs(lc), 1e-300);
  double mills = 0;
  ASSERT_EQ(zmillsr(&mills, 5.0), 0);
  EXPECT_NEAR(mills, 0.19280810471531576, 2e-16);  // mpmath
  ASSERT_EQ(zmillsr(&mills, 1.0), 0);
  // The Mills ratio at 1 is checked against its definition (1 - Phi(x)) / phi(x), with phi(1)
  // written as exp(-1/2 - log sqrt(2 pi)).
  EXPECT_NEAR(mills, (1.0 - zprbnrm(1.0)) / std::exp(-0.5 - 0.9189385332046728), 1e-15);
}

TEST(Probit, MatchesHighPrecisionValuesAndInvertsTheCdf) {
  for (const auto& r : reference::kProbit) {
    SCOPED_TRACE(r.p);
    const double z = zprobit(r.p);
    // Near z = 0 a relative bound would demand more than the last bit of a tiny number, so an
    // absolute 1e-17 is used for |z| below 0.01.
    if (std::fabs(r.z) >= 0.01)
      EXPECT_LE(RelErr(z, r.z), 1e-15);
    else
      EXPECT_NEAR(z, r.z, 1e-17);
  }
  // Round trip zprobit(Phi(x)) = x on the lower half, where p = Phi(x) keeps x's information
  // (above the median 1 - p is rounded to the spacing of doubles near 1).
  for (double x = -37.0; x <= -0.01; x += 0.37) {
    SCOPED_TRACE(x);
    // The loop condition x <= -0.01 keeps accumulated rounding from landing the grid on or past
    // zero, so x is never 0 and the relative error stays defined.
    EXPECT_LE(RelErr(zprobit(zprbnrm(x)), x), 1e-15);
  }
}

TEST(Probit, PinnedValues) {
  EXPECT_EQ(zprobit(0.5), 0.0);
  EXPECT_NEAR(zprobit(0.1), -1.2815515655446006, 3e-16);
  EXPECT_NEAR(zprobit(1e-15), -7.941345326171, 1e-12);
  // At 0 and 1 the results are finite and pinned exactly; they are not symmetric: zprobit(1.0)
  // equals, within 1e-12, minus zprobit(1e-15), while zprobit(0.0) is far lower.
  EXPECT_EQ(zprobit(0.0), -37.64030867301702);
  EXPECT_EQ(zprobit(1.0), 7.941345326170997);
  // Probabilities outside [0, 1] give the missing value rather than a number.
  EXPECT_TRUE(IsMissing(zprobit(-0.1)));
  EXPECT_TRUE(IsMissing(zprobit(1.5)));
}

TEST(ChiSquare, TailMatchesHighPrecisionValues) {
  for (const auto& r : reference::kChiSquare) {
    SCOPED_TRACE(testing::Message() << "df " << r.df << " x " << r.x);
    EXPECT_LE(RelErr(zpgx2(r.df, r.x), r.q), 1e-13);
  }
}

TEST(ChiSquare, PinnedValuesAndFailures) {
  // The tail at this double is 0.0500000000000000574 (mpmath); 0.05 to double precision.
  EXPECT_NEAR(zpgx2(1, 3.841458820694124), 0.05, 1e-16);
  // A negative x or a negative degrees-of-freedom argument yields the missing value.
  EXPECT_TRUE(IsMissing(zpgx2(1, -1.0)));
  EXPECT_TRUE(IsMissing(zpgx2(-1, 1.0)));
  double P = 0, Q = 0, d = 0;
  // The fourth argument is x and the fifth the shape a, as in the large-shape test; negative x
  // gives status 1 with both P and Q set to -2.0.
  EXPECT_EQ(zigamma(&P, &Q, &d, -1.0, 2.0), 1);
  EXPECT_EQ(P, -2.0);
  EXPECT_EQ(Q, -2.0);
  // x = 0 gives P = 0, Q = 1; shape a = 0 at x = 3 gives P = 1, Q = 0.
  ASSERT_EQ(zigamma(&P, &Q, &d, 0.0, 2.0), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  ASSERT_EQ(zigamma(&P, &Q, &d, 3.0, 0.0), 0);
  EXPECT_EQ(P, 1.0);
  EXPECT_EQ(Q, 0.0);
  // Density: x^(a-1) e^-x / Gamma(a) at a = 3, x = 2.
  ASSERT_EQ(zigamma(&P, &Q, &d, 2.0, 3.0), 0);
  // Worked: 2^2 e^-2 / Gamma(3) = 4 e^-2 / 2 = 2 e^-2.
  EXPECT_NEAR(d, 2.0 * std::exp(-2.0), 1e-15);
}

TEST(IncompleteGamma, VeryLargeShape) {
  for (const auto& r : reference::kGammaLarge) {
    SCOPED_TRACE(testing::Message() << "a " << r.a << " x " << r.x);
    double P = 0, Q = 0, d = 0;
    ASSERT_EQ(zigamma(&P, &Q, &d, r.x, r.a), 0);
    // The tolerance 1e-14 * max(1e-3, p) is relative for probabilities above 1e-3 and an absolute
    // 1e-17 below it.
    EXPECT_NEAR(P, r.p, 1e-14 * std::max(1e-3, r.p));
    EXPECT_NEAR(Q, r.q, 1e-14 * std::max(1e-3, r.q));
  }
}

TEST(LogGamma, MatchesHighPrecisionValues) {
  for (const auto& r : reference::kLgamma) {
    SCOPED_TRACE(r.x);
    EXPECT_LE(RelErr(zlgamma(r.x), r.lgamma), 1e-15);
  }
}

TEST(LogGamma, PinnedValues) {
  EXPECT_NEAR(zlgamma(0.5), 0.5723649429247001, 1e-16);
  // log Gamma at 1 and 2 must be exactly zero, with no rounding residue.
  EXPECT_EQ(zlgamma(1.0), 0.0);
  EXPECT_EQ(zlgamma(2.0), 0.0);
  EXPECT_NEAR(zlgamma(20.0), 39.339884187199495, 4e-15 * 39.34);
  // Non-positive arguments return -99.0 instead of NaN or infinity.
  EXPECT_EQ(zlgamma(0.0), -99.0);
  EXPECT_EQ(zlgamma(-3.0), -99.0);
  // Stirling correction against log Gamma itself at x = 10.
  EXPECT_NEAR(zlgbern(10.0), std::lgamma(10.0) - (9.5 * std::log(10.0) - 10.0 + 0.9189385332046728),
              1e-14);
}

TEST(SmallFunctions, AccurateNearZero) {
  // Points cover both signs, magnitudes from 1e-12 up to 2.0, and values either side of 0.03125,
  // all against the standard library's log1p and expm1.
  for (double x : {-0.5, -0.03125, -1e-3, -1e-9, 1e-12, 1e-5, 0.01, 0.03, 0.0313, 2.0}) {
    SCOPED_TRACE(x);
    EXPECT_LE(RelErr(zln1px(x), std::log1p(x)), 4e-15);
    EXPECT_LE(RelErr(zexpm1(x), std::expm1(x)), 4e-15);
  }
  // Powers of two must give exact integer logs.
  EXPECT_EQ(log2(1024.0), 10.0);
  EXPECT_EQ(log2(0.125), -3.0);
  EXPECT_NEAR(log2(10.0), 3.321928094887362, 1e-15);
}

TEST(Power, StatusCodesAndValues) {
  struct Case {
    double base, exponent, value;
    int status;
  };
  // Statuses read from the table: 2 for a negative base with a non-integer or huge exponent, 3 for
  // zero to a negative power, 1 for overflow (10^400, 2^(2^600)), 0 with an underflowed 0 for
  // 10^-400 and 0.5^(2^600); 3^40 exceeds 2^53, so its literal rounds yet stays within 4e-16.
  const Case cases[] = {
      {-8, 1.0 / 3.0, 0, 2}, {0, -1, 0, 3},   {-2, 3, -8, 0},        {10, 400, 0, 1},
      {0, 2, 0, 0},          {5, 1, 5, 0},    {5, 0, 1, 0},          {-1, 7, -1, 0},
      {-1, 1e300, 0, 2},     {2, -3, 0.125, 0}, {0.5, 0x1p600, 0, 0}, {2, 0x1p600, 0, 1},
      {10, -400, 0, 0},      {2, 0.5, std::sqrt(2.0), 0}, {-3, 4, 81, 0}, {3, 40, 12157665459056928801.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " ^ " << c.exponent);
    int status = -1;
    const double v = zpower(&status, c.base, c.exponent);
    EXPECT_EQ(status, c.status);
    // Every nonzero status leaves the missing value in the result, so those rows' value field is
    // not checked.
    if (c.status != 0)
      EXPECT_TRUE(IsMissing(v));
    else
      EXPECT_LE(RelErr(v, c.value), 4e-16);
  }
}

TEST(Packed, IndexAndQuadraticForms) {
  // Worked: the packed position is i(i+1)/2 + j with i the larger index, so (5, 2) gives 15 + 2 =
  // 17 whichever order is passed.
  EXPECT_EQ(zisub(2, 5), 17);
  EXPECT_EQ(zisub(5, 2), 17);
  EXPECT_EQ(zisub(0, 0), 0);
  // 100000 * 100001 / 2 + 3 = 5000050003 exceeds 32 bits, so the index must be computed in 64-bit
  // arithmetic.
  EXPECT_EQ(zisub(100000, 3), 5000050003LL);

  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = 5, m = 3;
  std::vector<double> full(n * n), S(n * (n + 1) / 2), X(m * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) full[i * n + j] = full[j * n + i] = S[zisub(i, j)] = u(gen);
  for (auto& x : X) x = u(gen);
  auto brute = [&](int a, int b) {
    double s = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) s += X[a * n + i] * full[i * n + j] * X[b * n + j];
    return s;
  };
  double r = 0;
  // With one row and flag 0 the result is x'Sx; with flag 1 it is twice that, and no work array is
  // passed in the single-row case.
  zqform(S.data(), n, X.data(), 1, &r, nullptr, 0);
  EXPECT_NEAR(r, brute(0, 0), 1e-14);
  zqform(S.data(), n, X.data(), 1, &r, nullptr, 1);
  EXPECT_NEAR(r, 2 * brute(0, 0), 1e-14);
  std::vector<double> R(m * (m + 1) / 2), work(n);
  // With m rows, R receives the packed m-by-m matrix X S X', using an n-long work array.
  zqform(S.data(), n, X.data(), m, R.data(), work.data(), 0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b <= a; ++b) EXPECT_NEAR(R[zisub(a, b)], brute(a, b), 1e-14);
}

TEST(Packed, RankOneUpdate) {
  std::vector<double> S(6, 1.0);
  const double v[3] = {1, 0, 2};
  EXPECT_EQ(zscp(v, 3, S.data(), 0.5), 1);
  // S(i, j) += 0.5 v_i v_j on rows with v_i != 0.
  const double want[6] = {1.5, 1, 1, 2, 1, 3};
  // Worked: v = (1, 0, 2) with scale 0.5 adds 0.5 to (0,0), 1 to (2,0) and 2 to (2,2), turning
  // packed entries 0, 3, 5 into 1.5, 2, 3; a return of 1 marks the update applied.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(S[i], want[i]);
  const double bad[3] = {1, MissingValue(), 2};
  // A missing entry in v, a zero scale or a missing scale each return 0 and leave S untouched, as
  // the loop below confirms.
  EXPECT_EQ(zscp(bad, 3, S.data(), 1.0), 0);
  EXPECT_EQ(zscp(v, 3, S.data(), 0.0), 0);
  EXPECT_EQ(zscp(v, 3, S.data(), MissingValue()), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(S[i], want[i]);
}

TEST(Packed, IncrementalCholeskyReproducesMatrix) {
  // Build a positive definite matrix, factor it row by row, and check L L' = A.
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = 6;
  std::vector<double> B(n * n), A(n * n);
  for (auto& b : B) b = u(gen);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      // Adding 0.5 to the diagonal of B B' keeps A positive definite with margin.
      double s = i == j ? 0.5 : 0.0;
      for (int k = 0; k < n; ++k) s += B[i * n + k] * B[j * n + k];
      A[i * n + j] = s;
    }
  std::vector<double> L(n * (n + 1) / 2);
  // Each pass copies one new row into L and calls zchol with that row's index, so row r is
  // factored using rows 0 to r-1 already done.
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c <= r; ++c) L[zisub(r, c)] = A[r * n + c];
    zchol(L.data(), r, 1e-12);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k <= j; ++k) s += L[zisub(i, k)] * L[zisub(j, k)];
      EXPECT_NEAR(s, A[i * n + j], 1e-13);
    }
  // A dependent row gives a zero pivot.
  std::vector<double> D = {4, 2, 1};  // [[4, 2], [2, 1]] is singular
  // Worked: pivot 0 is sqrt(4) = 2, the off-diagonal becomes 2 / 2 = 1, and row 1's pivot is
  // sqrt(1 - 1^2) = 0, stored exactly.
  zchol(D.data(), 0, 1e-12);
  zchol(D.data(), 1, 1e-12);
  EXPECT_EQ(D[2], 0.0);
}

TEST(GramSchmidt, OrthonormalColumnsAndDependence) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = 8, p = 4;
  std::vector<double> A(n * p), Q(n * p), R(p * (p + 1) / 2);
  for (auto& a : A) a = u(gen);
  EXPECT_EQ(zgsorth(n, p, A.data(), Q.data(), R.data()), 0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      for (int r = 0; r < n; ++r) s += Q[r * p + i] * Q[r * p + j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
  // Column 1 equal to column 0: one dependent column, zeroed.
  for (int r = 0; r < n; ++r) A[r * p + 1] = A[r * p + 0];
  // A repeated column makes the count 1 and leaves that column of Q all zero.
  EXPECT_EQ(zgsorth(n, p, A.data(), Q.data(), R.data()), 1);
  for (int r = 0; r < n; ++r) EXPECT_EQ(Q[r * p + 1], 0.0);
}

// Cox-de Boor by its recursive definition, B_{i,k}(x) on knots t.
double BSpline(const std::vector<double>& t, int i, int k, double x) {
  // Intervals are half-open, so x equal to the last knot lies in none; the grid below stops short
  // of 4.
  if (k == 0) return (t[i] <= x && x < t[i + 1]) ? 1.0 : 0.0;
  double s = 0;
  // Repeated knots give zero-width spans whose term is skipped, taking 0/0 as 0.
  if (t[i + k] > t[i]) s += (x - t[i]) / (t[i + k] - t[i]) * BSpline(t, i, k - 1, x);
  if (t[i + k + 1] > t[i + 1])
    s += (t[i + k + 1] - x) / (t[i + k + 1] - t[i + 1]) * BSpline(t, i + 1, k - 1, x);
  return s;
}

TEST(BSplineBasis, MatchesRecursiveDefinition) {
  const std::vector<double> t = {0, 0, 0, 0, 1, 2.5, 3, 4, 4, 4, 4};  // cubic, clamped
  const int k = 3, nk = static_cast<int>(t.size());
  double basis[4], right[3], left[3];
  // pos starts at k + 1 and is updated in place, so it is carried from one x to the next.
  int pos = k + 1;
  for (double x = 0.0; x < 4.0; x += 0.173) {
    SCOPED_TRACE(x);
    EXPECT_EQ(zmaopb(k, nk, &pos, t.data(), basis, right, x, left), 0);
    // basis[r] is B_{pos - 1 - k + r}.
    double sum = 0;
    for (int r = 0; r <= k; ++r) {
      EXPECT_NEAR(basis[r], BSpline(t, pos - 1 - k + r, k, x), 1e-14);
      sum += basis[r];
    }
    // Clamped cubic basis functions must sum to 1 at every interior x.
    EXPECT_NEAR(sum, 1.0, 1e-14);
  }
  pos = k + 1;
  // Right of the last knot the status is 1 and pos becomes nk - k = 11 - 3 = 8; left of the first
  // knot it is -1.
  EXPECT_EQ(zmaopb(k, nk, &pos, t.data(), basis, right, 5.0, left), 1);
  EXPECT_EQ(pos, nk - k);
  pos = k + 1;
  EXPECT_EQ(zmaopb(k, nk, &pos, t.data(), basis, right, -1.0, left), -1);
}

TEST(Vectors, Primitives) {
  const double x[4] = {1, -2, 3, -4}, y[4] = {2, 2, 2, 2};
  // Worked: 2 - 4 + 6 - 8 = -4.
  EXPECT_EQ(hzinner(x, y, 4), -4.0);
  double out[4];
  // The result is y + 0.5 x here, so out[3] = 2 + 0.5 * (-4) = 0.
  hzvaxpy(out, y, x, 4, 0.5);
  EXPECT_EQ(out[3], 0.0);
  zvscl11(x, out, 4, -2.0);
  EXPECT_EQ(out[1], 4.0);
  // Scaling with input and output the same array must work in place.
  zvscl11(out, out, 4, 0.5);
  EXPECT_EQ(out[1], 2.0);
  EXPECT_EQ(zvamx(x, 4), 4.0);
  // Two elements at stride 2 are x[0] and x[2], whose largest magnitude is 3.
  EXPECT_EQ(zvamxj(x, 2, 2), 3.0);
  EXPECT_NEAR(zvenorm(4, 1, x), std::sqrt(30.0), 1e-15);
  // Stride 2 picks 1 and 3, giving sqrt(10).
  EXPECT_NEAR(zvenorm(2, 2, x), std::sqrt(10.0), 1e-15);
  const double big[2] = {3e200, 4e200};
  // Squaring 3e200 or 4e200 directly would overflow, so a result of 5e200 shows the norm avoids
  // forming the squares unscaled.
  EXPECT_NEAR(zvenorm(2, 1, big), 5e200, 1e186);
  const double zero[2] = {0, 0};
  EXPECT_EQ(zvenorm(2, 1, zero), 0.0);
}

TEST(MatrixProduct, BlasAndLoopsAgree) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-1, 1);
  struct Dims {
    int m, n, k;
    bool blas;
  };
  for (const Dims d : {Dims{10, 10, 10, true}, Dims{9, 30, 30, false}, Dims{30, 9, 30, false},
                       Dims{30, 30, 9, false}, Dims{37, 23, 11, true}, Dims{1, 1, 1, false}}) {
    SCOPED_TRACE(testing::Message() << d.m << "x" << d.n << "x" << d.k);
    // P starts at 99 so any entry left unwritten fails the comparison.
    std::vector<double> A(d.m * d.n), B(d.n * d.k), P(d.m * d.k, 99.0);
    for (auto& a : A) a = u(gen);
    for (auto& b : B) b = u(gen);
    const auto before = hzmmultBlasCalls();
    hzmmult(P.data(), A.data(), B.data(), d.m, d.n, d.k);
    // Only the 10x10x10 and 37x23x11 shapes raise the BLAS call counter; shapes with a dimension
    // of 9 or 1 use the loops.
    EXPECT_EQ(hzmmultBlasCalls() - before, d.blas ? 1 : 0);
    for (int i = 0; i < d.m; ++i)
      for (int c = 0; c < d.k; ++c) {
        double s = 0;
        for (int j = 0; j < d.n; ++j) s += A[i * d.n + j] * B[j * d.k + c];
        EXPECT_NEAR(P[i * d.k + c], s, 1e-13);
      }
  }
  double P = 7.0;
  const double one = 1.0;
  // With m = 0 nothing is written, so P keeps 7.
  hzmmult(&P, &one, &one, 0, 1, 1);
  EXPECT_EQ(P, 7.0);
}

// The sort wrapper hands the block's file and keys to the host sort and returns its status.
host::UtilFile* g_sortIn = nullptr;
const host::SortKey* g_sortKeys = nullptr;
int g_sortKeyCount = 0;
// Records its arguments for the test, hands back a fixed pointer as output and returns 7 when
// given no keys, so status passing can be told apart from success.
int FakeSort(host::UtilFile* in, host::UtilFile** out, const host::SortKey* keys, int nkeys) {
  g_sortIn = in;
  g_sortKeys = keys;
  g_sortKeyCount = nkeys;
  *out = reinterpret_cast<host::UtilFile*>(0x1000);
  return nkeys == 0 ? 7 : 0;
}

TEST(Sort, WrapperPassesBlockToHostSort) {
  host::HostOps ops{};
  ops.utilSort = FakeSort;
  host::Install(&ops);
  const host::SortKey keys[3] = {{0, 8, 1, 1}, {8, 8, 1, 2}, {24, 8, 1, 1}};
  SortBlock block;
  block.input = reinterpret_cast<host::UtilFile*>(0x2000);
  block.keys = keys;
  block.keyCount = 3;
  EXPECT_EQ(zsort(&block), 0);
  EXPECT_EQ(g_sortIn, block.input);
  EXPECT_EQ(g_sortKeys, keys);
  EXPECT_EQ(g_sortKeyCount, 3);
  EXPECT_EQ(block.output, reinterpret_cast<host::UtilFile*>(0x1000));
  block.keyCount = 0;
  EXPECT_EQ(zsort(&block), 7);  // the host's status, unchanged
  host::Install(nullptr);
}

}  // namespace
}  // namespace kav
