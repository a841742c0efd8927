// Cox fits: R's coxph on lung, veteran and pbc (Breslow and Efron); every tie method against a
// plain oracle of its likelihood on small tie-heavy data (subsets and orderings enumerated, the
// derivatives by finite differences); frequencies against replicated rows; aliasing, strata,
// Wald subsets and the failure statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>

#include "fit/cox.h"
#include "reference_data.h"

namespace kav::fit {
namespace {

using testing::BuildDesign;
using testing::ExpectRel;
using testing::Ref;
using testing::ReferenceModel;

struct RefCase {
  const char* name;
  const char* method;
  Ties ties;
};

std::string RefCaseName(const ::testing::TestParamInfo<RefCase>& tp) {
  return std::string(tp.param.name) + "_" + (tp.param.ties == Ties::kEfron ? "efron" : "breslow");
}

class CoxReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(CoxReference, MatchesSurvivalCoxph) {
  const RefCase rc = GetParam();
  const testing::Design d = BuildDesign(ReferenceModel(rc.name), false);
  const CoxFit fit = FitCox(testing::SpansOf<CoxData>(d), rc.ties);
  ASSERT_EQ(fit.status, kFitConverged) << FitStatusText(fit.status);
  EXPECT_EQ(static_cast<double>(fit.rowsUsed), Ref(rc.name, rc.method, "", "n"));
  for (int j = 0; j < d.p; ++j) {
    const std::string& term = d.names[static_cast<std::size_t>(j)];
    const double est = Ref(rc.name, rc.method, term, "Estimate");
    const double se = Ref(rc.name, rc.method, term, "StdErr");
    ASSERT_FALSE(std::isnan(est)) << term;
    ExpectRel(fit.estimate[static_cast<std::size_t>(j)], est, 1e-6, term + " estimate");
    ExpectRel(std::sqrt(fit.cov[static_cast<std::size_t>(j * d.p + j)]), se, 1e-5, term + " SE");
    ExpectRel(std::sqrt(fit.covPacked[static_cast<std::size_t>(j * (j + 1) / 2 + j)]), se, 1e-5, term + " packed SE");
  }
  ExpectRel(fit.m2LogL(), Ref(rc.name, rc.method, "", "-2LogL"), 1e-8, "-2LogL");
  ExpectRel(fit.m2LogL0(), Ref(rc.name, rc.method, "", "-2LogL0"), 1e-8, "-2LogL0");
  ExpectRel(fit.lrChiSq, Ref(rc.name, rc.method, "", "LR"), 1e-6, "LR");
  ExpectRel(fit.scoreChiSq, Ref(rc.name, rc.method, "", "Score"), 1e-6, "Score");
  ExpectRel(fit.waldChiSq, Ref(rc.name, rc.method, "", "Wald"), 1e-6, "Wald");
  EXPECT_EQ(fit.df, d.p);
  // The Wald test of all columns is the global one; of one column it is (b / se)^2.
  std::vector<int> all(static_cast<std::size_t>(d.p));
  std::iota(all.begin(), all.end(), 0);
  const WaldTest w = WaldChiSquare(fit.estimate, fit.cov, all, fit.aliased);
  EXPECT_EQ(w.df, d.p);
  ExpectRel(w.chiSq, fit.waldChiSq, 1e-9, "Wald of all columns");
  const int one[] = {1};
  const WaldTest w1 = WaldChiSquare(fit.estimate, fit.cov, one, fit.aliased);
  ExpectRel(w1.chiSq, fit.estimate[1] * fit.estimate[1] / fit.cov[static_cast<std::size_t>(d.p + 1)], 1e-12, "Wald of one column");
}

INSTANTIATE_TEST_SUITE_P(
    Fits, CoxReference,
    ::testing::Values(RefCase{"lung", "cox-breslow", Ties::kBreslow}, RefCase{"lung", "cox-efron", Ties::kEfron},
                      RefCase{"veteran", "cox-breslow", Ties::kBreslow}, RefCase{"veteran", "cox-efron", Ties::kEfron},
                      RefCase{"pbc", "cox-breslow", Ties::kBreslow}, RefCase{"pbc", "cox-efron", Ties::kEfron}),
    RefCaseName);

// ---------------------------------------------------------------------------------------------
// Plain oracles on replicated rows: every likelihood straight from its definition.

struct Small {
  std::vector<double> time, event, freq, x;
  std::vector<std::int64_t> strata;
  int p = 2;
  [[nodiscard]] CoxData Data() const {
    CoxData c;
    c.time = time;
    c.event = event;
    c.freq = freq;
    c.x = x;
    c.strata = strata;
    c.p = p;
    return c;
  }
  // The rows replicated by frequency (frequency dropped).
  [[nodiscard]] Small Expanded() const {
    Small e;
    e.p = p;
    for (std::size_t i = 0; i < time.size(); ++i)
      for (int r = 0; r < static_cast<int>(freq[i]); ++r) {
        e.time.push_back(time[i]);
        e.event.push_back(event[i]);
        e.freq.push_back(1.0);
        e.strata.push_back(strata[i]);
        for (int j = 0; j < p; ++j) e.x.push_back(x[i * static_cast<std::size_t>(p) + static_cast<std::size_t>(j)]);
      }
    return e;
  }
};

// Tie-heavy: four distinct times, two strata, frequencies 1 to 3, a tie of censored and
// event rows.
Small TieHeavy() {
  Small s;
  const double t[] = {1, 1, 1, 2, 2, 2, 3, 3, 4, 1, 1, 2, 2, 2, 3, 3};
  const double e[] = {1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1, 1, 0, 1, 1, 0};
  const double f[] = {1, 2, 1, 1, 1, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 2};
  const double x1[] = {0.5, -1.0, 0.3, 1.2, 0.0, -0.4, 0.8, -0.2, 1.5, 0.1, 0.9, -0.7, 0.4, 1.1, -1.3, 0.6};
  const double x2[] = {1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 0, 0, 1, 1};
  for (int i = 0; i < 16; ++i) {
    s.time.push_back(t[i]);
    s.event.push_back(e[i]);
    s.freq.push_back(f[i]);
    s.strata.push_back(i < 9 ? 1 : 2);
    s.x.push_back(x1[i]);
    s.x.push_back(x2[i]);
  }
  return s;
}

// Oracle log likelihood on unit-frequency rows.
double OracleLogLik(const Small& s, Ties ties, const std::vector<double>& beta) {
  const std::size_t n = s.time.size();
  std::vector<double> eta(n), r(n);
  for (std::size_t i = 0; i < n; ++i) {
    eta[i] = 0;
    for (int j = 0; j < s.p; ++j) eta[i] += beta[static_cast<std::size_t>(j)] * s.x[i * static_cast<std::size_t>(s.p) + static_cast<std::size_t>(j)];
    r[i] = std::exp(eta[i]);
  }
  double ll = 0;
  std::vector<std::pair<std::int64_t, double>> seen;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.event[i] == 0) continue;
    const std::pair<std::int64_t, double> key{s.strata[i], s.time[i]};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    std::vector<std::size_t> risk, dead, alive;
    for (std::size_t j = 0; j < n; ++j) {
      if (s.strata[j] != key.first || s.time[j] < key.second) continue;
      risk.push_back(j);
      (s.event[j] != 0 && s.time[j] == key.second ? dead : alive).push_back(j);
    }
    const std::size_t d = dead.size();
    double sumR = 0, sumD = 0, sumA = 0;
    for (std::size_t j : risk) sumR += r[j];
    for (std::size_t j : dead) sumD += r[j];
    for (std::size_t j : alive) sumA += r[j];
    if (ties == Ties::kBreslow) {
      for (std::size_t j : dead) ll += eta[j] - std::log(sumR);
    } else if (ties == Ties::kEfron) {
      for (std::size_t l = 0; l < d; ++l) ll -= std::log(sumR - static_cast<double>(l) / static_cast<double>(d) * sumD);
      for (std::size_t j : dead) ll += eta[j];
    } else if (ties == Ties::kDiscrete) {
      // Sum over every subset of the risk set of size d.
      double denom = 0;
      std::function<void(std::size_t, std::size_t, double)> rec = [&](std::size_t from, std::size_t left, double prod) {
        if (left == 0) {
          denom += prod;
          return;
        }
        for (std::size_t q = from; q + left <= risk.size(); ++q) rec(q + 1, left - 1, prod * r[risk[q]]);
      };
      rec(0, d, 1.0);
      double num = 1;
      for (std::size_t j : dead) num *= r[j];
      ll += std::log(num / denom);
    } else {
      // Every ordering of the tied events before the rest of the risk set.
      std::vector<std::size_t> perm = dead;
      std::sort(perm.begin(), perm.end());
      double prob = 0;
      do {
        double pr = 1, rest = sumA;
        for (std::size_t q = d; q-- > 0;) {  // the last to fail sees only the survivors
          rest += r[perm[q]];
          pr *= r[perm[q]] / rest;
        }
        prob += pr;
      } while (std::next_permutation(perm.begin(), perm.end()));
      ll += sumA > 0 ? std::log(prob) : 0.0;
    }
  }
  return ll;
}

