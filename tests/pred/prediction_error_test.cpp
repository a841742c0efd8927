// Predicted survival, Brier scores, IPA and their standard errors against riskRegression's
// Score and predictCox on lung; each formula against a plain oracle written from its
// definition on small data with ties between events and censorings; frequencies against
// replicated rows; refusals with missing values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "fit/baseline_hazard.h"
#include "pred/prediction_error.h"
#include "reference_data.h"

namespace kav::pred {
namespace {

using fit::testing::BuildDesign;
using fit::testing::Design;
using fit::testing::ReferenceModel;

// (model, stat, t) -> value of the riskRegression peer file.
std::map<std::tuple<std::string, std::string, double>, double> PeerValues() {
  const fit::testing::Table t = fit::testing::ReadCsv(KAV_BRIER_REFERENCE);
  std::map<std::tuple<std::string, std::string, double>, double> out;
  for (std::size_t r = 0; r < t.Rows(); ++r) {
    out[{t.Col("model")[r], t.Col("stat")[r], std::stod(t.Col("t")[r])}] = std::stod(t.Col("value")[r]);
  }
  return out;
}

struct LungCase {
  const char* model;
  fit::Ties ties;
};

class LungPeer : public ::testing::TestWithParam<LungCase> {};

TEST_P(LungPeer, SurvivalBrierIpaAndStandardErrorsMatchRiskRegression) {
  const auto peer = PeerValues();
  const Design d = BuildDesign(ReferenceModel("lung"), false);
  ASSERT_EQ(d.n(), 213u);
  const fit::CoxData cd = fit::testing::SpansOf<fit::CoxData>(d);
  const fit::CoxFit f = fit::FitCox(cd, GetParam().ties);
  ASSERT_EQ(f.status, fit::kFitConverged);
  const fit::BaselineHazard h = fit::CoxBaselineHazard(cd, f.estimate, GetParam().ties);
  std::vector<double> eta(d.n(), 0);
  for (std::size_t i = 0; i < d.n(); ++i)
    for (int j = 0; j < d.p; ++j) eta[i] += d.x[i * static_cast<std::size_t>(d.p) + static_cast<std::size_t>(j)] * f.estimate[static_cast<std::size_t>(j)];
  const Sample s{d.time, d.event, {}};
  const SampleSums sums(s);
  const std::string model = GetParam().model;
  for (double t : {180.0, 365.0, 730.0}) {
    std::vector<double> surv(d.n()), null(d.n(), sums.SurvivalAt(t));
    for (std::size_t i = 0; i < d.n(); ++i) surv[i] = h.Survival(t, eta[i]);
    for (int r = 1; r <= 5; ++r) {
      EXPECT_NEAR(surv[static_cast<std::size_t>(r - 1)], peer.at({model, "Surv_row" + std::to_string(r), t}), 1e-8)
          << model << " row " << r << " t " << t;
    }
    const BrierValue bm = BrierScore(sums, t, surv, true);
    const BrierValue b0 = BrierScore(sums, t, null, true);
    ASSERT_EQ(bm.status, kPredOk);
    ASSERT_EQ(b0.status, kPredOk);
    EXPECT_NEAR(bm.brier, peer.at({model, "Brier", t}), 1e-8) << t;
    EXPECT_NEAR(b0.brier, peer.at({"null", "Brier", t}), 1e-8) << t;
    fit::testing::ExpectRel(bm.se, peer.at({model, "BrierSE", t}), 1e-9, model + " SE");
    fit::testing::ExpectRel(b0.se, peer.at({"null", "BrierSE", t}), 1e-9, "null SE");
    const IpaValue ipa = Ipa(sums, bm, b0);
    ASSERT_TRUE(ipa.ok);
    EXPECT_NEAR(ipa.ipa, peer.at({model, "IPA", t}), 1e-8) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Ties, LungPeer,
                         ::testing::Values(LungCase{"cox-breslow", fit::Ties::kBreslow},
                                           LungCase{"cox-efron", fit::Ties::kEfron}),
                         [](const auto& tp) { return std::string(tp.param.ties == fit::Ties::kEfron ? "Efron" : "Breslow"); });

// Veteran, karno + age + trt with a baseline per cell type: the stratified fit's predicted
// survival of rows from each cell type, and its Brier scores, standard errors and IPA against
// the pooled Kaplan-Meier (riskRegression's null model), against predictCox and Score.
class VeteranStrataPeer : public ::testing::TestWithParam<LungCase> {};

TEST_P(VeteranStrataPeer, PerStratumSurvivalAndBrierMatchRiskRegression) {
  const fit::testing::Table ref = fit::testing::ReadCsv(KAV_BRIER_STRATA_REFERENCE);
  std::map<std::tuple<std::string, std::string, std::string, double>, double> peer;
  for (std::size_t r = 0; r < ref.Rows(); ++r) {
    peer[{ref.Col("case")[r], ref.Col("model")[r], ref.Col("stat")[r], std::stod(ref.Col("t")[r])}] = std::stod(ref.Col("value")[r]);
  }
  ASSERT_EQ(peer.size(), 69u);  // the null model is written once per tie method
  const Design d = BuildDesign({"veteran", "time", "status", {"1"}, {{"karno", false}, {"age", false}, {"trt", false}}}, false);
  ASSERT_EQ(d.n(), 137u);
  // Stratum ids in the order of the cell types' first appearance (any numbering will do).
  const fit::testing::Table vet = fit::testing::ReadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/veteran.csv");
  std::vector<std::int64_t> strata;
  std::vector<std::string> seen;
  for (const std::string& c : vet.Col("celltype")) {
    const auto it = std::find(seen.begin(), seen.end(), c);
    strata.push_back(it - seen.begin());
    if (it == seen.end()) seen.push_back(c);
  }
  ASSERT_EQ(seen.size(), 4u);
  fit::CoxData cd = fit::testing::SpansOf<fit::CoxData>(d);
  cd.strata = strata;
  const fit::CoxFit f = fit::FitCox(cd, GetParam().ties);
  ASSERT_EQ(f.status, fit::kFitConverged);
  const std::vector<fit::BaselineHazard> h = fit::CoxStrataBaselineHazards(cd, f.estimate, GetParam().ties);
  ASSERT_EQ(h.size(), 4u);
  std::vector<double> eta(d.n(), 0);
  for (std::size_t i = 0; i < d.n(); ++i)
    for (std::size_t j = 0; j < 3; ++j) eta[i] += d.x[i * 3 + j] * f.estimate[j];
  const SampleSums sums(Sample{d.time, d.event, {}});
  const std::string model = GetParam().model;
  for (double t : {30.0, 90.0, 180.0}) {
    std::vector<double> surv(d.n()), null(d.n(), sums.SurvivalAt(t));
    for (std::size_t i = 0; i < d.n(); ++i) surv[i] = h[static_cast<std::size_t>(strata[i])].Survival(t, eta[i]);
    for (int r : {1, 30, 60, 90, 120}) {
      EXPECT_NEAR(surv[static_cast<std::size_t>(r - 1)], peer.at({"veteran", model, "Surv_row" + std::to_string(r), t}), 1e-8)
          << model << " row " << r << " t " << t;
    }
    const BrierValue bm = BrierScore(sums, t, surv, true);
    const BrierValue b0 = BrierScore(sums, t, null, true);
    ASSERT_EQ(bm.status, kPredOk);
    EXPECT_NEAR(bm.brier, peer.at({"veteran", model, "Brier", t}), 1e-8) << t;
    EXPECT_NEAR(b0.brier, peer.at({"veteran", "null", "Brier", t}), 1e-8) << t;
    EXPECT_NEAR(bm.se, peer.at({"veteran", model, "BrierSE", t}), 1e-8) << t;
    EXPECT_NEAR(b0.se, peer.at({"veteran", "null", "BrierSE", t}), 1e-8) << t;
    const IpaValue ipa = Ipa(sums, bm, b0);
    ASSERT_TRUE(ipa.ok);
    EXPECT_NEAR(ipa.ipa, peer.at({"veteran", model, "IPA", t}), 1e-8) << t;
  }
  // The stratified slope of the model's own linear predictor on its fitting rows is 1.
  const Slope sl = CalibrationSlope(Sample{d.time, d.event, {}}, eta, GetParam().ties, strata);
  ASSERT_TRUE(sl.ok);
  EXPECT_NEAR(sl.slope, 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Ties, VeteranStrataPeer,
                         ::testing::Values(LungCase{"cox-breslow", fit::Ties::kBreslow},
                                           LungCase{"cox-efron", fit::Ties::kEfron}),
                         [](const auto& tp) { return std::string(tp.param.ties == fit::Ties::kEfron ? "Efron" : "Breslow"); });

// ---- plain oracles on small data with ties ---------------------------------------------------

// Events and censorings tied at 2, 4 and 7; predictions in (0, 1).
struct Small {
  std::vector<double> time{1, 2, 2, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 9, 10};
  std::vector<double> event{1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0};
  std::vector<double> freq{1, 2, 1, 3, 1, 1, 2, 1, 2, 1, 1, 1, 2, 1, 1};
  std::vector<double> x{0.3, -1.0, 0.5, 1.2, -0.4, 0.0, 0.8, -0.7, 0.2, 1.5, -1.3, 0.6, -0.2, 0.9, -0.5};
  std::vector<double> Surv(double t) const {
    std::vector<double> s(time.size());
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::exp(-0.08 * t * std::exp(x[i]));
    return s;
  }
};

// The Brier score from its definition with real weights w: G by the product-limit over the
// censorings (events first at a tie: they are not at risk of the censoring), summed row by
// row. O(n^2).
double BrierByDefinition(const std::vector<double>& time, const std::vector<double>& event,
                         const std::vector<double>& w, const std::vector<double>& surv, double t) {
  auto G = [&](double s, bool strictly) {
    std::vector<double> cens;
    for (std::size_t i = 0; i < time.size(); ++i)
      if (event[i] == 0 && (strictly ? time[i] < s : time[i] <= s)) cens.push_back(time[i]);
    std::sort(cens.begin(), cens.end());
    cens.erase(std::unique(cens.begin(), cens.end()), cens.end());
    double g = 1;
    for (double c : cens) {
      double y = 0, cw = 0;
      for (std::size_t i = 0; i < time.size(); ++i) {
        if (time[i] > c || (time[i] == c && event[i] == 0)) y += w[i];
        if (time[i] == c && event[i] == 0) cw += w[i];
      }
      g *= 1 - cw / y;
    }
    return g;
  };
  double sum = 0, total = 0;
  for (std::size_t i = 0; i < time.size(); ++i) {
    total += w[i];
    if (time[i] <= t && event[i] != 0) sum += w[i] * surv[i] * surv[i] / G(time[i], true);
    if (time[i] > t) sum += w[i] * (1 - surv[i]) * (1 - surv[i]) / G(t, false);
  }
  return sum / total;
}

// The influence function from its definition: for every row k and every contribution j,
// the integral of row k's censoring martingale dN^C_k(u) - 1{T_k >= u} C(u)/Y(u) over
// u <= s_j (s_j = T_j- for a case, t for a control), divided by Y(u)/N. O(n^2 m).
std::vector<double> InfluenceByDefinition(const std::vector<double>& time, const std::vector<double>& event,
                                          const std::vector<double>& w, const std::vector<double>& surv, double t) {
  const double bs = BrierByDefinition(time, event, w, surv, t);
  const std::size_t n = time.size();
  std::vector<double> a(n);
  auto G = [&](double s, bool strictly) {
    double g = 1;
    std::vector<double> cens;
    for (std::size_t i = 0; i < n; ++i)
      if (event[i] == 0 && (strictly ? time[i] < s : time[i] <= s)) cens.push_back(time[i]);
    std::sort(cens.begin(), cens.end());
    cens.erase(std::unique(cens.begin(), cens.end()), cens.end());
    for (double c : cens) {
      double yc = 0, cw = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (time[i] > c || (time[i] == c && event[i] == 0)) yc += w[i];
        if (time[i] == c && event[i] == 0) cw += w[i];
      }
      g *= 1 - cw / yc;
    }
    return g;
  };
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = 0;
    if (time[i] <= t && event[i] != 0) a[i] = surv[i] * surv[i] / G(time[i], true);
    if (time[i] > t) a[i] = (1 - surv[i]) * (1 - surv[i]) / G(t, false);
  }
  std::vector<double> u;
  for (std::size_t i = 0; i < n; ++i)
    if (event[i] == 0) u.push_back(time[i]);
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  std::vector<double> phi(n);
  for (std::size_t k = 0; k < n; ++k) {
    double sum = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const bool isCase = time[j] <= t && event[j] != 0;
      if (!isCase && !(time[j] > t)) continue;
      double h = 0;
      for (double c : u) {
        if (isCase ? !(c < time[j]) : !(c <= t)) continue;
        double y = 0, cw = 0;
        for (std::size_t i = 0; i < n; ++i) {
          if (time[i] >= c) y += w[i];
          if (time[i] == c && event[i] == 0) cw += w[i];
        }
        const double dN = time[k] == c && event[k] == 0 ? 1.0 : 0.0;
        const double atRisk = time[k] >= c ? 1.0 : 0.0;
        h += (dN - atRisk * cw / y) / y;
      }
      sum += w[j] * a[j] * h;
    }
    phi[k] = a[k] - bs + sum;
  }
  return phi;
}

TEST(BrierOracle, ScoreAndInfluenceFunctionMatchTheDefinition) {
  const Small d;
  const Sample s{d.time, d.event, d.freq};
  const SampleSums sums(s);
  const double total = std::accumulate(d.freq.begin(), d.freq.end(), 0.0);
  // Times at an event, at a censoring, at a tie of both, between times and before the first.
  for (double t : {0.5, 2.0, 3.0, 4.0, 5.5, 7.0, 9.0}) {
    const std::vector<double> surv = d.Surv(t);
    const BrierValue b = BrierScore(sums, t, surv, true);
    ASSERT_EQ(b.status, kPredOk) << t;
    EXPECT_NEAR(b.brier, BrierByDefinition(d.time, d.event, d.freq, surv, t), 1e-14) << t;
    const std::vector<double> phi = InfluenceByDefinition(d.time, d.event, d.freq, surv, t);
    double ss = 0;
    for (std::size_t k = 0; k < d.time.size(); ++k) {
      EXPECT_NEAR(b.influence[k], phi[k], 1e-13) << "t " << t << " row " << k;
      ss += d.freq[k] * phi[k] * phi[k];
    }
    EXPECT_NEAR(b.se, std::sqrt(ss / (total - 1) / total), 1e-14) << t;
  }
}

// Frequencies are replicate counts: every estimate equals the one on replicated rows.
TEST(BrierOracle, FrequenciesEqualReplicatedRows) {
  const Small d;
  std::vector<double> rt, re, rx;
  std::vector<std::size_t> origin;
  for (std::size_t i = 0; i < d.time.size(); ++i)
    for (int c = 0; c < static_cast<int>(d.freq[i]); ++c) {
      rt.push_back(d.time[i]);
      re.push_back(d.event[i]);
      rx.push_back(d.x[i]);
      origin.push_back(i);
    }
  const SampleSums sf(Sample{d.time, d.event, d.freq}), sr(Sample{rt, re, {}});
  for (double t : {2.0, 4.0, 7.0}) {
    const std::vector<double> surv = d.Surv(t);
    std::vector<double> rsurv(rt.size()), nf(d.time.size(), sf.SurvivalAt(t)), nr(rt.size(), sr.SurvivalAt(t));
    for (std::size_t i = 0; i < rt.size(); ++i) rsurv[i] = surv[origin[i]];
    const BrierValue a = BrierScore(sf, t, surv, true), b = BrierScore(sr, t, rsurv, true);
    EXPECT_NEAR(a.brier, b.brier, 1e-14);
    EXPECT_NEAR(a.se, b.se, 1e-14);
    for (std::size_t i = 0; i < rt.size(); ++i) EXPECT_NEAR(a.influence[origin[i]], b.influence[i], 1e-13);
    const BrierValue a0 = BrierScore(sf, t, nf, true), b0 = BrierScore(sr, t, nr, true);
    const Difference da = Differ(sf, a, a0), db = Differ(sr, b, b0);
    EXPECT_NEAR(da.value, db.value, 1e-14);
    EXPECT_NEAR(da.se, db.se, 1e-14);
    const IpaValue ia = Ipa(sf, a, a0), ib = Ipa(sr, b, b0);
    EXPECT_NEAR(ia.ipa, ib.ipa, 1e-13);
    EXPECT_NEAR(ia.se, ib.se, 1e-13);
    const Calibration ca = CalibrationAt(Sample{d.time, d.event, d.freq}, t, surv, 3);
    const Calibration cb = CalibrationAt(Sample{rt, re, {}}, t, rsurv, 3);
    ASSERT_EQ(ca.groups.size(), cb.groups.size());
    for (std::size_t g = 0; g < ca.groups.size(); ++g) {
      EXPECT_NEAR(ca.groups[g].observed, cb.groups[g].observed, 1e-14);
      EXPECT_NEAR(ca.groups[g].predicted, cb.groups[g].predicted, 1e-14);
    }
    EXPECT_NEAR(ca.ratio, cb.ratio, 1e-14);
  }
  const Slope sa = CalibrationSlope(Sample{d.time, d.event, d.freq}, d.x), sb = CalibrationSlope(Sample{rt, re, {}}, rx);
  ASSERT_TRUE(sa.ok && sb.ok);
  EXPECT_NEAR(sa.slope, sb.slope, 1e-9);
}

// The difference of two sources: its standard error from the difference of the influence
// functions, the chi-square its square over the variance; a source against itself is no test.
TEST(BrierOracle, DifferenceOfSources) {
  const Small d;
  const SampleSums sums(Sample{d.time, d.event, d.freq});
  const double t = 5.5;
  std::vector<double> s1 = d.Surv(t), s2(d.time.size(), sums.SurvivalAt(t));
  const BrierValue a = BrierScore(sums, t, s1, true), b = BrierScore(sums, t, s2, true);
  const Difference diff = Differ(sums, a, b);
  ASSERT_TRUE(diff.ok);
  EXPECT_NEAR(diff.value, a.brier - b.brier, 1e-15);
  double var = 0;
  for (std::size_t k = 0; k < d.time.size(); ++k) var += d.freq[k] * std::pow(a.influence[k] - b.influence[k], 2);
  const double total = std::accumulate(d.freq.begin(), d.freq.end(), 0.0);
  EXPECT_NEAR(diff.se, std::sqrt(var / (total - 1) / total), 1e-15);
  EXPECT_NEAR(diff.chiSq, std::pow(diff.value / diff.se, 2), 1e-12);
  EXPECT_GT(diff.p, 0);
  EXPECT_LT(diff.p, 1);
  EXPECT_FALSE(Differ(sums, a, a).ok);
}

// The integrated score against a fine midpoint rule of the definition over (0, tau).
TEST(BrierOracle, IntegratedBrierIsTheAreaUnderTheStepFunction) {
  const Small d;
  const SampleSums sums(Sample{d.time, d.event, d.freq});
  const double tau = 8.5;
  // Predictions that change only at the sample's times: the Kaplan-Meier of the sample.
  const SurvivalAt km = [&](double u, std::span<double> out) { std::fill(out.begin(), out.end(), sums.SurvivalAt(u)); };
  const IntegratedValue v = IntegratedBrier(sums, km, tau);
  ASSERT_EQ(v.status, kPredOk);
  const int steps = 20000;
  double area = 0;
  for (int k = 0; k < steps; ++k) {
    const double u = (k + 0.5) * tau / steps;
    std::vector<double> s(d.time.size(), sums.SurvivalAt(u));
    area += BrierByDefinition(d.time, d.event, d.freq, s, u) * tau / steps;
  }
  EXPECT_NEAR(v.ibs, area / tau, 2e-4);
}

// Calibration: groups of predicted risk with the Kaplan-Meier of each; one group is the sample.
TEST(Calibration, GroupsAndObservedOverExpected) {
  const Small d;
  const Sample s{d.time, d.event, d.freq};
  const SampleSums sums(s);
  const double t = 5.5;
  const std::vector<double> surv = d.Surv(t);
  const Calibration one = CalibrationAt(s, t, surv, 1);
  ASSERT_EQ(one.status, kPredOk);
  ASSERT_EQ(one.groups.size(), 1u);
  double expected = 0;
  for (std::size_t i = 0; i < surv.size(); ++i) expected += d.freq[i] * (1 - surv[i]);
  expected /= sums.Total();
  EXPECT_NEAR(one.groups[0].observed, 1 - sums.SurvivalAt(t), 1e-15);
  EXPECT_NEAR(one.expected, expected, 1e-15);
  EXPECT_NEAR(one.ratio, (1 - sums.SurvivalAt(t)) / expected, 1e-14);
  const Calibration three = CalibrationAt(s, t, surv, 3);
  ASSERT_EQ(three.groups.size(), 3u);
  // Each group is a run of rows in ascending predicted risk; its observed risk is the
  // Kaplan-Meier of its own rows, recomputed here on that subset.
  std::vector<std::size_t> order(surv.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return surv[a] > surv[b]; });
  double w = 0;
  std::size_t next = 0;
  for (std::size_t g = 0; g < 3; ++g) {
    w += three.groups[g].weight;
    if (g > 0) {
      EXPECT_GT(three.groups[g].predicted, three.groups[g - 1].predicted);
    }
    std::vector<double> gt, ge, gf;
    double taken = 0;
    while (taken < three.groups[g].weight) {
      const std::size_t i = order[next++];
      gt.push_back(d.time[i]);
      ge.push_back(d.event[i]);
      gf.push_back(d.freq[i]);
      taken += d.freq[i];
    }
    const SampleSums sub(Sample{gt, ge, gf});
    ASSERT_TRUE(three.groups[g].observedOk);
    EXPECT_NEAR(three.groups[g].observed, 1 - sub.SurvivalAt(t), 1e-15) << g;
  }
  EXPECT_NEAR(w, sums.Total(), 0);
  // A rescaled score rescales the slope.
  const Slope a = CalibrationSlope(s, d.x);
  std::vector<double> x2(d.x.size());
  for (std::size_t i = 0; i < x2.size(); ++i) x2[i] = 2 * d.x[i];
  const Slope b = CalibrationSlope(s, x2);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NEAR(b.slope, a.slope / 2, 1e-7);
}

