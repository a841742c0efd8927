// AFT fits: R's survreg on lung, veteran and pbc (Weibull, exponential, lognormal,
// loglogistic); the generalized gamma against a direct numerical maximisation; frequencies
// against replicated rows; untransformed time; excluded non-positive times and statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fit/aft.h"
#include "reference_data.h"

namespace kav::fit {
namespace {

using testing::BuildDesign;
using testing::ExpectRel;
using testing::Ref;
using testing::ReferenceModel;

// One reference fit: the data set handed to ReferenceModel, the method key under which R's figures
// are looked up with Ref, and the distribution passed to FitAft.
struct RefCase {
  const char* name;
  const char* method;
  AftDist dist;
};

// Names each instance from the data set and the method key without its first four characters, so
// {"lung", "aft-weibull"} becomes "lung_weibull".
std::string RefCaseName(const ::testing::TestParamInfo<RefCase>& tp) {
  return std::string(tp.param.name) + "_" + std::string(tp.param.method).substr(4);
}

class AftReference : public ::testing::TestWithParam<RefCase> {};

// Fits the design of the reference model and compares, term by term, R's estimate to 1e-6 and R's
// standard error to 1e-5, both relative, then the scale and both forms of -2 log likelihood.
TEST_P(AftReference, MatchesSurvivalSurvreg) {
  const RefCase rc = GetParam();
  const testing::Design d = BuildDesign(ReferenceModel(rc.name), true);
  const AftFit fit = FitAft(testing::SpansOf<AftData>(d), rc.dist);
  ASSERT_EQ(fit.status, kFitConverged) << FitStatusText(fit.status);
  // rowsUsed is compared with R's "n", so the fitter must drop the same rows as R.
  EXPECT_EQ(static_cast<double>(fit.rowsUsed), Ref(rc.name, rc.method, "", "n"));
  // cov is row-major with nParm rows and columns, which count the scale as well as the d.p
  // coefficients, so the stride is np and not d.p.
  const std::size_t np = static_cast<std::size_t>(fit.nParm);
  for (int j = 0; j < d.p; ++j) {
    const std::string& term = d.names[static_cast<std::size_t>(j)];
    const double est = Ref(rc.name, rc.method, term, "Estimate");
    // A NaN reference value would make the relative comparison meaningless, so the test stops at
    // the first term without one.
    ASSERT_FALSE(std::isnan(est)) << term;
    ExpectRel(fit.estimate[static_cast<std::size_t>(j)], est, 1e-6, term + " estimate");
    ExpectRel(std::sqrt(fit.cov[static_cast<std::size_t>(j) * np + static_cast<std::size_t>(j)]),
              Ref(rc.name, rc.method, term, "StdErr"), 1e-5, term + " SE");
  }
  // The exponential has no free scale: no scale slot in the parameters (index -1) and a scale of
  // exactly 1.
  if (rc.dist == AftDist::kExponential) {
    EXPECT_EQ(fit.scaleIndex, -1);
    EXPECT_EQ(fit.scale, 1.0);
  } else {
    ExpectRel(fit.scale, Ref(rc.name, rc.method, "Scale", "Estimate"), 1e-6, "scale");
    // R reports the scale's standard error on the log scale, so logScaleSE is compared with the
    // "Log(scale)" row.
    ExpectRel(fit.logScaleSE, Ref(rc.name, rc.method, "Log(scale)", "StdErr"), 1e-5, "SE of log scale");
  }
  // R's -2LogL is the likelihood of the untransformed times, which m2LogLTime must reproduce to
  // 1e-8.
  ExpectRel(fit.m2LogLTime(), Ref(rc.name, rc.method, "", "-2LogL"), 1e-8, "-2LogL");
  // The log-time likelihood differs by the log event times.
  double sumLog = 0;
  for (std::size_t i = 0; i < d.n(); ++i)
    if (d.event[i] != 0) sumLog += std::log(d.time[i]);
  // For an event, the density of log T is t times the density of T, so the log-time log likelihood
  // is higher by the sum of log t over events and -2LogL is lower by twice that sum. Censored rows
  // contribute survival probabilities, which are the same on both scales.
  ExpectRel(fit.m2LogL(), fit.m2LogLTime() - 2 * sumLog, 1e-12, "log-time -2LogL");
}

// Three data sets times four distributions: twelve reference fits.
INSTANTIATE_TEST_SUITE_P(
    Fits, AftReference,
    ::testing::Values(RefCase{"lung", "aft-weibull", AftDist::kWeibull}, RefCase{"lung", "aft-exponential", AftDist::kExponential},
                      RefCase{"lung", "aft-lognormal", AftDist::kLognormal}, RefCase{"lung", "aft-loglogistic", AftDist::kLoglogistic},
                      RefCase{"veteran", "aft-weibull", AftDist::kWeibull}, RefCase{"veteran", "aft-exponential", AftDist::kExponential},
                      RefCase{"veteran", "aft-lognormal", AftDist::kLognormal}, RefCase{"veteran", "aft-loglogistic", AftDist::kLoglogistic},
                      RefCase{"pbc", "aft-weibull", AftDist::kWeibull}, RefCase{"pbc", "aft-exponential", AftDist::kExponential},
                      RefCase{"pbc", "aft-lognormal", AftDist::kLognormal}, RefCase{"pbc", "aft-loglogistic", AftDist::kLoglogistic}),
    RefCaseName);

// A small data set: lung with age, sex and an intercept, the first 60 usable rows.
struct SmallAft {
  // x is row-major, with p values per row; p must equal its width.
  std::vector<double> time, event, freq, x;
  int p = 3;
  [[nodiscard]] AftData Data() const {
    AftData a;
    a.time = time;
    a.event = event;
    a.freq = freq;
    a.x = x;
    a.p = p;
    return a;
  }
};
// Takes the first `rows` design rows of lung with an intercept, age and sex, and doubles every
// third row's frequency: for 60 rows, rows 0, 3, …, 57 get 2, which is 80 replicated rows. `rows`
// must not exceed the design's row count.
SmallAft SmallLung(std::size_t rows) {
  testing::ModelTerms model = ReferenceModel("lung");
  model.terms = {{"age", false}, {"sex", false}};
  const testing::Design d = BuildDesign(model, true);
  SmallAft s;
  for (std::size_t i = 0; i < rows; ++i) {
    s.time.push_back(d.time[i]);
    s.event.push_back(d.event[i]);
    s.freq.push_back(1.0 + static_cast<double>(i % 3 == 0));
    // The design is taken to be three columns wide (intercept, age, sex), matching p = 3.
    for (std::size_t j = 0; j < 3; ++j) s.x.push_back(d.x[i * 3 + j]);
  }
  return s;
}

// Evaluates the log likelihood at a given parameter vector without fitting, and expects the call
// itself to report kFitConverged as its success status.
double LogLikAt(const AftData& d, AftDist dist, std::vector<double> theta) {
  AftDerivatives out;
  EXPECT_EQ(AftLogLikelihood(d, dist, theta, &out), kFitConverged);
  return out.logLik;
}

TEST(AftGamma, DirectMaximisationGradientAndNumericalHessian) {
  const SmallAft s = SmallLung(80);
  const AftData d = s.Data();
  const AftFit fit = FitAft(d, AftDist::kGamma);
  ASSERT_EQ(fit.status, kFitConverged) << FitStatusText(fit.status);
  // Five parameters: the three coefficients, then the scale and the shape, with the shape at index
  // 4.
  ASSERT_EQ(fit.nParm, 5);
  // A shape well away from both special cases and from the small-shape approximation.
  EXPECT_GT(std::fabs(fit.shape), 0.05) << fit.shape;
  EXPECT_GT(std::fabs(fit.shape - 1.0), 0.05) << fit.shape;
  const std::size_t n = 5;
  // The gradient of the log likelihood (central differences of the likelihood alone, step
  // 1e-4 standard errors) vanishes: in standard-error units the score is below 1e-5.
  const std::vector<double> th = fit.estimate;
  // Central differences with a step of 1e-4 standard errors per parameter. g·se is the score per
  // standard error, which must be below 1e-5 at the maximum.
  for (std::size_t a = 0; a < n; ++a) {
    const double se = std::sqrt(fit.cov[a * n + a]);
    const double h = 1e-4 * se;
    std::vector<double> up = th, dn = th;
    up[a] += h;
    dn[a] -= h;
    const double g = (LogLikAt(d, AftDist::kGamma, up) - LogLikAt(d, AftDist::kGamma, dn)) / (2 * h);
    EXPECT_LT(std::fabs(g) * se, 1e-5) << "parameter " << a;
  }
  // Covariance from the numerical Hessian of the likelihood, step 2e-3 standard errors.
  std::vector<double> hess(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b) {
      // Steps of 2e-3 standard errors, scaled per parameter so that each difference moves the
      // likelihood by a comparable amount.
      const double ha = 2e-3 * std::sqrt(fit.cov[a * n + a]), hb = 2e-3 * std::sqrt(fit.cov[b * n + b]);
      auto at = [&](double sa, double sb) {
        std::vector<double> t = th;
        t[a] += sa * ha;
        t[b] += sb * hb;
        return LogLikAt(d, AftDist::kGamma, t);
      };
      // A four-point mixed difference. On the diagonal (a == b), at(1, -1) and at(-1, 1) are both
      // the centre, so this becomes (f(+2h) − 2f(0) + f(−2h)) / (4h²), a second difference with
      // step 2h.
      hess[a * n + b] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * ha * hb);
    }
  // Invert -hess by Gauss-Jordan and compare the standard errors.
  std::vector<double> m(n * 2 * n, 0.0);
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = 0; b < n; ++b) m[a * 2 * n + b] = -hess[a * n + b];
    m[a * 2 * n + n + a] = 1;
  }
  // Gauss-Jordan: scale row c to a unit pivot, then clear column c from every other row.
  for (std::size_t c = 0; c < n; ++c) {
    const double piv = m[c * 2 * n + c];
    for (std::size_t b = 0; b < 2 * n; ++b) m[c * 2 * n + b] /= piv;
    for (std::size_t r = 0; r < n; ++r)
      if (r != c) {
        const double f = m[r * 2 * n + c];
        for (std::size_t b = 0; b < 2 * n; ++b) m[r * 2 * n + b] -= f * m[c * 2 * n + b];
      }
  }
  // The right half now holds (−H)⁻¹, and its diagonal gives the numerical variances compared with
  // the fitter's.
  for (std::size_t a = 0; a < n; ++a)
    ExpectRel(std::sqrt(fit.cov[a * n + a]), std::sqrt(m[a * 2 * n + n + a]), 1e-4, "SE " + std::to_string(a));
  // The shape is a real improvement over both of its special cases, or equal to one of them.
  const AftFit wb = FitAft(d, AftDist::kWeibull);
  const AftFit ln = FitAft(d, AftDist::kLognormal);
  EXPECT_GE(fit.logLik, wb.logLik - 1e-6);
  // The lognormal is only the limit of the gamma at shape 0, and the fit may stop short of it,
  // hence the looser tolerance than for the Weibull at shape 1.
  EXPECT_GE(fit.logLik, ln.logLik - 1e-4);
  EXPECT_EQ(fit.shapeIndex, 4);
  // The shape is reported on the scale of the parameter itself, so the two must be exactly equal.
  EXPECT_EQ(fit.shape, fit.estimate[4]);
}