std::string TiesName(const ::testing::TestParamInfo<Ties>& tp) {
  static const char* const names[] = {"", "breslow", "efron", "discrete", "exact"};
  return names[static_cast<int>(tp.param)];
}

class CoxOracle : public ::testing::TestWithParam<Ties> {};

TEST_P(CoxOracle, LikelihoodAndDerivativesMatchThePlainDefinition) {
  const Ties ties = GetParam();
  const Small s = TieHeavy();
  const Small ex = s.Expanded();
  for (const std::vector<double>& beta : {std::vector<double>{0.0, 0.0}, std::vector<double>{0.7, -0.4}, std::vector<double>{-1.5, 2.0}}) {
    CoxDerivatives got;
    ASSERT_EQ(CoxLogLikelihood(s.Data(), ties, beta, &got), kFitConverged);
    const double want = OracleLogLik(ex, ties, beta);
    EXPECT_NEAR(got.logLik, want, 1e-11 * (1 + std::fabs(want)));
    // Central differences of the oracle: gradient (h = 1e-5) and Hessian (h = 1e-3).
    auto f = [&](double a, double b) { return OracleLogLik(ex, ties, {a, b}); };
    const double h = 1e-5, H = 1e-3;
    const double ga = (f(beta[0] + h, beta[1]) - f(beta[0] - h, beta[1])) / (2 * h);
    const double gb = (f(beta[0], beta[1] + h) - f(beta[0], beta[1] - h)) / (2 * h);
    EXPECT_NEAR(got.grad[0], ga, 1e-7);
    EXPECT_NEAR(got.grad[1], gb, 1e-7);
    const double f0 = f(beta[0], beta[1]);
    const double haa = (f(beta[0] + H, beta[1]) - 2 * f0 + f(beta[0] - H, beta[1])) / (H * H);
    const double hbb = (f(beta[0], beta[1] + H) - 2 * f0 + f(beta[0], beta[1] - H)) / (H * H);
    const double hab = (f(beta[0] + H, beta[1] + H) - f(beta[0] + H, beta[1] - H) - f(beta[0] - H, beta[1] + H) +
                        f(beta[0] - H, beta[1] - H)) / (4 * H * H);
    EXPECT_NEAR(got.info[0], -haa, 1e-5);
    EXPECT_NEAR(got.info[3], -hbb, 1e-5);
    EXPECT_NEAR(got.info[1], -hab, 1e-5);
    EXPECT_EQ(got.info[1], got.info[2]);
  }
}