// Refusals: missing values with a status, never a number.
TEST(BrierRefusals, NoEventsAfterFollowUpBadTimeAndMissingPrediction) {
  const Small d;
  const SampleSums sums(Sample{d.time, d.event, d.freq});
  std::vector<double> surv = d.Surv(4);
  EXPECT_EQ(BrierScore(sums, 10.0, surv, true).status, kPredAfterFollowUp);  // nobody after 10
  EXPECT_EQ(BrierScore(sums, 12.0, surv, true).status, kPredAfterFollowUp);
  EXPECT_EQ(BrierScore(sums, -1.0, surv, true).status, kPredBadTime);
  EXPECT_EQ(IntegratedBrier(sums, [](double, std::span<double> o) { std::fill(o.begin(), o.end(), 0.5); }, 11.0).status,
            kPredAfterFollowUp);
  surv[3] = std::nan("");
  EXPECT_EQ(BrierScore(sums, 4.0, surv, true).status, kPredNoPrediction);
  surv[3] = 1.5;
  EXPECT_EQ(BrierScore(sums, 4.0, surv, true).status, kPredNoPrediction);
  const std::vector<double> none(d.time.size(), 0.0);
  const SampleSums noEvents(Sample{d.time, none, d.freq});
  EXPECT_EQ(BrierScore(noEvents, 4.0, d.Surv(4), true).status, kPredNoEvents);
  EXPECT_EQ(CalibrationAt(Sample{d.time, none, d.freq}, 4.0, d.Surv(4), 3).status, kPredNoEvents);
  EXPECT_EQ(CalibrationAt(Sample{d.time, d.event, d.freq}, 10.0, d.Surv(10), 3).status, kPredAfterFollowUp);
  const BrierValue bad = BrierScore(sums, 12.0, d.Surv(12), true);
  EXPECT_FALSE(Ipa(sums, bad, bad).ok);
}

