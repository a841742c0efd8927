// Tests of the AFT distributions: every derivative routine against numerical differentiation of
// its own negative log-likelihood for every censoring code over a grid of z reaching far into
// both tails, the pinned values, and two exact identities of the generalized gamma (q = 1 is the
// extreme value distribution; q = 0 is the normal).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/distributions.h"
#include "reference_values.h"

namespace kav {
namespace {

struct Dist {
  std::string name;
  AftDerivFn deriv;
  AftNllFn nll;
  double q;
  double lo, hi;             // z range of the grid
  std::vector<double> far;   // further points deep in the tails
};

std::vector<Dist> Distributions() {
  return {
      {"weibull", zprbwwb, zprblwb, 0, -60, 6, {-700, -300, 40, 300}},
      {"lognormal", zprbwnmLog, zprblnmLog, 0, -40, 40, {-1e4, -300, 300, 1e4}},
      {"loglogistic", zprbwlg, zprbllg, 0, -40, 40, {-1e4, -700, 700, 1e4}},
      {"gamma q=0", zprbwgm, zprblgm, 0, -30, 30, {-300, 300}},
      {"gamma q=0.01", zprbwgm, zprblgm, 0.01, -30, 30, {-100, 100}},
      {"gamma q=-0.012", zprbwgm, zprblgm, -0.012, -30, 30, {-100, 100}},
      {"gamma q=0.3", zprbwgm, zprblgm, 0.3, -30, 30, {-1000, 100}},
      {"gamma q=-0.5", zprbwgm, zprblgm, -0.5, -30, 30, {-100, 1000}},
      {"gamma q=1.2", zprbwgm, zprblgm, 1.2, -30, 12, {-500, 200}},
      {"gamma q=-2", zprbwgm, zprblgm, -2, -8, 30, {-100, 500}},
  };
}

// Central difference with one Richardson step: error O(h^4) plus rounding.
template <typename F>
double Derivative(F f, double x) {
  const double h = 1e-3 * std::min(std::max(1.0, std::fabs(x)), 10.0);
  auto central = [&](double s) { return (f(x + s) - f(x - s)) / (2 * s); };
  return (4 * central(h / 2) - central(h)) / 3;
}

void ExpectClose(double analytic, double numeric, const std::string& what) {
  EXPECT_NEAR(analytic, numeric, 2e-6 * (1.0 + std::fabs(analytic))) << what;
}

TEST(AftDerivatives, MatchNumericalDifferentiationForPointCodes) {
  for (const Dist& d : Distributions()) {
    const double parms[1] = {d.q};
    for (int code : {0, -1, -2}) {
      int finite = 0, points = 0;
      std::vector<double> grid = d.far;
      for (double z = d.lo; z <= d.hi; z += 0.37) grid.push_back(z);
      for (double z : grid) {
        ++points;
        const std::string where = d.name + " code " + std::to_string(code) + " z " + std::to_string(z);
        double out[kAftDerivCount];
        std::fill(out, out + kAftDerivCount, 7.0);
        const int st = d.deriv(code, &z, parms, out);
        ASSERT_EQ(st, 0) << where;
        ++finite;
        EXPECT_EQ(out[kAftD1b], 0.0) << where;
        auto nll = [&](double t) {
          double v = 0;
          EXPECT_EQ(d.nll(code, &t, parms, &v), 0) << where << " nll at " << t;
          return v;
        };
        auto d1 = [&](double t) {
          double o[kAftDerivCount];
          EXPECT_EQ(d.deriv(code, &t, parms, o), 0) << where;
          return o[kAftD1];
        };
        ExpectClose(out[kAftD1], Derivative(nll, z), where + " d1");
        ExpectClose(out[kAftD2], Derivative(d1, z), where + " d2");
      }
      EXPECT_EQ(finite, points);
    }
  }
}

TEST(AftDerivatives, MatchNumericalDifferentiationForIntervals) {
  for (const Dist& d : Distributions()) {
    const double parms[1] = {d.q};
    // The lognormal has its own series for narrow intervals; the other families difference two
    // tail probabilities, which loses about 1e-16 / w relative accuracy.
    std::vector<double> widths = {0.01, 0.5, 2.0};
    if (d.name == "lognormal") widths.push_back(2e-6);
    for (double w : widths) {
      for (double z = std::max(d.lo, -20.0); z <= std::min(d.hi, 20.0); z += 0.77) {
        const std::string where = d.name + " w " + std::to_string(w) + " z " + std::to_string(z);
        const double zw[2] = {z, w};
        double out[kAftDerivCount];
        ASSERT_EQ(d.deriv(-3, zw, parms, out), 0) << where;
        auto nllAt = [&](double c, double hw) {
          const double a[2] = {c, hw};
          double v = 0;
          EXPECT_EQ(d.nll(-3, a, parms, &v), 0) << where;
          return v;
        };
        auto derivAt = [&](double c, double hw, int slot) {
          const double a[2] = {c, hw};
          double o[kAftDerivCount];
          EXPECT_EQ(d.deriv(-3, a, parms, o), 0) << where;
          return o[slot];
        };
        // Differentiate in w with a step that keeps w positive.
        auto dw = [&](auto f) {
          const double h = w * 1e-3;
          auto central = [&](double s) { return (f(w + s) - f(w - s)) / (2 * s); };
          return (4 * central(h / 2) - central(h)) / 3;
        };
        ExpectClose(out[kAftD1], Derivative([&](double c) { return nllAt(c, w); }, z), where + " d1");
        ExpectClose(out[kAftD1b], dw([&](double hw) { return nllAt(z, hw); }), where + " d1b");
        ExpectClose(out[kAftD2], Derivative([&](double c) { return derivAt(c, w, kAftD1); }, z),
                    where + " d2");
        // The mixed derivative as the z-derivative of d1b (better conditioned than the
        // w-derivative of d1 when w is tiny).
        ExpectClose(out[kAftD12], Derivative([&](double c) { return derivAt(c, w, kAftD1b); }, z),
                    where + " d12");
        ExpectClose(out[kAftD2b], dw([&](double hw) { return derivAt(z, hw, kAftD1b); }),
                    where + " d2b");
      }
    }
  }
}

TEST(AftDerivatives, PinnedValues) {
  double out[kAftDerivCount];
  const double zero = 0.0, onePointFive = 1.5, q0[1] = {0.0};
  ASSERT_EQ(zprbwwb(0, &zero, nullptr, out), 0);
  EXPECT_EQ(out[kAftD1], 0.0);
  EXPECT_EQ(out[kAftD2], 1.0);
  ASSERT_EQ(zprbwnmLog(-1, &zero, nullptr, out), 0);
  EXPECT_NEAR(out[kAftD1], 0.7978845608028654, 2e-16);
  EXPECT_NEAR(out[kAftD2], 0.7978845608028654 * 0.7978845608028654, 2e-16);
  ASSERT_EQ(zprbwlg(0, &zero, nullptr, out), 0);
  EXPECT_EQ(out[kAftD1], 0.0);
  EXPECT_EQ(out[kAftD2], 0.5);
  ASSERT_EQ(zprbwgm(0, &onePointFive, q0, out), 0);
  EXPECT_EQ(out[kAftD1], 1.5);
  EXPECT_EQ(out[kAftD2], 1.0);
  ASSERT_EQ(zprbwgm(-1, &zero, q0, out), 0);
  EXPECT_NEAR(out[kAftD1], 0.7978845608028654, 2e-16);
  EXPECT_NEAR(out[kAftD2], 0.7978845608028654 * 0.7978845608028654, 2e-16);
  for (int i = kAftShape; i < kAftDerivCount; ++i) EXPECT_EQ(out[i], 0.0);
}

TEST(AftDerivatives, OverflowStatusesAndBadInput) {
  double out[kAftDerivCount], v = 0;
  const double big = 710.0, half = 400.0;
  EXPECT_EQ(zprbwwb(0, &big, nullptr, out), 1);
  EXPECT_EQ(zprbwwb(-1, &big, nullptr, out), 1);
  ASSERT_EQ(zprbwwb(-2, &big, nullptr, out), 0);
  EXPECT_EQ(out[kAftD1], 0.0);
  EXPECT_EQ(zprblwb(0, &half, nullptr, &v), 1);
  ASSERT_EQ(zprblwb(-2, &half, nullptr, &v), 0);
  EXPECT_EQ(v, 0.0);
  const double q[1] = {0.5};
  EXPECT_EQ(zprbwgm(0, &big, q, out), 1);  // q z = 355 exceeds the shape routines' limit
  const double zw[2] = {0.0, 0.0};
  EXPECT_EQ(zprbwnmLog(-3, zw, nullptr, out), 1);  // empty interval
  EXPECT_EQ(zprbwlg(-4, &big, nullptr, out), 2);
  EXPECT_EQ(zprblnmLog(1, &big, nullptr, &v), 2);
}

// Generalized gamma, q = 1: u = e^z ~ Exp(1), i.e. the Weibull's extreme value distribution.
TEST(GeneralizedGamma, UnitShapeIsExtremeValue) {
  const double q[1] = {1.0};
  for (int code : {0, -1, -2}) {
    for (double z = -30; z <= 5; z += 0.5) {
      double a = 0, b = 0;
      ASSERT_EQ(zprblgm(code, &z, q, &a), 0);
      ASSERT_EQ(zprblwb(code, &z, nullptr, &b), 0);
      EXPECT_NEAR(a, b, 1e-12 * (1 + std::fabs(b))) << code << " " << z;
      double da[kAftDerivCount], db[kAftDerivCount];
      ASSERT_EQ(zprbwgm(code, &z, q, da), 0);
      ASSERT_EQ(zprbwwb(code, &z, nullptr, db), 0);
      EXPECT_NEAR(da[kAftD1], db[kAftD1], 1e-10 * (1 + std::fabs(db[kAftD1]))) << code << " " << z;
      EXPECT_NEAR(da[kAftD2], db[kAftD2], 1e-9 * (1 + std::fabs(db[kAftD2]))) << code << " " << z;
    }
  }
}

// At q = 0 the generalized gamma is the normal; across the small-shape boundary the expansion
// in q and the incomplete-gamma form agree to rounding, for both signs of q, so differences in
// q (the fitter's shape derivatives) see no seam.
TEST(GeneralizedGamma, NormalLimitAndBranchContinuity) {
  const double q0[1] = {0.0};
  for (int code : {0, -1, -2}) {
    for (double z = -8; z <= 8; z += 0.25) {
      double a[kAftDerivCount], b[kAftDerivCount];
      ASSERT_EQ(zprbwgm(code, &z, q0, a), 0);
      ASSERT_EQ(zprbwnmLog(code, &z, nullptr, b), 0);
      EXPECT_NEAR(a[kAftD1], b[kAftD1], 1e-14 * (1 + std::fabs(b[kAftD1])));
      EXPECT_NEAR(a[kAftD2], b[kAftD2], 1e-13 * (1 + std::fabs(b[kAftD2])));
    }
  }
  for (double sign : {1.0, -1.0}) {
    const double below[1] = {sign * 0x1p-6}, above[1] = {sign * 0x1p-6 * (1 + 1e-12)};
    for (int code : {0, -1, -2}) {
      for (double z = -12; z <= 12; z += 0.5) {
        double a = 0, b = 0, da[kAftDerivCount], db[kAftDerivCount];
        ASSERT_EQ(zprblgm(code, &z, below, &a), 0);
        ASSERT_EQ(zprblgm(code, &z, above, &b), 0);
        EXPECT_NEAR(a, b, 1e-12 * (1 + std::fabs(b))) << sign << " " << code << " " << z;
        ASSERT_EQ(zprbwgm(code, &z, below, da), 0);
        ASSERT_EQ(zprbwgm(code, &z, above, db), 0);
        EXPECT_NEAR(da[kAftD1], db[kAftD1], 1e-11 * (1 + std::fabs(db[kAftD1]))) << sign << " " << code << " " << z;
      }
    }
  }
}

// Near shape 0 against the incomplete gamma in 60-digit arithmetic: the density, both tails.
TEST(GeneralizedGamma, NearZeroShapeAgainstHighPrecision) {
  for (const auto& r : reference::kGenGammaSmall) {
    double lf = 0, ls = 0, lc = 0;
    ASSERT_EQ(dergam(r.q, r.z, &lf, &ls, &lc), 0) << r.q << " " << r.z;
    EXPECT_NEAR(lf, r.logf, 4e-15 * (1 + std::fabs(r.logf))) << r.q << " " << r.z;
    EXPECT_NEAR(ls, r.logS, 4e-14 * (1 + std::fabs(r.logS))) << r.q << " " << r.z;
    EXPECT_NEAR(lc, r.logF, 4e-14 * (1 + std::fabs(r.logF))) << r.q << " " << r.z;
  }
}

}  // namespace
}  // namespace kav