TEST(AftGamma, ShapeOneIsWeibull) {
  const SmallAft s = SmallLung(60);
  const AftFit wb = FitAft(s.Data(), AftDist::kWeibull);
  std::vector<double> theta = wb.estimate;
  // Appends shape 1 to the Weibull estimates to form a full gamma parameter vector.
  theta.push_back(1.0);
  EXPECT_NEAR(LogLikAt(s.Data(), AftDist::kGamma, theta), wb.logLik, 1e-7);
}

class AftFreq : public ::testing::TestWithParam<AftDist> {};

// Expands each row into freq copies with frequency 1. The frequencies are whole numbers, so the
// cast loses nothing. Fits, likelihoods and covariances must then agree with the weighted fit.
TEST_P(AftFreq, FrequenciesEqualReplicatedRows) {
  const SmallAft s = SmallLung(60);
  SmallAft ex;
  for (std::size_t i = 0; i < s.time.size(); ++i)
    for (int r = 0; r < static_cast<int>(s.freq[i]); ++r) {
      ex.time.push_back(s.time[i]);
      ex.event.push_back(s.event[i]);
      ex.freq.push_back(1.0);
      for (std::size_t j = 0; j < 3; ++j) ex.x.push_back(s.x[i * 3 + j]);
    }
  const AftFit a = FitAft(s.Data(), GetParam());
  const AftFit b = FitAft(ex.Data(), GetParam());
  ASSERT_EQ(a.status, kFitConverged);
  ASSERT_EQ(b.status, kFitConverged);
  EXPECT_NEAR(a.logLik, b.logLik, 1e-9);
  EXPECT_NEAR(a.logLikTime, b.logLikTime, 1e-9);
  for (std::size_t j = 0; j < a.estimate.size(); ++j) EXPECT_NEAR(a.estimate[j], b.estimate[j], 1e-7);
  for (std::size_t j = 0; j < a.cov.size(); ++j) EXPECT_NEAR(a.cov[j], b.cov[j], 1e-7);
}

