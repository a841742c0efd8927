// Concordance through the data pass: Harrell's counts and standard error, Uno's estimate, the
// perturbation standard errors and differences against plain oracles and published peer values,
// frequency weights against replicated rows, and the driver's messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "../data/test_host.h"
#include "concordance/concordance.h"
#include "concordance/concordance_work.h"
#include "numeric/missing.h"
#include "oracles.h"
#include "runtime/data/util_file.h"

namespace kav {
namespace {

using testing_host::Obs;
using testing_host::Replicate;
using testing_host::ToData;
using testing_host::Step;
using testing_host::TestData;

std::vector<Obs> RandomData(std::uint64_t seed, std::size_t n, bool ties, bool freq) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> unif(0, 1);
  std::normal_distribution<double> norm(0, 1);
  std::vector<Obs> o;
  for (std::size_t i = 0; i < n; ++i) {
    Obs r;
    r.x = ties ? std::floor(unif(g) * 3) : norm(g);
    r.t = ties ? 1 + std::floor(unif(g) * 5) : std::round(-std::log(unif(g)) * 1000) / 10;
    r.d = unif(g) < 0.65 ? 1 : 0;
    r.f = freq ? std::floor(unif(g) * 4) : 1;
    o.push_back(r);
  }
  o[0].f = std::max(o[0].f, 1.0);
  return o;
}

struct Outcome {
  int status = 0;
  std::vector<ConcordanceResult> results;
  std::vector<ConcordanceResult> diffs;
  std::vector<std::vector<double>> samples;  // per result, the perturbation changes
  std::int64_t unoPairSumPasses = 0;          // sweeps of Uno's pair sums the request made
};

struct Request {
  std::uint32_t concType = 1;
  std::int16_t stdErr = 0;
  std::int16_t diff = 0;
  std::int64_t seed = 2024;
  std::int32_t samples = 50;
  double tau = kNoTimeLimit;
  std::int16_t option = 0;
};

Outcome RunRequest(Step& s, const Request& q) {
  Outcome out;
  s.Activate();
  AnalysisRequest r{};
  r.kind = q.diff != 0 ? 2 : 1;
  r.concType = q.concType;
  r.concStdErr = q.stdErr;
  r.isDiff = q.diff;
  r.seed = q.seed;
  r.samples = q.samples;
  r.timeLimit = q.tau;
  r.option = q.option;
  ConcordanceWork* w = nullptr;
  out.status = ConcordanceBegin(&s.ctx, &r, &w);
  if (out.status == 0) out.status = ConcordanceCompute(w);
  if (w != nullptr) out.unoPairSumPasses = w->unoPairSumPasses;
  if (out.status == 0) {
    if (w->results != nullptr) {
      out.results.assign(w->results, w->results + w->S);
      if (q.concType == 2 && q.stdErr != 0) {
        for (const auto& res : out.results) out.samples.push_back(PerturbSamples(w, &res));
      }
    }
    if (w->diffResults != nullptr) {
      out.diffs.assign(w->diffResults, w->diffResults + w->diffCount);
      if (q.stdErr != 0) {
        for (const auto& res : out.diffs) out.samples.push_back(PerturbSamples(w, &res));
      }
    }
  }
  ConcordanceEnd(w);
  return out;
}

std::unique_ptr<Step> MakeStep(const std::vector<Obs>& o, bool withFreq,
                               std::vector<std::string> preds = {"x"}) {
  auto s = std::make_unique<Step>(ToData(o, withFreq), "t", "e", std::vector<double>{0}, preds,
                                  withFreq ? "w" : "");
  if (s->DataPass() != 0) throw std::runtime_error("data pass failed");
  return s;
}

// ---- Rank tree ---------------------------------------------------------------------------------

TEST(RankTree, QueriesAgainstCounting) {
  std::mt19937 g(3);
  for (std::int64_t D = 1; D <= 40; ++D) {
    RankTree t(D);
    std::vector<double> w(static_cast<std::size_t>(D), 0);
    for (int k = 0; k < 60; ++k) {
      const auto r = static_cast<std::int64_t>(g() % static_cast<unsigned>(D));
      const double v = static_cast<double>(1 + g() % 5);
      t.Add(r, v);
      w[static_cast<std::size_t>(r)] += v;
    }
    // The same weights assigned at once (full and compact trees), then the last rank's weight
    // removed again as a sweep does (in the 4-byte counts it wraps below zero on the way).
    std::size_t next = 0;
    auto weights = [&] { return w[next++]; };
    RankTree assigned;
    assigned.Assign(D, weights);
    CompactRankTree<std::uint32_t> four;
    next = 0;
    four.Assign(D, weights);
    CompactRankTree<double> eight(D);
    for (std::int64_t r = 0; r < D; ++r) eight.Add(r, w[static_cast<std::size_t>(r)]);
    const double last = w[static_cast<std::size_t>(D - 1)];
    w[static_cast<std::size_t>(D - 1)] = 0;
    t.Add(D - 1, -last);
    assigned.Add(D - 1, -last);
    four.Add(D - 1, -last);
    eight.Add(D - 1, -last);
    for (std::int64_t r = 0; r < D; ++r) {
      double S = 0, L = 0;
      for (std::int64_t i = 0; i < D; ++i) (i < r ? S : L) += i == r ? 0 : w[static_cast<std::size_t>(i)];
      const double E = w[static_cast<std::size_t>(r)];
      double s, e, l;
      for (int which = 0; which < 4; ++which) {
        if (which == 0) t.Query(r, &s, &e, &l);
        if (which == 1) assigned.Query(r, &s, &e, &l);
        if (which == 2) four.Query(r, &s, &e, &l);
        if (which == 3) eight.Query(r, &s, &e, &l);
        ASSERT_EQ(s, S) << "D " << D << " rank " << r << " tree " << which;
        ASSERT_EQ(l, L) << which;
        ASSERT_EQ(e, E) << which;
      }
      EXPECT_EQ(four.At(r), E);
      EXPECT_EQ(four.Below(r), S);
    }
  }
}

// ---- Peer values on lung ------------------------------------------------------------------------

TEST(Concordance, LungAgeMatchesSurvivalAndSurvC1) {
  Step s(testing_host::LoadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv"), "time",
         "status", {1}, {"age"});
  ASSERT_EQ(s.DataPass(), 0);
  const Outcome h = RunRequest(s, {});
  ASSERT_EQ(h.status, 0);
  const ConcordanceResult& r = h.results[0];
  EXPECT_EQ(r.nConc, 10717);
  EXPECT_EQ(r.nDisc, 8706);
  EXPECT_EQ(r.nTiesX, 591);
  EXPECT_EQ(r.nTiesT, 28);
  EXPECT_NEAR(r.estimate, 0.550239832117518, 1e-12);
  // survC1::Est.Cval (single-precision sums: agreement to about 1e-7).
  for (auto [tau, value] : {std::pair{365.0, 0.5485952979}, std::pair{730.0, 0.5498058559}}) {
    Request q;
    q.concType = 2;
    q.tau = tau;
    const Outcome u = RunRequest(s, q);
    ASSERT_EQ(u.status, 0);
    EXPECT_NEAR(u.results[0].estimate, value, 1e-7) << "tau " << tau;
  }
}

// ---- Oracles ------------------------------------------------------------------------------------

struct DataCase {
  const char* name;
  std::uint64_t seed;
  std::size_t n;
  bool ties, freq;
};
const DataCase kCases[] = {
    {"random", 11, 120, false, false},
    {"random with FREQ", 12, 90, false, true},
    {"tie-heavy", 13, 150, true, false},
    {"tie-heavy with FREQ", 14, 100, true, true},
};

TEST(Concordance, HarrellCountsAndStandardErrorMatchOracle) {
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto o = RandomData(c.seed, c.n, c.ties, c.freq);
    auto s = MakeStep(o, c.freq);
    Request q;
    q.stdErr = 1;
    const Outcome h = RunRequest(*s, q);
    ASSERT_EQ(h.status, 0);
    const oracle::Counts ref = oracle::Harrell(o);
    const ConcordanceResult& r = h.results[0];
    EXPECT_EQ(r.nConc, ref.conc);
    EXPECT_EQ(r.nDisc, ref.disc);
    EXPECT_EQ(r.nTiesX, ref.tiesX);
    EXPECT_EQ(r.nTiesT, ref.tiesT);
    EXPECT_NEAR(r.estimate, oracle::Estimate(ref), 1e-14);
    const double se = oracle::HarrellSE(o);
    EXPECT_NEAR(r.stdErr, se, 1e-9 * se);
  }
}