// ---- baseline hazard --------------------------------------------------------------------------

// Breslow's and the Efron-type increments from their definitions; frequencies as replicates.
TEST(BaselineHazard, BreslowAndEfronMatchTheirDefinitions) {
  const Small d;
  const double b = 0.7;
  for (fit::Ties ties : {fit::Ties::kBreslow, fit::Ties::kEfron, fit::Ties::kDiscrete}) {
    fit::CoxData cd{d.time, d.event, d.freq, d.x, {}, 1};
    const fit::BaselineHazard h = fit::CoxBaselineHazard(cd, std::vector<double>{b}, ties);
    double cum = 0;
    std::vector<double> evTimes;
    for (std::size_t i = 0; i < d.time.size(); ++i)
      if (d.event[i] != 0) evTimes.push_back(d.time[i]);
    std::sort(evTimes.begin(), evTimes.end());
    evTimes.erase(std::unique(evTimes.begin(), evTimes.end()), evTimes.end());
    ASSERT_EQ(h.time, evTimes);
    for (std::size_t m = 0; m < evTimes.size(); ++m) {
      double risk = 0, riskD = 0, dd = 0;
      for (std::size_t i = 0; i < d.time.size(); ++i) {
        const double r = d.freq[i] * std::exp(b * d.x[i]);
        if (d.time[i] >= evTimes[m]) risk += r;
        if (d.time[i] == evTimes[m] && d.event[i] != 0) {
          riskD += r;
          dd += d.freq[i];
        }
      }
      double inc = 0;
      if (ties == fit::Ties::kEfron) {
        for (int l = 0; l < static_cast<int>(dd); ++l) inc += 1 / (risk - l / dd * riskD);
      } else {
        inc = dd / risk;
      }
      cum += inc;
      // S(t | x) on the uncentred scale.
      for (double x : {-1.0, 0.0, 2.0}) {
        EXPECT_NEAR(h.Survival(evTimes[m], b * x), std::exp(-cum * std::exp(b * x)), 1e-14);
        EXPECT_NEAR(h.Survival(evTimes[m] - 1e-9, b * x), std::exp(-(cum - inc) * std::exp(b * x)), 1e-14);
      }
    }
    EXPECT_EQ(h.At(0.5), 0.0);
  }
}