TEST_P(CoxOracle, FrequenciesEqualReplicatedRows) {
  const Ties ties = GetParam();
  const Small s = TieHeavy();
  const Small ex = s.Expanded();
  const CoxFit a = FitCox(s.Data(), ties);
  const CoxFit b = FitCox(ex.Data(), ties);
  ASSERT_EQ(a.status, kFitConverged);
  ASSERT_EQ(b.status, kFitConverged);
  EXPECT_EQ(a.events, b.events);
  EXPECT_NEAR(a.logLik, b.logLik, 1e-10);
  EXPECT_NEAR(a.logLik0, b.logLik0, 1e-10);
  EXPECT_NEAR(a.scoreChiSq, b.scoreChiSq, 1e-9);
  for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(a.estimate[j], b.estimate[j], 1e-9);
  for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(a.cov[j], b.cov[j], 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Ties, CoxOracle,
                         ::testing::Values(Ties::kBreslow, Ties::kEfron, Ties::kDiscrete, Ties::kExact),
                         TiesName);

// Ties of 64 and more tied events (Efron's closed forms): three times with about 150 tied
// events each, from rows of frequencies 1 to maxFreq, and later censored rows. (DISCRETE gets
// maxFreq 10: its subset sums C(|R|, d) overflow beyond ties of a few hundred.)
Small BigTies(int maxFreq = 60) {
  Small s;
  s.p = 2;
  for (int i = 0; i < 24; ++i) {
    const int group = i % 4;  // times 1, 2, 3 (events) and 4 (censored)
    s.time.push_back(1.0 + group);
    s.event.push_back(group < 3 ? 1.0 : 0.0);
    s.freq.push_back(1.0 + (i * 37) % maxFreq);
    s.strata.push_back(1);
    s.x.push_back(std::sin(i * 0.9));
    s.x.push_back(i % 3 == 0 ? 1.0 : 0.0);
  }
  return s;
}

TEST(CoxTies, LargeTiesWithFrequenciesEqualReplicatedRows) {
  for (Ties ties : {Ties::kBreslow, Ties::kEfron, Ties::kDiscrete}) {
    const Small s = BigTies(ties == Ties::kDiscrete ? 10 : 60);
    const Small ex = s.Expanded();
    const CoxFit a = FitCox(s.Data(), ties);
    const CoxFit b = FitCox(ex.Data(), ties);
    ASSERT_EQ(a.status, kFitConverged) << TiesName({ties, 0});
    ASSERT_EQ(b.status, kFitConverged) << TiesName({ties, 0});
    EXPECT_NEAR(a.m2LogL(), b.m2LogL(), 1e-10 * b.m2LogL()) << TiesName({ties, 0});
    EXPECT_NEAR(a.m2LogL0(), b.m2LogL0(), 1e-10 * b.m2LogL0()) << TiesName({ties, 0});
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(a.estimate[j], b.estimate[j], 1e-10) << TiesName({ties, 0});
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(a.cov[j], b.cov[j], 1e-10 * std::fabs(b.cov[0])) << TiesName({ties, 0});
  }
  // The Efron likelihood of the large ties against the plain loop of its definition.
  const Small s = BigTies();
  const Small ex = s.Expanded();
  for (const std::vector<double>& beta : {std::vector<double>{0.0, 0.0}, std::vector<double>{0.6, -1.1}}) {
    CoxDerivatives got;
    ASSERT_EQ(CoxLogLikelihood(s.Data(), Ties::kEfron, beta, &got), kFitConverged);
    const double want = OracleLogLik(ex, Ties::kEfron, beta);
    EXPECT_NEAR(got.logLik, want, 1e-12 * std::fabs(want));
    const double h = 1e-5;
    const double ga = (OracleLogLik(ex, Ties::kEfron, {beta[0] + h, beta[1]}) - OracleLogLik(ex, Ties::kEfron, {beta[0] - h, beta[1]})) / (2 * h);
    EXPECT_NEAR(got.grad[0], ga, 1e-6 * (1 + std::fabs(ga)));
  }
}

// One tie of d events (x = 1, frequency d) before n censored rows (x = 0, frequency n). With
// r = e^b and m = n/r every Efron denominator is r (m + j), j = 1..d, so
//   EFRON  log L = -(lgamma(m + d + 1) - lgamma(m + 1)),
// and every ordering of the tie has the same probability, so
//   EXACT  log L = lgamma(d + 1) - lgamma(m + d + 1) + lgamma(m + 1).
// Any frequency costs the same: up to 10^9 tied events.
TEST(CoxTies, HugeFrequenciesAgainstLogGamma) {
  struct Case {
    Ties ties;
    double d, n;
  };
  for (const Case& c : {Case{Ties::kEfron, 3, 10}, Case{Ties::kEfron, 100, 250}, Case{Ties::kEfron, 1e6, 3e6},
                        Case{Ties::kEfron, 1e9, 1e9}, Case{Ties::kEfron, 1e8, 0}, Case{Ties::kExact, 3, 10},
                        Case{Ties::kExact, 100, 250}, Case{Ties::kExact, 1e6, 3e6}, Case{Ties::kExact, 1e9, 2e9}}) {
    // n = 0: the tie is the whole risk set (every subject at risk fails).
    const std::size_t rows = c.n > 0 ? 2 : 1;
    const std::vector<double> t{1, 2}, e{1, 0}, x{1, 0}, f{c.d, c.n};
    CoxData data;
    data.time = std::span(t).first(rows);
    data.event = std::span(e).first(rows);
    data.freq = std::span(f).first(rows);
    data.x = std::span(x).first(rows);
    data.p = 1;
    auto oracle = [&](double b) {
      const double m = c.n * std::exp(-b);
      const double efron = -(std::lgamma(m + c.d + 1) - std::lgamma(m + 1));
      return c.ties == Ties::kEfron ? efron : efron + std::lgamma(c.d + 1);
    };
    for (double b : {0.0, 0.4, -1.3}) {
      CoxDerivatives got;
      const double beta[] = {b};
      ASSERT_EQ(CoxLogLikelihood(data, c.ties, beta, &got), kFitConverged);
      const double want = oracle(b);
      const std::string what = std::string(TiesName({c.ties, 0})) + " d " + std::to_string(c.d) + " b " + std::to_string(b);
      EXPECT_NEAR(got.logLik, want, 1e-12 * std::fabs(want) + 1e-12) << what;
      if (c.n == 0) continue;  // the whole risk set fails: no dependence on b
      const double h = 1e-4;
      const double grad = (oracle(b + h) - oracle(b - h)) / (2 * h);
      EXPECT_NEAR(got.grad[0], grad, 1e-6 * std::fabs(grad) + 1e-6) << what;
    }
  }
}

TEST(CoxTies, DiscreteRefusesTiesPastItsWorkBound) {
  // Four rows of frequency 10^8: one tie of 2 10^8 events among 4 10^8 at risk.
  const double t[] = {5, 5, 9, 9}, e[] = {1, 1, 0, 0}, f[] = {1e8, 1e8, 1e8, 1e8}, x[] = {0.5, -0.5, 1.0, 0.0};
  CoxData c;
  c.time = t;
  c.event = e;
  c.freq = f;
  c.x = x;
  c.p = 1;
  const CoxFit fit = FitCox(c, Ties::kDiscrete);
  EXPECT_EQ(fit.status, kFitWorkBound) << FitStatusText(fit.status);
  EXPECT_EQ(fit.boundTime, 5);
  EXPECT_EQ(fit.boundTies, 2e8);
  EXPECT_GT(fit.boundWork, kDiscreteWorkLimit);
  CoxDerivatives out;
  const double b[] = {0.1};
  EXPECT_EQ(CoxLogLikelihood(c, Ties::kDiscrete, b, &out), kFitWorkBound);
  // The other methods take the same data at once.
  for (Ties ties : {Ties::kBreslow, Ties::kEfron, Ties::kExact}) EXPECT_EQ(FitCox(c, ties).status, kFitConverged);
  // Many rows with one event per time cost what BRESLOW costs, and are not refused.
  std::vector<double> tt, ee, xx;
  for (int i = 0; i < 40000; ++i) {
    tt.push_back(1.0 + i);
    ee.push_back(i % 4 == 0 ? 0.0 : 1.0);
    xx.push_back(std::cos(i * 0.01));
  }
  CoxData distinct;
  distinct.time = tt;
  distinct.event = ee;
  distinct.x = xx;
  distinct.p = 1;
  const CoxFit d = FitCox(distinct, Ties::kDiscrete);
  const CoxFit br = FitCox(distinct, Ties::kBreslow);
  ASSERT_EQ(d.status, kFitConverged) << FitStatusText(d.status);
  EXPECT_NEAR(d.estimate[0], br.estimate[0], 1e-10);
}

TEST(CoxTies, DiscreteAndExactAgreeWithoutCovariateEffect) {
  // At b = 0 every ordering of the d tied events has probability d!(r-d)!/r!, and so has
  // every subset: both likelihoods are -sum log C(|R|, d).
  const Small s = TieHeavy();
  CoxDerivatives a, b;
  const double zero[] = {0.0, 0.0};
  ASSERT_EQ(CoxLogLikelihood(s.Data(), Ties::kDiscrete, zero, &a), kFitConverged);
  ASSERT_EQ(CoxLogLikelihood(s.Data(), Ties::kExact, zero, &b), kFitConverged);
  EXPECT_NEAR(a.logLik, b.logLik, 1e-12);
  // One large tie group, beyond any enumeration: 40 of 200 rows fail together, frequencies 2
  // on half of the rows; both equal -log C(300, 60) after replication.
  std::vector<double> t, e, f, x;
  for (int i = 0; i < 200; ++i) {
    t.push_back(i < 40 ? 1.0 : 2.0 + i);
    e.push_back(i < 40 ? 1.0 : 0.0);
    f.push_back(i % 2 == 0 ? 2.0 : 1.0);
    x.push_back(std::sin(i * 0.3));
  }
  CoxData big;
  big.time = t;
  big.event = e;
  big.freq = f;
  big.x = x;
  big.p = 1;
  const double want = -(std::lgamma(301.0) - std::lgamma(61.0) - std::lgamma(241.0));
  const double b0[] = {0.0};
  for (Ties ties : {Ties::kDiscrete, Ties::kExact}) {
    CoxDerivatives got;
    ASSERT_EQ(CoxLogLikelihood(big, ties, b0, &got), kFitConverged);
    EXPECT_NEAR(got.logLik, want, 1e-9 * std::fabs(want));
  }
}

TEST(CoxTies, DiscreteIsTheExactLikelihoodOfTherneauAndGrambsch) {
  // Test data 1 of Therneau and Grambsch's appendix (the row with a missing status left out),
  // whose "exact" partial likelihood they derive by hand: 2 (b - log(3 e^b + 3)), with score
  // 2 / (e^b + 1) and information 2 e^b / (e^b + 1)^2. The score never vanishes, so the fit
  // runs away.
  const double t[] = {9, 1, 1, 6, 6, 8};
  const double e[] = {1, 1, 0, 1, 1, 0};
  const double x[] = {0, 1, 1, 1, 0, 0};
  CoxData c;
  c.time = t;
  c.event = e;
  c.x = x;
  c.p = 1;
  for (double b : {-1.0, 0.0, 0.5, 2.0}) {
    CoxDerivatives got;
    const double beta[] = {b};
    ASSERT_EQ(CoxLogLikelihood(c, Ties::kDiscrete, beta, &got), kFitConverged);
    const double r = std::exp(b);
    EXPECT_NEAR(got.logLik, 2 * (b - std::log(3 * r + 3)), 1e-13);
    EXPECT_NEAR(got.grad[0], 2 / (r + 1), 1e-13);
    EXPECT_NEAR(got.info[0], 2 * r / ((r + 1) * (r + 1)), 1e-13);
  }
  const CoxFit fit = FitCox(c, Ties::kDiscrete);
  EXPECT_EQ(fit.status, kFitSeparation) << FitStatusText(fit.status);
  EXPECT_EQ(fit.unbounded[0], 1);
}

TEST(CoxTies, WithoutTiesEveryMethodIsBreslow) {
  Small s = TieHeavy();
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    s.time[i] = 1.0 + static_cast<double>(i) * 0.37;
    s.freq[i] = 1;
  }
  const double beta[] = {0.3, -0.8};
  CoxDerivatives ref;
  ASSERT_EQ(CoxLogLikelihood(s.Data(), Ties::kBreslow, beta, &ref), kFitConverged);
  for (Ties t : {Ties::kEfron, Ties::kDiscrete, Ties::kExact}) {
    CoxDerivatives got;
    ASSERT_EQ(CoxLogLikelihood(s.Data(), t, beta, &got), kFitConverged);
    EXPECT_NEAR(got.logLik, ref.logLik, 1e-12);
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(got.grad[j], ref.grad[j], 1e-11);
    for (std::size_t j = 0; j < 4; ++j) EXPECT_NEAR(got.info[j], ref.info[j], 1e-11);
  }
}