// Harrell differences: the estimate is the difference of the sources' estimates, and its
// standard error the ordered-pair formula with the kernel a1 - a2 (the oracle), on random and
// tie-heavy data, with and without frequencies (which the oracle weighs as replicated rows).
TEST(Concordance, HarrellDifferenceStandardErrorMatchesOracle) {
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto o = RandomData(c.seed, c.n, c.ties, c.freq);
    auto s = MakeStep(o, c.freq, {"x", "x2"});
    Request q;
    q.stdErr = 1;
    q.diff = 1;
    const Outcome h = RunRequest(*s, q);
    ASSERT_EQ(h.status, 0);
    ASSERT_EQ(h.results.size(), 2u);
    ASSERT_EQ(h.diffs.size(), 1u);
    const ConcordanceResult& d = h.diffs[0];
    EXPECT_EQ(d.estimate, h.results[0].estimate - h.results[1].estimate);
    std::vector<double> x1, x2;
    for (const Obs& r : o) {
      x1.push_back(r.x);
      x2.push_back(std::floor(r.x * 0.7 + r.t * 0.1));  // the test data's second marker
    }
    const double se = oracle::HarrellDiffSE(o, x1, x2);
    ASSERT_FALSE(std::isnan(se));
    EXPECT_NEAR(d.stdErr, se, 1e-9 * se);
    // Reversed order: the same standard error, the opposite difference.
    auto r = MakeStep(o, c.freq, {"x2", "x"});
    const Outcome g = RunRequest(*r, q);
    ASSERT_EQ(g.diffs.size(), 1u);
    EXPECT_EQ(g.diffs[0].estimate, -d.estimate);
    EXPECT_NEAR(g.diffs[0].stdErr, d.stdErr, 1e-12 * se);
  }
}