// Indexes the names by the enum's integer value, so this array must follow AftDist's enumerators
// in order, starting at 0.
std::string DistName(const ::testing::TestParamInfo<AftDist>& tp) {
  static const char* const names[] = {"weibull", "exponential", "lognormal", "loglogistic",
                                      "gamma", "normal", "logistic"};
  return names[static_cast<int>(tp.param)];
}

// The gamma is left out of this suite.
INSTANTIATE_TEST_SUITE_P(Dists, AftFreq,
                         ::testing::Values(AftDist::kWeibull, AftDist::kExponential, AftDist::kLognormal,
                                           AftDist::kLoglogistic, AftDist::kNormal, AftDist::kLogistic),
                         DistName);

// The normal distribution works on untransformed time, so logTime is false and times shifted below
// zero are neither counted nor dropped.
TEST(AftUntransformed, NormalWithoutCensoringIsLeastSquares) {
  // All events: the normal ML estimates are least squares, sigma^2 = RSS / n.
  SmallAft s = SmallLung(40);
  std::fill(s.event.begin(), s.event.end(), 1.0);
  std::fill(s.freq.begin(), s.freq.end(), 1.0);
  for (std::size_t i = 0; i < s.time.size(); ++i) s.time[i] -= 300;  // negative times are fine
  const AftFit fit = FitAft(s.Data(), AftDist::kNormal);
  ASSERT_EQ(fit.status, kFitConverged);
  EXPECT_FALSE(fit.logTime);
  EXPECT_EQ(fit.nonPositiveTimes, 0);
  // Normal equations hold at the estimate: X'(y - Xb) = 0.
  double rss = 0;
  std::vector<double> xr(3, 0.0);
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    double e = s.time[i];
    for (std::size_t j = 0; j < 3; ++j) e -= s.x[i * 3 + j] * fit.estimate[j];
    rss += e * e;
    for (std::size_t j = 0; j < 3; ++j) xr[j] += s.x[i * 3 + j] * e;
  }
  for (double v : xr) EXPECT_NEAR(v, 0.0, 1e-6);
  // The ML variance divides the RSS by n = 40, not by n − p.
  ExpectRel(fit.scale * fit.scale, rss / 40.0, 1e-9, "sigma^2");
  // With no log transform, the two likelihoods are the same number.
  EXPECT_EQ(fit.logLikTime, fit.logLik);
}