// Each stratum's step function is the one-risk-set estimator over that stratum's rows alone,
// at the centre of all rows; a stratum without an event has none (survival 1).
TEST(BaselineHazard, StrataAreTheirOwnRiskSets) {
  const Small d;
  const std::vector<std::int64_t> strata{0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 2};
  const std::vector<double> beta{0.7};
  for (fit::Ties ties : {fit::Ties::kBreslow, fit::Ties::kEfron}) {
    const std::vector<fit::BaselineHazard> h = fit::CoxStrataBaselineHazards(fit::CoxData{d.time, d.event, d.freq, d.x, strata, 1}, beta, ties);
    ASSERT_EQ(h.size(), 3u);
    const fit::BaselineHazard all = fit::CoxBaselineHazard(fit::CoxData{d.time, d.event, d.freq, d.x, {}, 1}, beta, ties);
    for (std::int64_t s = 0; s < 2; ++s) {
      std::vector<double> time, event, freq, x;
      for (std::size_t i = 0; i < d.time.size(); ++i) {
        if (strata[i] != s) continue;
        time.push_back(d.time[i]);
        event.push_back(d.event[i]);
        freq.push_back(d.freq[i]);
        x.push_back(d.x[i]);
      }
      const fit::BaselineHazard alone = fit::CoxBaselineHazard(fit::CoxData{time, event, freq, x, {}, 1}, beta, ties);
      const fit::BaselineHazard& hs = h[static_cast<std::size_t>(s)];
      EXPECT_EQ(hs.centre, all.centre);
      ASSERT_EQ(hs.time, alone.time);
      for (double t : {1.0, 2.0, 4.5, 7.0, 9.0, 11.0})
        for (double eta : {-0.7, 0.0, 1.4}) EXPECT_NEAR(hs.Survival(t, eta), alone.Survival(t, eta), 1e-14) << s << " " << t;
    }
    EXPECT_TRUE(h[2].Empty());
    EXPECT_EQ(h[2].Survival(10.0, 0.3), 1.0);
  }
}