// Against a constant predictor (C = 1/2 exactly) the difference has the source's own standard
// error; between two copies of one predictor it has none (missing, with a note).
TEST(Concordance, HarrellDifferenceAgainstAConstantAndACopy) {
  const auto o = RandomData(21, 130, true, true);
  TestData d = ToData(o, true);
  d.AddColumn("c", std::vector<double>(o.size(), 3.0));
  std::vector<double> x;
  for (const Obs& r : o) x.push_back(r.x);
  d.AddColumn("xcopy", x);
  Step s(d, "t", "e", {0}, {"x", "c", "xcopy"}, "w");
  ASSERT_EQ(s.DataPass(), 0);
  Request q;
  q.stdErr = 1;
  q.diff = 1;
  const std::size_t before = s.host.rt.log().Entries().size();
  const Outcome h = RunRequest(s, q);
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.diffs.size(), 3u);
  EXPECT_EQ(h.results[1].estimate, 0.5);
  EXPECT_NEAR(h.diffs[0].stdErr, h.results[0].stdErr, 1e-12);  // x - c
  EXPECT_TRUE(IsMissing(h.diffs[1].stdErr));                    // x - xcopy
  EXPECT_EQ(h.diffs[1].estimate, 0.0);
  std::vector<int> notes;
  const auto& log = s.host.rt.log().Entries();
  for (std::size_t i = before; i < log.size(); ++i) notes.push_back(log[i].number);
  EXPECT_EQ(std::count(notes.begin(), notes.end(), 601), 1);
}

// Uno with DIFF: one sweep of pair sums per source serves the sources' estimates and their
// differences; the estimates are those of the request without DIFF, the differences theirs. A
// source without a comparable pair (every event at or after tau) keeps a missing estimate, and
// its differences stay not-a-number.
TEST(Concordance, UnoDifferencesSweepEachSourceOnce) {
  const auto o = RandomData(31, 150, true, true);
  auto s = MakeStep(o, true, {"x", "x2", "t"});
  Request q;
  q.concType = 2;
  q.tau = 60;
  const Outcome plain = RunRequest(*s, q);
  q.diff = 1;
  const Outcome h = RunRequest(*s, q);
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.results.size(), 3u);
  ASSERT_EQ(h.diffs.size(), 3u);
  EXPECT_EQ(h.unoPairSumPasses, 3);
  EXPECT_EQ(plain.unoPairSumPasses, 3);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(h.results[k].estimate, plain.results[k].estimate);
  EXPECT_EQ(h.diffs[0].estimate, h.results[0].estimate - h.results[1].estimate);
  EXPECT_EQ(h.diffs[2].estimate, h.results[1].estimate - h.results[2].estimate);
  // Without tau: no per-source table, the differences alone, still one sweep per source.
  q.tau = kNoTimeLimit;
  const Outcome untied = RunRequest(*s, q);
  ASSERT_EQ(untied.status, 0);
  EXPECT_EQ(untied.unoPairSumPasses, 3);
  ASSERT_EQ(untied.diffs.size(), 3u);
  // One event, the last time: no comparable pair at all.
  auto lone = MakeStep({{1, 0, 1, 0.3}, {2, 0, 1, 0.5}, {3, 0, 1, 0.1}, {4, 1, 1, 0.9}}, false, {"x", "x2"});
  q.tau = 10;
  const Outcome none = RunRequest(*lone, q);
  ASSERT_EQ(none.status, 0);
  ASSERT_EQ(none.results.size(), 2u);
  ASSERT_EQ(none.diffs.size(), 1u);
  EXPECT_EQ(none.unoPairSumPasses, 2);
  EXPECT_TRUE(IsMissing(none.results[0].estimate));
  EXPECT_TRUE(std::isnan(none.diffs[0].estimate));
}

// The pair sign sum of the divide and conquer against the plain double loop over comparable
// pairs, on tie-heavy data where blocks mix events and censored observations.
TEST(Concordance, PairSignSumMatchesPairLoop) {
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto o = RandomData(c.seed + 100, c.n, c.ties, c.freq);
    auto s = MakeStep(o, c.freq, {"x", "x2"});
    const SurvivalView* v = GroupSurvivalView(s->ctx.analysisData);
    ASSERT_NE(v, nullptr);
    const auto& r1 = v->rank[0];
    const auto& r2 = v->rank[1];
    double ref = 0;
    auto sign = [](std::int32_t a) { return a > 0 ? 1.0 : (a < 0 ? -1.0 : 0.0); };
    const auto n = static_cast<std::size_t>(v->n);
    for (std::int64_t b = 0; b < v->blocks; ++b) {
      for (auto l = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
           l < static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]); ++l) {
        if (v->event[l] == 0) continue;
        for (std::size_t j = 0; j < n; ++j) {
          const double tl = v->blockTime[static_cast<std::size_t>(b)];
          const double tj = v->blockTime[static_cast<std::size_t>(v->blockOf[j])];
          if (!(tj > tl || (tj == tl && v->event[j] == 0))) continue;
          ref += v->freq[l] * v->freq[j] * sign(r1[l] - r1[j]) * sign(r2[l] - r2[j]);
        }
      }
    }
    ASSERT_NE(ref, 0.0);
    EXPECT_DOUBLE_EQ(PairSignSum(*v, r1, r2), ref);
  }
}