TEST(AftInput, NonPositiveTimesAreCountedAndLeftOut) {
  SmallAft s = SmallLung(50);
  SmallAft cut = s;
  // One zero time and one negative time: both must be counted and the rows dropped.
  s.time[3] = 0;
  s.time[7] = -5;
  // The higher index is erased first, so that row 3 is still at position 3 afterwards. The loop
  // below keeps the same order, and x loses three values per row.
  cut.time.erase(cut.time.begin() + 7);
  cut.time.erase(cut.time.begin() + 3);
  for (std::size_t i : {7u, 3u}) {
    cut.event.erase(cut.event.begin() + static_cast<std::ptrdiff_t>(i));
    cut.freq.erase(cut.freq.begin() + static_cast<std::ptrdiff_t>(i));
    cut.x.erase(cut.x.begin() + static_cast<std::ptrdiff_t>(3 * i), cut.x.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
  }
  const AftFit a = FitAft(s.Data(), AftDist::kWeibull);
  const AftFit b = FitAft(cut.Data(), AftDist::kWeibull);
  EXPECT_EQ(a.nonPositiveTimes, 2);
  // rowsUsed counts rows, not frequencies: 50 − 2 = 48.
  EXPECT_EQ(a.rowsUsed, 48);
  EXPECT_NEAR(a.logLik, b.logLik, 1e-10);
}

TEST(AftAliasing, DuplicateColumnIsAliased) {
  SmallAft s = SmallLung(60);
  SmallAft wide;
  wide.p = 4;
  wide.time = s.time;
  wide.event = s.event;
  wide.freq = s.freq;
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    for (std::size_t j = 0; j < 3; ++j) wide.x.push_back(s.x[i * 3 + j]);
    // The fourth column is an exact linear combination of the first two, so it must be aliased.
    wide.x.push_back(2 * s.x[i * 3 + 1] - s.x[i * 3]);  // 2 age - intercept
  }
  const AftFit a = FitAft(wide.Data(), AftDist::kLognormal);
  const AftFit b = FitAft(s.Data(), AftDist::kLognormal);
  ASSERT_EQ(a.status, kFitConverged);
  EXPECT_EQ(a.aliased[3], 1);
  EXPECT_EQ(a.estimate[3], 0.0);
  // The aliased coefficient keeps its slot, so the scale follows all four coefficient slots at
  // index 4.
  EXPECT_EQ(a.scaleIndex, 4);
  EXPECT_NEAR(a.logLik, b.logLik, 1e-10);
  EXPECT_NEAR(a.scale, b.scale, 1e-9);
}