TEST(CoxStrata, StratifiedLikelihoodIsTheSumOverStrata) {
  const Small s = TieHeavy();
  const double beta[] = {0.4, 0.9};
  CoxDerivatives all;
  ASSERT_EQ(CoxLogLikelihood(s.Data(), Ties::kEfron, beta, &all), kFitConverged);
  double sum = 0;
  for (std::int64_t st : {1, 2}) {
    Small part;
    for (std::size_t i = 0; i < s.time.size(); ++i)
      if (s.strata[i] == st) {
        part.time.push_back(s.time[i]);
        part.event.push_back(s.event[i]);
        part.freq.push_back(s.freq[i]);
        part.x.push_back(s.x[2 * i]);
        part.x.push_back(s.x[2 * i + 1]);
      }
    CoxData d = part.Data();
    d.strata = {};
    CoxDerivatives one;
    ASSERT_EQ(CoxLogLikelihood(d, Ties::kEfron, beta, &one), kFitConverged);
    sum += one.logLik;
  }
  EXPECT_NEAR(all.logLik, sum, 1e-12);
}

TEST(CoxAliasing, CollinearColumnIsAliasedAndTheRestIsTheReducedFit) {
  const testing::Design d = BuildDesign(ReferenceModel("lung"), false);
  // Append age + sex as a seventh column and a constant eighth column.
  std::vector<double> x;
  const std::size_t p = static_cast<std::size_t>(d.p);
  for (std::size_t i = 0; i < d.n(); ++i) {
    for (std::size_t j = 0; j < p; ++j) x.push_back(d.x[i * p + j]);
    x.push_back(d.x[i * p] + 2 * d.x[i * p + 1]);
    x.push_back(5.0);
  }
  CoxData c = testing::SpansOf<CoxData>(d);
  c.x = x;
  c.p = d.p + 2;
  const CoxFit fit = FitCox(c, Ties::kEfron);
  const CoxFit ref = FitCox(testing::SpansOf<CoxData>(d), Ties::kEfron);
  ASSERT_EQ(fit.status, kFitConverged);
  EXPECT_EQ(fit.df, d.p);
  for (std::size_t j = 0; j < p; ++j) {
    EXPECT_EQ(fit.aliased[j], 0);
    EXPECT_NEAR(fit.estimate[j], ref.estimate[j], 1e-10);
  }
  EXPECT_EQ(fit.aliased[p], 1);
  EXPECT_EQ(fit.aliased[p + 1], 1);
  EXPECT_EQ(fit.estimate[p], 0.0);
  EXPECT_EQ(fit.cov[p * (p + 2) + p], 0.0);
  EXPECT_NEAR(fit.logLik, ref.logLik, 1e-10);
}