// On lung (rows with age, ph.ecog and ph.karno), survival::concordance(fit1, fit2, fit3) of the
// three single-covariate coxph fits gives the infinitesimal-jackknife covariance of the three
// C; R's fit of ph.karno orders by -ph.karno (its coefficient is negative), so the difference
// age - ph_karno here is C1 - (1 - C3) in R. The standard errors agree within 2%.
TEST(Concordance, HarrellDifferencesOnLungAgreeWithSurvival) {
  Step s(testing_host::LoadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv"), "time",
         "status", {1}, {"age", "ph_ecog", "ph_karno"});
  ASSERT_EQ(s.DataPass(), 0);
  Request q;
  q.stdErr = 1;
  q.diff = 1;
  const Outcome h = RunRequest(s, q);
  ASSERT_EQ(h.status, 0);
  ASSERT_EQ(h.diffs.size(), 3u);
  EXPECT_NEAR(h.results[0].estimate, 0.551554033330, 1e-11);
  EXPECT_NEAR(h.results[1].estimate, 0.602111236070, 1e-11);
  EXPECT_NEAR(h.results[2].estimate, 1 - 0.594775585318, 1e-11);
  EXPECT_EQ(h.diffs[0].estimate, h.results[0].estimate - h.results[1].estimate);
  EXPECT_EQ(h.diffs[1].estimate, h.results[0].estimate - h.results[2].estimate);
  EXPECT_NEAR(h.diffs[0].stdErr, 0.032575676032, 0.02 * 0.032575676032);  // age - ph_ecog
  EXPECT_NEAR(h.diffs[1].stdErr, 0.039220342985, 0.02 * 0.039220342985);  // age - ph_karno
  std::printf("age - ph_ecog: %.6f (SE %.6f; survival 0.032576)\n", h.diffs[0].estimate,
              h.diffs[0].stdErr);
  std::printf("age - ph_karno: %.6f (SE %.6f; survival 0.039220)\n", h.diffs[1].estimate,
              h.diffs[1].stdErr);
}

// The step's memory limit as MEMLIMIT=1 (megabyte); every other option as the runtime has it.
int (*g_runtimeOptionInt)(const char*) = nullptr;
int OneMegabyteLimit(const char* name) {
  return std::string_view(name) == "MEMLIMIT" ? 1 : g_runtimeOptionInt(name);
}

// 12000 observations need about 1.5 MB of in-memory view: under a 1 MB limit the group is
// analysed from the streamed view (note 248), with its utility files spilled to WORK and sorted
// in runs (64 KB of utility-file memory). Harrell's counts and standard error and Uno's estimate
// equal those of the in-memory view to the last bit; Uno's perturbation standard error, which
// needs the view in memory, fails with error 249 and the next request still runs.
TEST(Concordance, StreamedViewGivesTheInMemoryHarrellResults) {
  const DataCase cases[] = {
      {"random", 21, 12000, false, false},
      {"random with FREQ", 22, 12000, false, true},
      {"tie-heavy with FREQ", 23, 12000, true, true},
      {"FREQ adding up past 2^32 (8-byte counts)", 24, 12000, true, true},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = RandomData(c.seed, c.n, c.ties, c.freq);
    if (c.seed == 24) {
      for (auto& r : o) r.f *= 4194304;  // 2^22
    }
    for (std::size_t i = 0; i < o.size(); i += 7) o[i].x = std::round(o[i].x * 4) / 4;  // ties in x
    Request q;
    q.stdErr = 1;
    auto inMemory = MakeStep(o, c.freq);
    ASSERT_NE(inMemory->ctx.analysisData->survivalView, nullptr);
    const Outcome expected = RunRequest(*inMemory, q);
    ASSERT_EQ(expected.status, 0);

    runtime::SetUtilMemoryLimit(std::int64_t{1} << 16);
    Step s(ToData(o, c.freq), "t", "e", {0}, {"x"}, c.freq ? "w" : "");
    g_runtimeOptionInt = s.host.rt.ops().optionInt;
    s.host.rt.ops().optionInt = OneMegabyteLimit;
    ASSERT_EQ(s.DataPass(), 0);
    EXPECT_EQ(s.ctx.analysisData->survivalView, nullptr);
    ASSERT_NE(s.ctx.analysisData->streamedView, nullptr);
    EXPECT_EQ(s.host.Numbers(), std::vector<int>{248});
    EXPECT_EQ(s.ctx.analysisData->valueCounts[0], inMemory->ctx.analysisData->valueCounts[0]);
    EXPECT_EQ(s.ctx.analysisData->maxTies, inMemory->ctx.analysisData->maxTies);
    EXPECT_EQ(s.ctx.analysisData->blockCountB, inMemory->ctx.analysisData->blockCountB);
    EXPECT_EQ(s.ctx.analysisData->totalWeight >= (std::int64_t{1} << 32), c.seed == 24);
    const Outcome got = RunRequest(s, q);
    ASSERT_EQ(got.status, 0);
    const ConcordanceResult &a = got.results[0], &b = expected.results[0];
    EXPECT_EQ(a.nConc, b.nConc);
    EXPECT_EQ(a.nDisc, b.nDisc);
    EXPECT_EQ(a.nTiesX, b.nTiesX);
    EXPECT_EQ(a.nTiesT, b.nTiesT);
    EXPECT_EQ(a.estimate, b.estimate);
    EXPECT_EQ(a.stdErr, b.stdErr);
    EXPECT_FALSE(IsMissing(a.stdErr));

    // Uno's concordance, with and without tau, and the difference-free estimate only.
    for (const double tau : {kNoTimeLimit, c.ties ? 3.0 : 60.0}) {
      Request uno;
      uno.concType = 2;
      uno.tau = tau;
      const Outcome want = RunRequest(*inMemory, uno);
      const Outcome have = RunRequest(s, uno);
      ASSERT_EQ(want.status, 0);
      ASSERT_EQ(have.status, 0) << "tau " << tau;
      EXPECT_EQ(have.results[0].estimate, want.results[0].estimate) << "tau " << tau;
      EXPECT_FALSE(IsMissing(have.results[0].estimate));
    }
    // Its perturbation standard error needs the in-memory view.
    Request unoSe;
    unoSe.concType = 2;
    unoSe.stdErr = 1;
    EXPECT_NE(RunRequest(s, unoSe).status, 0);
    EXPECT_EQ(s.host.Numbers().back(), 249);
    EXPECT_EQ(RunRequest(s, q).results[0].stdErr, b.stdErr);

    // A value-weight file that cannot be read (here: empty) ends the request with error 100,
    // never with a missing standard error and a successful status.
    s.Activate();
    host::UtilFile* empty = nullptr;
    ASSERT_EQ(host::Ops().utilOpen(&empty, sizeof(double)), 0);
    std::swap(s.ctx.analysisData->streamedView->valueWeight[0], empty);
    EXPECT_EQ(RunRequest(s, q).status, 3);
    EXPECT_EQ(s.host.Numbers().back(), 100);
    std::swap(s.ctx.analysisData->streamedView->valueWeight[0], empty);
    host::Ops().utilClose(empty);
    runtime::SetUtilMemoryLimit(runtime::kDefaultUtilMemory);
  }
}