// Lognormal survival (log T = 2 + 0.5 x1 - 0.3 x2 + 0.8 e, e standard normal by Box-Muller
// from a fixed linear congruential stream) with uniform censoring: data near the lognormal
// limit of the generalized gamma, where the shape's maximum lies near 0.
SmallAft NearLognormal(int n, std::uint64_t seed) {
  SmallAft s;
  std::uint64_t state = seed;
  auto uniform = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top 53 bits and adds a half, so the value lies strictly between 0 and 1 and the
    // log in the Box-Muller step is finite.
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  };
  for (int i = 0; i < n; ++i) {
    const double x1 = uniform() < 0.5 ? 1.0 : 0.0, x2 = 4 * uniform() - 2;
    const double e = std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
    // The censoring time is uniform on [0, 60). Each row records the smaller of the two times and
    // an event flag only when the survival time comes first.
    const double t = std::exp(2 + 0.5 * x1 - 0.3 * x2 + 0.8 * e), c = 60 * uniform();
    s.time.push_back(std::min(t, c));
    s.event.push_back(t <= c ? 1.0 : 0.0);
    s.freq.push_back(1.0);
    s.x.insert(s.x.end(), {1.0, x1, x2});
  }
  return s;
}

TEST(AftGamma, ConvergesNearTheLognormalLimit) {
  // Three seeds with 3000 rows each. For each, the gamma must converge where the shape is near 0,
  // must do at least as well as the lognormal, and must match its likelihood exactly at shape 0.
  for (std::uint64_t seed : {7ULL, 2024ULL, 99ULL}) {
    const SmallAft s = NearLognormal(3000, seed);
    const AftFit ln = FitAft(s.Data(), AftDist::kLognormal);
    const AftFit gm = FitAft(s.Data(), AftDist::kGamma);
    ASSERT_EQ(ln.status, kFitConverged);
    // On failure, the status text, relative gradient and shape are printed to show how far the fit
    // got.
    ASSERT_EQ(gm.status, kFitConverged) << "seed " << seed << ": " << FitStatusText(gm.status) << ", relative gradient "
                                        << gm.relGradient << ", shape " << gm.shape;
    // The lognormal is the gamma at q = 0: the gamma's maximum is at least as high.
    EXPECT_LE(gm.m2LogL(), ln.m2LogL() + 1e-8) << "seed " << seed;
    EXPECT_LT(std::fabs(gm.shape), 0.2) << "seed " << seed;
    EXPECT_LT(gm.relGradient, 1e-8);
    // At q = 0 the gamma likelihood is the lognormal one.
    std::vector<double> theta = ln.estimate;
    theta.push_back(0.0);
    EXPECT_NEAR(LogLikAt(s.Data(), AftDist::kGamma, theta), ln.logLik, 1e-9 * std::fabs(ln.logLik));
  }
}