TEST(CoxStatus, NoEventsNoRowsAndBadInput) {
  Small s = TieHeavy();
  std::fill(s.event.begin(), s.event.end(), 0.0);
  EXPECT_EQ(FitCox(s.Data(), Ties::kEfron).status, kFitNoEvents);
  std::fill(s.freq.begin(), s.freq.end(), 0.0);
  EXPECT_EQ(FitCox(s.Data(), Ties::kEfron).status, kFitNoData);
  CoxData bad = s.Data();
  bad.p = 3;
  EXPECT_EQ(FitCox(bad, Ties::kEfron).status, kFitBadInput);
  FitOptions opt;
  opt.gconv = 0;
  EXPECT_EQ(FitCox(TieHeavy().Data(), Ties::kEfron, opt).status, kFitBadInput);
  // The likelihood over all columns keeps a constant column (its derivatives are 0).
  std::vector<double> x;
  for (std::size_t i = 0; i < s.time.size(); ++i) {
    x.push_back(s.x[2 * i]);
    x.push_back(1.0);
  }
  const Small fresh = TieHeavy();
  CoxData c = fresh.Data();
  c.x = x;
  CoxDerivatives der;
  const double beta[] = {0.2, 0.5};
  ASSERT_EQ(CoxLogLikelihood(c, Ties::kEfron, beta, &der), kFitConverged);
  ASSERT_EQ(der.grad.size(), 2u);
  EXPECT_NEAR(der.grad[1], 0.0, 1e-12);
  EXPECT_NEAR(der.info[3], 0.0, 1e-12);
}