TEST(Concordance, UnoEstimateMatchesOracle) {
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto o = RandomData(c.seed, c.n, c.ties, c.freq);
    auto s = MakeStep(o, c.freq);
    for (double tau : {kNoTimeLimit, c.ties ? 4.0 : 80.0}) {
      Request q;
      q.concType = 2;
      q.tau = tau;
      const Outcome u = RunRequest(*s, q);
      ASSERT_EQ(u.status, 0);
      EXPECT_NEAR(u.results[0].estimate, oracle::Estimate(oracle::Uno(o, tau)), 1e-13);
    }
  }
}

TEST(Concordance, PerturbationChangesMatchTheStepByStepDefinition) {
  for (const DataCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto o = RandomData(c.seed, 40, c.ties, c.freq);
    auto s = MakeStep(o, c.freq);
    for (bool systematic : {false, true}) {
      Request q;
      q.concType = 2;
      q.stdErr = 1;
      q.samples = 5;
      q.seed = 77;
      q.option = systematic ? 1 : 0;
      q.tau = c.ties ? 4.5 : 90;
      const Outcome u = RunRequest(*s, q);
      ASSERT_EQ(u.status, 0);
      const auto ref = oracle::PerturbChanges(o, q.tau, 77, 5, systematic);
      ASSERT_EQ(u.samples[0].size(), ref.size());
      for (std::size_t b = 0; b < ref.size(); ++b) {
        EXPECT_NEAR(u.samples[0][b], ref[b], 1e-12) << "sample " << b;
      }
    }
  }
}

TEST(Concordance, FrequenciesEqualReplicatedRows) {
  for (bool ties : {false, true}) {
    SCOPED_TRACE(ties ? "tie-heavy" : "random");
    const auto o = RandomData(ties ? 21 : 22, 80, ties, true);
    auto sf = MakeStep(o, true);
    auto sr = MakeStep(Replicate(o), false);
    Request hq;
    hq.stdErr = 1;
    const Outcome hf = RunRequest(*sf, hq), hr = RunRequest(*sr, hq);
    EXPECT_EQ(hf.results[0].nConc, hr.results[0].nConc);
    EXPECT_EQ(hf.results[0].nDisc, hr.results[0].nDisc);
    EXPECT_EQ(hf.results[0].nTiesX, hr.results[0].nTiesX);
    EXPECT_EQ(hf.results[0].nTiesT, hr.results[0].nTiesT);
    EXPECT_EQ(hf.results[0].estimate, hr.results[0].estimate);
    EXPECT_NEAR(hf.results[0].stdErr, hr.results[0].stdErr, 1e-12);
    Request uq;
    uq.concType = 2;
    uq.stdErr = 1;
    uq.samples = 30;
    const Outcome uf = RunRequest(*sf, uq), ur = RunRequest(*sr, uq);
    EXPECT_NEAR(uf.results[0].estimate, ur.results[0].estimate, 1e-14);
    EXPECT_NEAR(uf.results[0].stdErr, ur.results[0].stdErr, 1e-12);
  }
}

