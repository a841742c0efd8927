// Influence rows of model sources (PrepareForBeta) against a plain oracle of the formulas:
// Cox partial-likelihood score residuals with Breslow's and Efron's ties, and AFT (Weibull)
// score contributions, each times W·V; with and without FREQ (a record of frequency f gives
// the rows of its f replicates), tied times, and the fit check.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "data/score_prep.h"
#include "lev/lev.h"
#include "lev/model_builder.h"
#include "numeric/distributions.h"
#include "test_host.h"

namespace kav {
namespace {

using testing_host::Obs;
using testing_host::Step;
using testing_host::TestData;

// Tie-heavy survival data with a marker; frequencies 0..3.
std::vector<Obs> Sample() {
  return {{2, 1, 1, 0.5}, {2, 1, 2, -1.0}, {2, 0, 1, 0.3}, {3, 1, 1, 1.2}, {4, 0, 3, -0.4},
          {5, 1, 1, 0.8}, {5, 1, 0, 2.0}, {5, 1, 2, -0.7}, {7, 0, 1, 0.1}, {8, 1, 1, -1.5},
          {9, 1, 2, 0.9}, {9, 0, 1, 0.2}, {11, 1, 1, -0.2}, {12, 0, 1, 1.1}};
}

// The oracle's score contributions a_i (one parameter each, or intercept and slope for AFT)
// at beta, from the definitions over the raw observations.
struct Oracle {
  std::vector<Obs> o;
  int ties = 1;      // 1 Breslow, 2 Efron, 0 AFT Weibull
  double sigma = 1;  // AFT scale
  std::vector<std::vector<double>> Contributions(const std::vector<double>& beta) const {
    std::vector<std::vector<double>> a(o.size(), std::vector<double>(beta.size(), 0.0));
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (ties == 0) {
        const double z = (std::log(o[i].t) - beta[0] - beta[1] * o[i].x) / sigma;
        const double g = o[i].d == 1 ? std::exp(z) - 1 : std::exp(z);  // d(-log L)/dz
        a[i] = {g / sigma, g * o[i].x / sigma};
        continue;
      }
      if (o[i].d != 1) continue;
      double S0 = 0, S1 = 0, E0 = 0, E1 = 0, d = 0;
      for (const Obs& k : o) {
        if (k.t < o[i].t) continue;
        const double r = k.f * std::exp(beta[0] * k.x);
        S0 += r;
        S1 += r * k.x;
        if (k.t == o[i].t && k.d == 1) {
          E0 += r;
          E1 += r * k.x;
          d += k.f;
        }
      }
      if (ties == 1 || d == 0) {
        a[i][0] = o[i].x - S1 / S0;
      } else {
        double s = 0;
        for (int k = 0; k < d; ++k) s += o[i].x - (S1 - k / d * E1) / (S0 - k / d * E0);
        a[i][0] = s / d;
      }
    }
    return a;
  }
  std::vector<double> Score(const std::vector<double>& beta) const {
    std::vector<double> u(beta.size(), 0.0);
    const auto a = Contributions(beta);
    for (std::size_t i = 0; i < o.size(); ++i)
      for (std::size_t j = 0; j < u.size(); ++j) u[j] += o[i].f * a[i][j];
    return u;
  }
  // The estimates: Newton's method on the score with a finite-difference Jacobian.
  std::vector<double> Fit(std::vector<double> beta) const {
    for (int it = 0; it < 100; ++it) {
      const auto u = Score(beta);
      const std::size_t p = beta.size();
      std::vector<double> J(p * p);
      for (std::size_t j = 0; j < p; ++j) {
        auto b = beta;
        b[j] += 1e-6;
        const auto uj = Score(b);
        for (std::size_t i = 0; i < p; ++i) J[i * p + j] = (uj[i] - u[i]) / 1e-6;
      }
      std::vector<double> step(p);
      if (p == 1) {
        step[0] = u[0] / J[0];
      } else {
        const double det = J[0] * J[3] - J[1] * J[2];
        step[0] = (J[3] * u[0] - J[1] * u[1]) / det;
        step[1] = (-J[2] * u[0] + J[0] * u[1]) / det;
      }
      for (std::size_t j = 0; j < p; ++j) beta[j] -= step[j];
    }
    return beta;
  }
};

// Runs the data pass and PrepareForBeta for the current model over `o`; returns the status and
// the score rows by observation.
struct Prepared {
  int status = -1;
  std::vector<std::vector<double>> rows;
  double W = 0;
};

Prepared Prepare(const std::vector<Obs>& o, bool withFreq, int ties, const std::vector<double>& beta,
                 const std::vector<double>& cov, double sigma = 1) {
  Step s(testing_host::ToData(o, withFreq), "t", "e", {0}, {"x"}, withFreq ? "w" : "");
  const auto& ops = s.host.rt.ops();
  host::Pool* pool = nullptr;
  ops.poolCreate(&pool, 1 << 14, 0);
  lev::ModelBuilder b(s.ctx.components->inputData);
  b.Effect("x").Standardize(false).NoIntercept(ties != 0);
  lev::LevModel* m = b.Build(pool);
  EXPECT_NE(m, nullptr) << b.Error();
  m->flags = static_cast<std::uint8_t>(m->flags & ~lev::kNoIntercept);
  lev::LevContext* lc = lev::NewContext(pool, s.ctx.components->inputData, m);
  EXPECT_EQ(lev::zlevrgi(lc), lev::kRgiReady);
  std::vector<double> est = beta, packed = cov;
  ParmObject eo{est.data(), est.size(), 0, 0}, co{packed.data(), packed.size(), 0, 0};
  SourceNode node{};
  node.isCurrentModel = 1;
  node.model = lc;
  node.estObject = &eo;
  node.covObject = &co;
  node.kind = ties == 0 ? 2 : 1;
  node.hazOption = ties;
  node.derivFn = zprbwwb;
  node.distScale = sigma;
  node.logTime = 1;
  s.ctx.sourceHead = s.ctx.sourceTail = &node;
  s.ctx.storeSourceCount = 1;
  Prepared out;
  EXPECT_EQ(s.DataPass(), 0);
  out.status = PrepareForBeta(&s.ctx);
  const AnalysisData* ad = s.ctx.analysisData;
  out.W = static_cast<double>(ad->totalWeight);
  const auto p = static_cast<std::size_t>(m->nParm);
  if (node.scoreRows != nullptr) {
    for (std::int64_t i = 0; i < ad->recordCount; ++i)
      out.rows.emplace_back(node.scoreRows + static_cast<std::size_t>(i) * p, node.scoreRows + static_cast<std::size_t>(i + 1) * p);
  }
  s.ctx.sourceHead = s.ctx.sourceTail = nullptr;
  ops.poolDelete(pool);
  return out;
}

struct Case {
  const char* name;
  int ties;
  bool freq;
};

class InfluenceRows : public ::testing::TestWithParam<Case> {};

TEST_P(InfluenceRows, EqualThePlainOracle) {
  const Case c = GetParam();
  std::vector<Obs> o = Sample();
  if (!c.freq) o = testing_host::Replicate(o);
  Oracle oracle{o, c.ties, 1.3};
  const std::vector<double> beta = oracle.Fit(c.ties == 0 ? std::vector<double>{1.0, 0.0} : std::vector<double>{0.0});
  const std::vector<double> cov = c.ties == 0 ? std::vector<double>{0.5, 0.1, 0.3} : std::vector<double>{0.7};
  const Prepared got = Prepare(o, c.freq, c.ties, beta, cov, 1.3);
  ASSERT_EQ(got.status, 0);
  const auto a = oracle.Contributions(beta);
  ASSERT_EQ(got.rows.size(), o.size());
  const std::size_t p = beta.size();
  for (std::size_t i = 0; i < o.size(); ++i) {
    for (std::size_t r = 0; r < p; ++r) {
      double want = 0;
      for (std::size_t j = 0; j < p; ++j) {
        const std::size_t h = std::max(r, j), l = std::min(r, j);
        want += got.W * cov[h * (h + 1) / 2 + l] * a[i][j];
      }
      EXPECT_NEAR(got.rows[i][r], want, 1e-10) << "obs " << i << " row " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ScorePrep, InfluenceRows,
                         ::testing::Values(Case{"BreslowFreq", 1, true}, Case{"BreslowReplicated", 1, false},
                                           Case{"EfronFreq", 2, true}, Case{"EfronReplicated", 2, false},
                                           Case{"WeibullFreq", 0, true}, Case{"WeibullReplicated", 0, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// A record of frequency f has the row of each of its f replicates.
TEST(ScorePrep, FrequencyEqualsReplicatedRows) {
  for (int ties : {1, 2}) {
    const std::vector<Obs> o = Sample();
    const Oracle oracle{o, ties, 1};
    const std::vector<double> beta = oracle.Fit({0.0});
    const Prepared f = Prepare(o, true, ties, beta, {0.7});
    const Prepared r = Prepare(testing_host::Replicate(o), false, ties, beta, {0.7});
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(r.status, 0);
    std::size_t k = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
      for (int c = 0; c < static_cast<int>(o[i].f); ++c, ++k) EXPECT_NEAR(f.rows[i][0], r.rows[k][0], 1e-12) << ties << " " << i;
    }
    EXPECT_EQ(k, r.rows.size());
  }
}

// Efron's block whose events all have frequency 0: no division by zero, Breslow's residual.
TEST(ScorePrep, EfronBlockOfZeroFrequencyEvents) {
  std::vector<Obs> o = Sample();
  o.push_back({6, 1, 0, 0.4});
  o.push_back({6, 1, 0, -0.3});
  const Oracle oracle{o, 2, 1};
  const std::vector<double> beta = oracle.Fit({0.0});
  const Prepared got = Prepare(o, true, 2, beta, {0.7});
  ASSERT_EQ(got.status, 0);
  const auto a = oracle.Contributions(beta);
  for (std::size_t i = 0; i < o.size(); ++i) {
    ASSERT_TRUE(std::isfinite(got.rows[i][0]));
    EXPECT_NEAR(got.rows[i][0], got.W * 0.7 * a[i][0], 1e-10);
  }
}

// Estimates of other data: a score far from zero in any component stops the run (220).
TEST(ScorePrep, EstimatesThatDoNotFitStop) {
  const Prepared got = Prepare(Sample(), true, 1, {3.0}, {0.7});
  EXPECT_EQ(got.status, 16);
  const Prepared aft = Prepare(Sample(), true, 0, {1.0, 0.0}, {0.5, 0.1, 0.3}, 1.3);
  EXPECT_EQ(aft.status, 16);
}

}  // namespace
}  // namespace kav