// An AFT model's survival is its distribution's: Weibull exp(-exp(z)), lognormal 1 - Phi(z),
// loglogistic 1 / (1 + exp(z)), normal on the time scale; the generalized gamma at q = 1 is
// the Weibull.
TEST(AftSurvival, StandardDistributionsAtTheLinearPredictor) {
  const double eta = 1.3, sigma = 0.6, t = 4.5;
  const double z = (std::log(t) - eta) / sigma;
  EXPECT_NEAR(fit::AftSurvival(fit::AftDist::kWeibull, eta, sigma, 0, t), std::exp(-std::exp(z)), 1e-14);
  EXPECT_NEAR(fit::AftSurvival(fit::AftDist::kLognormal, eta, sigma, 0, t), 0.5 * std::erfc(z / std::sqrt(2.0)), 1e-13);
  EXPECT_NEAR(fit::AftSurvival(fit::AftDist::kLoglogistic, eta, sigma, 0, t), 1 / (1 + std::exp(z)), 1e-14);
  EXPECT_NEAR(fit::AftSurvival(fit::AftDist::kNormal, eta, sigma, 0, t), 0.5 * std::erfc((t - eta) / sigma / std::sqrt(2.0)), 1e-13);
  EXPECT_NEAR(fit::AftSurvival(fit::AftDist::kGamma, eta, sigma, 1.0, t), std::exp(-std::exp(z)), 1e-10);
  EXPECT_EQ(fit::AftSurvival(fit::AftDist::kWeibull, eta, sigma, 0, 0.0), 1.0);
}

}  // namespace
}  // namespace kav::pred