// ---- Perturbation properties ----------------------------------------------------------------------

TEST(Concordance, PerturbationReproducibleAndConsistentBetweenSourcesAndPairs) {
  const auto o = RandomData(31, 150, false, false);
  auto s = MakeStep(o, false, {"x", "x2"});
  Request q;
  q.concType = 2;
  q.stdErr = 1;
  q.samples = 40;
  const Outcome a = RunRequest(*s, q), b = RunRequest(*s, q);
  ASSERT_EQ(a.status, 0);
  EXPECT_FALSE(IsMissing(a.results[0].stdErr));
  EXPECT_EQ(a.results[0].stdErr, b.results[0].stdErr);
  EXPECT_EQ(a.results[1].stdErr, b.results[1].stdErr);
  q.diff = 1;
  const Outcome d = RunRequest(*s, q);
  ASSERT_EQ(d.diffs.size(), 1u);
  const auto& di = a.samples[0];
  const auto& dj = a.samples[1];
  // With DIFF the per-source results stay, with the same estimates and standard errors; the
  // pair's changes follow the sources' in the samples.
  ASSERT_EQ(d.results.size(), 2u);
  ASSERT_EQ(d.samples.size(), 3u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(d.results[k].estimate, a.results[k].estimate);
    EXPECT_EQ(d.results[k].stdErr, a.results[k].stdErr);
  }
  const auto& dp = d.samples[2];
  ASSERT_EQ(dp.size(), di.size());
  for (std::size_t k = 0; k < dp.size(); ++k) EXPECT_NEAR(dp[k], di[k] - dj[k], 1e-15);
  EXPECT_EQ(d.diffs[0].ci, a.results[0].estimate);
  EXPECT_EQ(d.diffs[0].cj, a.results[1].estimate);
  EXPECT_FALSE(IsMissing(d.diffs[0].stdErr));
}

TEST(Concordance, SystematicWeightsFollowTheSeedAndOneSampleGivesMissing) {
  const auto o = RandomData(41, 100, true, false);
  auto s = MakeStep(o, false);
  Request q;
  q.concType = 2;
  q.stdErr = 1;
  q.option = 1;
  q.seed = 5;
  const Outcome a = RunRequest(*s, q);
  const Outcome a2 = RunRequest(*s, q);
  EXPECT_EQ(a.results[0].stdErr, a2.results[0].stdErr);
  q.seed = 999;
  const Outcome b = RunRequest(*s, q);
  EXPECT_NE(a.results[0].stdErr, b.results[0].stdErr);
  q.option = 0;
  q.seed = 5;
  const Outcome c = RunRequest(*s, q);
  q.seed = 6;
  const Outcome d = RunRequest(*s, q);
  EXPECT_NE(c.results[0].stdErr, d.results[0].stdErr);
  q.samples = 1;
  EXPECT_TRUE(IsMissing(RunRequest(*s, q).results[0].stdErr));
}

TEST(Concordance, RefusedSeedGivesMissingStandardErrorWithANote) {
  const auto o = RandomData(42, 60, false, false);
  auto s = MakeStep(o, false);
  for (std::int64_t seed : {std::int64_t{-4}, std::int64_t{2147483399}}) {
    Request q;
    q.concType = 2;
    q.stdErr = 1;
    q.seed = seed;
    const Outcome u = RunRequest(*s, q);
    ASSERT_EQ(u.status, 0);
    EXPECT_FALSE(IsMissing(u.results[0].estimate));
    EXPECT_TRUE(IsMissing(u.results[0].stdErr));
    EXPECT_EQ(s->host.Numbers().back(), 140);
  }
  EXPECT_EQ(s->ctx.maxReturnCode, 4);
}