TEST(AftStatus, RefusedBeforeTheFirstIteration) {
  SmallAft s = SmallLung(30);
  // Column 2 (sex) becomes 1e299 or 2e299, and the fit must refuse with that 0-based column index.
  for (std::size_t i = 0; i < 30; ++i) s.x[i * 3 + 2] *= 1e299;  // sex coded 1e299 and 2e299
  AftFit fit = FitAft(s.Data(), AftDist::kWeibull);
  EXPECT_EQ(fit.status, kFitHugeValues) << FitStatusText(fit.status);
  EXPECT_EQ(fit.hugeColumn, 2);
  // Three observations, an intercept, two covariates and the scale: four parameters.
  s.time = {5, 8, 3};
  s.event = {1, 1, 1};
  s.freq = {1, 1, 1};
  // A 3×3 design of full rank, so nothing is aliased (four zeros, one per coefficient and one for
  // the scale). The refusal comes from the count of parameters, not from the rank.
  s.x = {1, 0.2, 1, 1, 0.5, 0, 1, 0.9, 1};
  fit = FitAft(s.Data(), AftDist::kLognormal);
  EXPECT_EQ(fit.aliased, std::vector<std::uint8_t>(4, 0));
  EXPECT_EQ(fit.status, kFitTooManyParameters) << FitStatusText(fit.status);
}

TEST(AftStatus, NoEventsAndBadInput) {
  SmallAft s = SmallLung(30);
  std::fill(s.event.begin(), s.event.end(), 0.0);
  // Every row censored leaves nothing to fit.
  EXPECT_EQ(FitAft(s.Data(), AftDist::kWeibull).status, kFitNoEvents);
  AftData bad = s.Data();
  // x still holds three values per row, so its length no longer equals n·p = 60.
  bad.p = 2;
  EXPECT_EQ(FitAft(bad, AftDist::kWeibull).status, kFitBadInput);
}

}  // namespace
}  // namespace kav::fit