TEST(CoxStatus, ColumnWithoutInformationGivesASingularInformationMatrix) {
  // The second column varies only among rows censored before the first event: it is not
  // aliased in the design, but no risk set carries information about it.
  const double t[] = {0.5, 0.6, 2, 3, 4, 5, 6, 7};
  const double e[] = {0, 0, 1, 1, 0, 1, 1, 0};
  std::vector<double> x;
  for (int i = 0; i < 8; ++i) {
    x.push_back(std::cos(i * 2.1));
    x.push_back(i == 0 ? 1.0 : 0.0);
  }
  CoxData c;
  c.time = t;
  c.event = e;
  c.x = x;
  c.p = 2;
  const CoxFit fit = FitCox(c, Ties::kEfron);
  EXPECT_EQ(fit.status, kFitSingular) << FitStatusText(fit.status);
  EXPECT_EQ(fit.aliased[1], 0);
  EXPECT_TRUE(std::isnan(fit.cov[3]));
}

TEST(CoxStatus, RefusedBeforeTheFirstIteration) {
  // Values near 1e300 overflow the cross-products: named, not taken for a collinear column.
  const double t[] = {1, 2, 3, 4, 5, 6}, e[] = {1, 0, 1, 1, 0, 1};
  const double x[] = {1, 1e300, 2, -3e299, 3, 2e300, 4, 5e299, 5, -1e300, 6, 1e299};
  CoxData c;
  c.time = t;
  c.event = e;
  c.x = x;
  c.p = 2;
  CoxFit fit = FitCox(c, Ties::kEfron);
  EXPECT_EQ(fit.status, kFitHugeValues) << FitStatusText(fit.status);
  EXPECT_EQ(fit.hugeColumn, 1);
  // Five parameters that are not aliased, four events.
  const double wide[] = {1, 0, 0, 0, 0.3, 0, 1, 0, 0, 0.1, 0, 0, 1, 0, 0.4, 0, 0, 0, 1, 0.1, 0, 0, 0, 0, 0.9, 1, 1, 0, 1, 0.2};
  c.x = wide;
  c.p = 5;
  fit = FitCox(c, Ties::kBreslow);
  EXPECT_EQ(fit.aliased, std::vector<std::uint8_t>(5, 0));
  EXPECT_EQ(fit.status, kFitTooManyParameters) << FitStatusText(fit.status);
}