// The standard errors describe the spread of the estimates: 200 data sets of n = 300 with the
// marker x of hazard exp(x), about 30% censored.
TEST(Concordance, StandardErrorsMatchTheSpreadOfEstimates) {
  std::mt19937_64 g(2024);
  std::normal_distribution<double> norm(0, 1);
  std::uniform_real_distribution<double> unif(0, 1);
  const int reps = 200;
  std::vector<double> harrell, harrellSe, uno, unoSe;
  for (int rep = 0; rep < reps; ++rep) {
    std::vector<Obs> o;
    for (int i = 0; i < 300; ++i) {
      const double x = norm(g);
      const double t = -std::log(unif(g)) / std::exp(x);
      const double c = -std::log(unif(g)) / 0.4;
      o.push_back({std::min(t, c), t <= c ? 1 : 0, 1, x});
    }
    auto s = MakeStep(o, false);
    Request hq;
    hq.stdErr = 1;
    const Outcome h = RunRequest(*s, hq);
    harrell.push_back(h.results[0].estimate);
    harrellSe.push_back(h.results[0].stdErr);
    Request uq;
    uq.concType = 2;
    uq.stdErr = 1;
    uq.samples = 200;
    uq.seed = 1000 + rep;
    uq.tau = 2.0;
    const Outcome u = RunRequest(*s, uq);
    uno.push_back(u.results[0].estimate);
    unoSe.push_back(u.results[0].stdErr);
  }
  auto sd = [](const std::vector<double>& v) {
    double m = 0, s2 = 0;
    for (double x : v) m += x;
    m /= static_cast<double>(v.size());
    for (double x : v) s2 += (x - m) * (x - m);
    return std::sqrt(s2 / static_cast<double>(v.size() - 1));
  };
  auto mean = [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m += x;
    return m / static_cast<double>(v.size());
  };
  const double hRatio = mean(harrellSe) / sd(harrell), uRatio = mean(unoSe) / sd(uno);
  RecordProperty("HarrellMeanSE", std::to_string(mean(harrellSe)));
  RecordProperty("HarrellSD", std::to_string(sd(harrell)));
  RecordProperty("UnoMeanSE", std::to_string(mean(unoSe)));
  RecordProperty("UnoSD", std::to_string(sd(uno)));
  std::printf("Harrell: mean SE %.5f, SD of estimates %.5f (ratio %.3f)\n", mean(harrellSe),
              sd(harrell), hRatio);
  std::printf("Uno:     mean SE %.5f, SD of estimates %.5f (ratio %.3f)\n", mean(unoSe), sd(uno),
              uRatio);
  EXPECT_NEAR(hRatio, 1.0, 0.15);
  EXPECT_NEAR(uRatio, 1.0, 0.15);
}

// Systematic weights stratify the uniforms in a fresh random order per sample: their standard
// errors must agree with random weights (the reference: 2000 random samples) within Monte Carlo
// error at every number of samples, instead of shrinking with few samples. The relative Monte
// Carlo error of a standard error from B samples is about 1 / sqrt(2 (B - 1)).
TEST(Concordance, SystematicStandardErrorsAgreeWithRandomWeightsOnLung) {
  Step s(testing_host::LoadCsv(std::string(KAV_DATA_DIR) + "/kavhelp/lung.csv"), "time",
         "status", {1}, {"age"});
  ASSERT_EQ(s.DataPass(), 0);
  Request q;
  q.concType = 2;
  q.stdErr = 1;
  q.tau = 730;
  q.seed = 2024;
  q.samples = 2000;
  const double reference = RunRequest(s, q).results[0].stdErr;
  ASSERT_FALSE(IsMissing(reference));
  std::printf("Uno C (lung, age, tau 730): random B=2000 SE %.5f\n", reference);
  q.option = 1;
  for (std::int32_t B : {50, 200, 2000}) {
    q.samples = B;
    const double se = RunRequest(s, q).results[0].stdErr;
    const double mc = reference * std::sqrt(1.0 / (2.0 * (B - 1)) + 1.0 / (2.0 * 1999));
    std::printf("  systematic B=%-4d SE %.5f (ratio %.3f, 3 MC errors %.5f)\n", B, se,
                se / reference, 3 * mc);
    EXPECT_NEAR(se, reference, 3 * mc) << "B " << B;
    EXPECT_EQ(RunRequest(s, q).results[0].stdErr, se) << "reproducible per seed";
  }
}

// Samples that cannot vary: a constant predictor (every pair tied, so every sample's change is
// exactly 0) and the difference of two identical sources have a missing standard error with a
// note, and the difference has no test.
TEST(Concordance, SamplesThatDoNotVaryGiveMissingStandardErrorsWithANote) {
  auto o = RandomData(61, 80, false, false);
  for (auto& r : o) r.x = 3;
  auto s = MakeStep(o, false);
  Request q;
  q.concType = 2;
  q.stdErr = 1;
  const Outcome u = RunRequest(*s, q);
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(u.results[0].estimate, 0.5);
  EXPECT_TRUE(IsMissing(u.results[0].stdErr));
  EXPECT_EQ(s->host.Numbers().back(), 242);

  auto o2 = RandomData(62, 80, false, false);
  auto s2 = MakeStep(o2, false, {"x", "x"});
  q.diff = 1;
  const Outcome d = RunRequest(*s2, q);
  ASSERT_EQ(d.diffs.size(), 1u);
  EXPECT_EQ(d.diffs[0].diff, 0.0);
  EXPECT_TRUE(IsMissing(d.diffs[0].stdErr));
  double chi = 0, prob = 0;
  DifferenceTest(d.diffs[0].diff, d.diffs[0].stdErr, &chi, &prob);
  EXPECT_TRUE(IsMissing(chi) && IsMissing(prob));
  EXPECT_EQ(s2->host.Numbers().back(), 242);
}

// Data without any event: the "no event" warning and a missing estimate, for Harrell and Uno
// alike; neither is an error.
TEST(Concordance, NoEventGivesMissingEstimatesForEveryStatistic) {
  auto o = RandomData(63, 30, false, false);
  for (auto& r : o) r.d = 0;
  auto s = MakeStep(o, false, {"x", "x2"});
  for (std::uint32_t type : {1u, 2u}) {
    for (std::int16_t diff : {std::int16_t{0}, std::int16_t{1}}) {
      if (type == 1 && diff == 1) continue;
      Request q;
      q.concType = type;
      q.stdErr = 1;
      q.diff = diff;
      const Outcome u = RunRequest(*s, q);
      ASSERT_EQ(u.status, 0) << "type " << type;
      for (const auto& r : diff != 0 ? u.diffs : u.results) {
        EXPECT_TRUE(IsMissing(r.estimate)) << "type " << type << " diff " << diff;
        EXPECT_TRUE(IsMissing(r.stdErr));
      }
      EXPECT_EQ(s->host.Numbers().back(), 133);
    }
  }
}