TEST(CoxStatus, SeparatedCovariateIsReportedAsUnbounded) {
  // Every failure has the largest x of its risk set: the likelihood rises towards 0 as b grows.
  CoxData c;
  std::vector<double> t, e, x;
  for (int i = 0; i < 12; ++i) {
    t.push_back(i + 1.0);
    e.push_back(i % 3 == 2 ? 0.0 : 1.0);
    x.push_back(12.0 - i);
    x.push_back(std::sin(i * 1.7));
  }
  c.time = t;
  c.event = e;
  c.x = x;
  c.p = 2;
  for (Ties ties : {Ties::kBreslow, Ties::kEfron, Ties::kExact}) {
    const CoxFit fit = FitCox(c, ties);
    EXPECT_EQ(fit.status, kFitSeparation) << FitStatusText(fit.status);
    EXPECT_EQ(fit.unbounded[0], 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Counting-process rows, case weights and score residuals.

// Tie-heavy (start, stop] rows in two strata with case weights and frequencies.
struct Counting {
  std::vector<double> entry, time, event, freq, weight, x;
  std::vector<std::int64_t> strata, cluster;
  [[nodiscard]] CoxData Data(bool weighted) const {
    CoxData c;
    c.time = time;
    c.event = event;
    c.freq = freq;
    c.x = x;
    c.strata = strata;
    c.p = 2;
    c.entry = entry;
    if (weighted) c.weight = weight;
    c.cluster = cluster;
    return c;
  }
};

Counting CountingRows() {
  Counting c;
  const double a[] = {0, 1, 0, 2, 0, 1, 0, 2.5, 0, 0, 1, 0, 0.5, 2, 0, 1};
  const double t[] = {1, 2, 2, 4, 3, 3, 2, 4, 1, 2, 2, 3, 3, 4, 1, 4};
  const double e[] = {0, 1, 1, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0};
  const double f[] = {1, 2, 1, 1, 1, 2, 1, 1, 2, 1, 1, 2, 1, 1, 1, 2};
  const double w[] = {0.5, 1.7, 1.0, 0.3, 2.2, 0.9, 1.4, 0.6, 1.1, 0.8, 2.0, 0.7, 1.3, 0.4, 1.6, 1.2};
  const double x1[] = {0.5, -1.0, 0.3, 1.2, 0.0, -0.4, 0.8, -0.2, 1.5, 0.1, 0.9, -0.7, 0.4, 1.1, -1.3, 0.6};
  for (int i = 0; i < 16; ++i) {
    c.entry.push_back(a[i]);
    c.time.push_back(t[i]);
    c.event.push_back(e[i]);
    c.freq.push_back(f[i]);
    c.weight.push_back(w[i]);
    c.strata.push_back(i < 8 ? 1 : 2);
    c.cluster.push_back(i / 3);
    c.x.push_back(x1[i]);
    c.x.push_back(i % 2 == 0 ? 1.0 : 0.0);
  }
  return c;
}

// The weighted BRESLOW or EFRON log likelihood straight from its definition: at each event
// time of a stratum the risk set is the rows with entry < t <= time; d counts replicate events
// and W their weight (cox.h).
double CountingOracle(const Counting& c, bool efron, bool weighted, const std::vector<double>& beta) {
  const std::size_t n = c.time.size();
  double ll = 0;
  std::vector<std::pair<std::int64_t, double>> seen;
  const auto eta = [&](std::size_t i) { return beta[0] * c.x[2 * i] + beta[1] * c.x[2 * i + 1]; };
  const auto wt = [&](std::size_t i) { return c.freq[i] * (weighted ? c.weight[i] : 1.0); };
  for (std::size_t i = 0; i < n; ++i) {
    if (c.event[i] == 0) continue;
    const std::pair<std::int64_t, double> key{c.strata[i], c.time[i]};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    double sumR = 0, sumD = 0, d = 0, w = 0, num = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (c.strata[j] != key.first || !(c.entry[j] < key.second && key.second <= c.time[j])) continue;
      sumR += wt(j) * std::exp(eta(j));
      if (c.event[j] != 0 && c.time[j] == key.second) {
        sumD += wt(j) * std::exp(eta(j));
        d += c.freq[j];
        w += wt(j);
        num += wt(j) * eta(j);
      }
    }
    ll += num;
    for (double l = 0; l < d; ++l) ll -= w / d * std::log(sumR - (efron ? l / d : 0.0) * sumD);
  }
  return ll;
}

TEST(CoxCountingProcess, WeightedLikelihoodScoreAndScoreResidualsMatchTheDefinition) {
  const Counting c = CountingRows();
  const std::vector<double> beta = {0.4, -0.3};
  for (const Ties ties : {Ties::kBreslow, Ties::kEfron}) {
    for (const bool weighted : {false, true}) {
      const CoxData data = c.Data(weighted);
      CoxDerivatives der;
      ASSERT_EQ(CoxLogLikelihood(data, ties, beta, &der), kFitConverged);
      const bool efron = ties == Ties::kEfron;
      EXPECT_NEAR(der.logLik, CountingOracle(c, efron, weighted, beta), 1e-12);
      // The score by central differences of the oracle, and as the weighted sum of the score
      // residuals.
      std::vector<double> residuals;
      ASSERT_EQ(CoxScoreResiduals(data, ties, beta, &residuals), kFitConverged);
      for (int j = 0; j < 2; ++j) {
        std::vector<double> up = beta, down = beta;
        up[static_cast<std::size_t>(j)] += 1e-6;
        down[static_cast<std::size_t>(j)] -= 1e-6;
        const double numeric = (CountingOracle(c, efron, weighted, up) - CountingOracle(c, efron, weighted, down)) / 2e-6;
        EXPECT_NEAR(der.grad[static_cast<std::size_t>(j)], numeric, 1e-7);
        double sum = 0;
        for (std::size_t i = 0; i < c.time.size(); ++i)
          sum += c.freq[i] * (weighted ? c.weight[i] : 1.0) * residuals[2 * i + static_cast<std::size_t>(j)];
        EXPECT_NEAR(sum, der.grad[static_cast<std::size_t>(j)], 1e-12);
      }
    }
  }
}

TEST(CoxCountingProcess, RobustCovarianceClustersAndRowsAndBadInput) {
  Counting c = CountingRows();
  std::fill(c.freq.begin(), c.freq.end(), 1.0);
  CoxData d = c.Data(true);
  d.robust = true;
  const CoxFit byCluster = FitCox(d, Ties::kEfron);
  ASSERT_EQ(byCluster.status, kFitConverged);
  ASSERT_EQ(byCluster.robustCov.size(), 4u);
  // A cluster per row is the robust covariance without clusters.
  std::vector<std::int64_t> own(c.time.size());
  std::iota(own.begin(), own.end(), 0);
  d.cluster = own;
  const CoxFit byRow = FitCox(d, Ties::kEfron);
  d.cluster = {};
  const CoxFit plain = FitCox(d, Ties::kEfron);
  for (std::size_t q = 0; q < 4; ++q) EXPECT_NEAR(byRow.robustCov[q], plain.robustCov[q], 1e-15);
  EXPECT_GT(std::fabs(byCluster.robustCov[0] - plain.robustCov[0]), 1e-6);  // the clusters matter
  // A start not below its stop, weights or ROBUST with DISCRETE and EXACT: nothing is fitted.
  EXPECT_EQ(FitCox(d, Ties::kDiscrete).status, kFitBadInput);
  c.entry[3] = c.time[3];
  EXPECT_EQ(FitCox(c.Data(false), Ties::kEfron).status, kFitBadInput);
}

}  // namespace
}  // namespace kav::fit