// Frequencies whose sum exceeds what a sample may draw: the standard error is missing with a
// warning that says how many weights a sample would need; the estimate stands, and nothing
// of the size of the sum is allocated.
TEST(Concordance, TooManyReplicatesRefuseTheResamplingWithAWarning) {
  auto o = RandomData(64, 40, false, true);
  o[3].f = 3e9;
  auto s = MakeStep(o, true);
  Request q;
  q.concType = 2;
  q.stdErr = 1;
  const Outcome u = RunRequest(*s, q);
  ASSERT_EQ(u.status, 0);
  EXPECT_FALSE(IsMissing(u.results[0].estimate));
  EXPECT_TRUE(IsMissing(u.results[0].stdErr));
  EXPECT_EQ(s->host.Numbers().back(), 241);
  EXPECT_NE(s->host.rt.log().Entries().back().text.find("2147483647"), std::string::npos);
  EXPECT_EQ(s->ctx.maxReturnCode, 4);
}

// ---- Differences and the driver -------------------------------------------------------------------

TEST(Concordance, DifferenceTestValues) {
  struct Case {
    double d, s, chi, prob;
  };
  const double miss = MissingValue();
  for (const Case& c : {Case{0, 0.1, 0, 1}, Case{0.1, 0.05, 4, 0.04550026389635842}}) {
    double chi, prob;
    DifferenceTest(c.d, c.s, &chi, &prob);
    EXPECT_DOUBLE_EQ(chi, c.chi);
    EXPECT_NEAR(prob, c.prob, 1e-15);
  }
  // A missing or vanishing standard error supports no test (not a chi-square of 9999.9).
  for (double se : {miss, 0.0, 1e-160}) {
    for (double d : {0.0, 0.02}) {
      double chi = 0, prob = 0;
      DifferenceTest(d, se, &chi, &prob);
      EXPECT_TRUE(IsMissing(chi) && IsMissing(prob)) << "d " << d << " se " << se;
    }
  }
}

TEST(Concordance, NoComparablePairGivesMissingEstimate) {
  TestData d;
  d.AddColumn("t", {1, 2, 3, 4});
  d.AddColumn("e", {0, 0, 0, 0});
  d.AddColumn("x", {1, 2, 3, 4});
  Step s(d, "t", "e", {0}, {"x"});
  ASSERT_EQ(s.DataPass(), 0);
  const Outcome h = RunRequest(s, {});
  ASSERT_EQ(h.status, 0);
  EXPECT_TRUE(IsMissing(h.results[0].estimate));
  EXPECT_EQ(h.results[0].nConc + h.results[0].nDisc + h.results[0].nTiesX, 0);
}

// Full runs through the run driver: each warning ends the request or drops the standard error,
// the step goes on without an error (no message 201), and the next BY group runs normally.
TEST(Concordance, DriverMessagesAndTheNextByGroup) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::int16_t stdErr;
    double tau;
    std::int16_t noStdErr;
    bool censorAll;
    int rows;
    int status;
    std::vector<int> messages;
  };
  const std::vector<Case> cases = {
      {"Uno SE not available", 2, 1, -1, 1, false, 20, 0, {131}},
      {"Harrell SE with three records", 1, 1, -1, 0, false, 3, 0, {132}},
      {"no event", 2, 0, -1, 0, true, 20, 0, {133}},
      {"tau before the first event", 2, 0, 0.5, 0, false, 20, 0, {134}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = RandomData(51, static_cast<std::size_t>(c.rows), false, false);
    for (auto& r : o) {
      r.t += 1;
      if (c.censorAll) r.d = 0;
    }
    Step s(ToData(o, false), "t", "e", {0}, {"x"});
    s.info.concType = c.type;
    s.info.concStdErr = c.stdErr;
    s.info.timeLimit = c.tau;
    s.info.concSeed = 3;
    s.ctx.concNoStdErr = c.noStdErr;
    EXPECT_EQ(zrskstm(&s.ctx, 0), c.status);
    EXPECT_EQ(s.host.Numbers(), c.messages);
    EXPECT_EQ(s.ctx.maxReturnCode, 4);
    // The next BY group: ordinary data, the same request list.
    auto good = RandomData(52, 30, false, false);
    for (auto& r : good) r.t = r.t / 1000 + 0.001;  // events before every tau of the cases
    s.data.rows = ToData(good, false).rows;
    s.ctx.concNoStdErr = 0;
    const std::size_t before = s.host.Numbers().size();
    EXPECT_EQ(zrskstm(&s.ctx, 0), 0);
    for (std::size_t i = before; i < s.host.Numbers().size(); ++i) {
      EXPECT_NE(s.host.Numbers()[i], 201);
    }
  }
}

}  // namespace
}  // namespace kav
