// The data pass: analysis records, exclusions and their messages, the sorted distinct values
// with their ranks and weights, and the time-ordered blocks of the survival view, on small data
// sets behind the test host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "data/survival_view.h"
#include "runtime/data/util_file.h"
#include "test_host.h"

namespace kav {
namespace {

using testing_host::Step;
using testing_host::TestData;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::vector<double>> ReadFile(host::UtilFile* f, std::int64_t recBytes) {
  std::vector<std::vector<double>> out;
  host::Ops().utilRewind(f);
  std::vector<double> rec(static_cast<std::size_t>(recBytes / 8));
  while (host::Ops().utilRead(f, rec.data(), recBytes) == 0) out.push_back(rec);
  return out;
}

TestData Small() {
  TestData d;
  d.AddColumn("t", {5, 2, 5, 5, 2, 9});
  d.AddColumn("c", {0, 1, 1, 0, 0, 1});  // censored when c = 1
  d.AddColumn("x", {1.5, 3, 1.5, 7, 2, 3});
  d.AddColumn("y", {1, 1, 1, 1, 1, 2});
  return d;
}

TEST(DataPass, RecordsTreesAndTimeBlocks) {
  Step s(Small(), "t", "c", {1}, {"x", "y"});
  ASSERT_EQ(s.DataPass(), 0);
  AnalysisData* ad = s.ctx.analysisData;
  ASSERT_EQ(ad->recordCount, 6);
  EXPECT_EQ(ad->labelCount, 2);
  EXPECT_EQ(ad->analysisRecBytes, 6 * 8);
  const auto recs = ReadFile(ad->analysisFile, ad->analysisRecBytes);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[1], (std::vector<double>{2, 0, 1, 1, 3, 1}));
  EXPECT_EQ(recs[3], (std::vector<double>{5, 1, 1, 3, 7, 1}));
  // Value tree of x: 1.5, 2, 3, 7 with weights 2, 1, 2, 1 of 6.
  EXPECT_EQ(ad->valueCounts[0], 4);
  EXPECT_EQ(ad->valueCounts[1], 2);
  const SurvivalView* v = GroupSurvivalView(ad);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->value[0], (std::vector<double>{1.5, 2, 3, 7}));
  EXPECT_EQ(ad->distinctValues[0][3], 7);
  EXPECT_NEAR(v->cum[0][0], 2.0 / 6, 1e-15);
  EXPECT_NEAR(v->cum[0][3], 1.0, 1e-15);
  EXPECT_NEAR(v->pw[0][2], 2.0 / 6, 1e-15);
  // Three times: 2 (two obs), 5 (three obs), 9 (one): M = 3.
  EXPECT_EQ(ad->maxTies, 3);
  EXPECT_EQ(ad->blockCountA, 3);
  ASSERT_EQ(v->blocks, 3);
  EXPECT_EQ(v->blockStart, (std::vector<std::int64_t>{0, 2, 5, 6}));
  EXPECT_EQ(v->blockTime, (std::vector<double>{2, 5, 9}));
  EXPECT_EQ(v->blockTotal[1], 3);
  EXPECT_EQ(v->blockCensored[1], 1);
  // Events first within the time, in observation order: obs 0 (x 1.5), obs 3 (x 7), then the
  // censored obs 2 (x 1.5); ranks of x are its places among 1.5, 2, 3, 7.
  EXPECT_EQ((std::vector<std::int64_t>(v->obs.begin() + 2, v->obs.begin() + 5)),
            (std::vector<std::int64_t>{0, 3, 2}));
  EXPECT_EQ((std::vector<std::int32_t>(v->rank[0].begin() + 2, v->rank[0].begin() + 5)),
            (std::vector<std::int32_t>{0, 3, 0}));
  EXPECT_EQ((std::vector<std::uint8_t>(v->event.begin() + 2, v->event.begin() + 5)),
            (std::vector<std::uint8_t>{1, 1, 0}));
  EXPECT_EQ(v->freq[4], 1);
  EXPECT_EQ(v->blockOf, (std::vector<std::int64_t>{0, 0, 1, 1, 1, 2}));
  // Events and censored weight per time.
  std::vector<double> ev;
  for (std::int64_t b = 0; b < v->blocks; ++b) ev.push_back(v->BlockEvents(b));
  EXPECT_EQ(ev, (std::vector<double>{1, 2, 0}));
  EXPECT_EQ(v->blockCensored, (std::vector<double>{1, 1, 1}));
  EXPECT_EQ(ad->totalWeight, 6);
  EXPECT_TRUE(s.host.Numbers().empty());
}

TEST(DataPass, ExclusionsFrequenciesAndMessages) {
  TestData d;
  d.AddColumn("t", {1, -1, 3, NaN, 5, 6, 7, 8});
  d.AddColumn("c", {0, 0, NaN, 0, 0, 0, 0, 0});
  d.AddColumn("x", {1, NaN, 2, 3, NaN, 4, 5, 6});
  d.AddColumn("f", {1, 1, 1, 1, 1, -2, 2.7, 0});
  Step s(d, "t", "c", {1}, {"x"}, "f");
  ASSERT_EQ(s.DataPass(), 0);
  AnalysisData* ad = s.ctx.analysisData;
  // Kept: obs 1 (t 1), t 7 with FREQ 2.7 -> 2, t 8 with FREQ 0 -> weight 0.
  ASSERT_EQ(ad->recordCount, 3);
  const auto recs = ReadFile(ad->analysisFile, ad->analysisRecBytes);
  EXPECT_EQ(recs[1][2], 2);
  EXPECT_EQ(recs[2][2], 0);
  EXPECT_EQ(recs[2][3], 2);  // observation numbers count written records
  EXPECT_EQ(ad->totalWeight, 3);
  // Missing predictor: obs 2 (also a negative time) and obs 5. Analysis values: negative time,
  // missing censoring, missing time, negative FREQ.
  EXPECT_EQ(ad->missingPredictorExclusions, 2);
  EXPECT_EQ(ad->analysisValueExclusions, 4);
  EXPECT_EQ(s.host.Numbers(), (std::vector<int>{218, 219}));
  EXPECT_NE(s.host.rt.log().Entries().back().text.find("4 observations"), std::string::npos);
  EXPECT_EQ(s.ctx.maxReturnCode, 4);
}

// FREQ values beyond what the totals hold exactly (2^53): one value too large, or a sum that
// grows too large, is an error naming the variable, the observation and the limit, before any
// count is formed from it; the largest allowed value passes.
TEST(DataPass, FrequenciesBeyondTheTotalsAreErrors) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    std::vector<double> f;
    int message;
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"one huge value", {1, 1e19, 1, 1}, 240, "observation 2"},
      {"infinite value", {1, 1, inf, 1}, 240, "observation 3"},
      {"sum beyond the limit", {4.5e15, 4.5e15, 4.5e15, 1}, 247, "observation 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestData d;
    d.AddColumn("t", {1, 2, 3, 4});
    d.AddColumn("c", {0, 1, 0, 1});
    d.AddColumn("x", {1, 2, 3, 4});
    d.AddColumn("wt", c.f);
    Step s(d, "t", "c", {0}, {"x"}, "wt");
    EXPECT_EQ(s.DataPass(), 9);
    ASSERT_EQ(s.host.Numbers(), (std::vector<int>{c.message}));
    const std::string text = s.host.rt.log().Entries().back().text;
    EXPECT_NE(text.find("wt"), std::string::npos) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_NE(text.find("9007199254740992"), std::string::npos) << text;
    EXPECT_GE(s.ctx.maxReturnCode, 8);
  }
  TestData d;
  d.AddColumn("t", {1, 2});
  d.AddColumn("c", {0, 1});
  d.AddColumn("x", {1, 2});
  d.AddColumn("wt", {9007199254740991.0, 1});
  Step s(d, "t", "c", {0}, {"x"}, "wt");
  EXPECT_EQ(s.DataPass(), 0);
  EXPECT_EQ(s.ctx.analysisData->totalWeight, 9007199254740992LL);
}

TEST(DataPass, WithoutCensoringVariableEveryObservationIsAnEvent) {
  Step s(Small(), "t", "", {}, {"x"});
  ASSERT_EQ(s.DataPass(), 0);
  for (const auto& r : ReadFile(s.ctx.analysisData->analysisFile, 5 * 8)) EXPECT_EQ(r[1], 1);
}

TEST(DataPass, FewerThanTwoObservations) {
  TestData d;
  d.AddColumn("t", {1, 2});
  d.AddColumn("x", {1, NaN});
  Step s(d, "t", "", {}, {"x"});
  EXPECT_EQ(s.DataPass(), 9);
  EXPECT_EQ(s.host.Numbers(), (std::vector<int>{217}));
  EXPECT_EQ(s.ctx.maxReturnCode, 1012);
}

TEST(DataPass, NoPredictorSources) {
  Step s(Small(), "t", "c", {1}, {});
  EXPECT_EQ(s.DataPass(), kStatusSkip);
  EXPECT_EQ(s.host.Numbers(), (std::vector<int>{216}));
  EXPECT_EQ(s.ctx.maxReturnCode, 4);
}

TEST(DataPass, ModelSourceWithoutLevelizationFailsClearly) {
  Step s(Small(), "t", "c", {1}, {"x"});
  SourceNode node{};
  node.isCurrentModel = 1;
  s.ctx.sourceHead = s.ctx.sourceTail = &node;
  s.ctx.storeSourceCount = 1;
  EXPECT_EQ(s.DataPass(), 9);
  ASSERT_FALSE(s.host.rt.log().Entries().empty());
  EXPECT_NE(s.host.rt.log().Entries().back().text.find("cannot be scored"), std::string::npos);
  s.ctx.sourceHead = s.ctx.sourceTail = nullptr;
}

// The analysis file held in memory and spilled to WORK (MEMSIZE too small for it) give the same
// view: block order, ranks, statuses and frequencies.
TEST(DataPass, AnalysisFileInMemoryAndSpilledGiveTheSameView) {
  TestData d;
  std::vector<double> t, c, x, f;
  std::uint32_t g = 7;
  auto next = [&g] { return g = g * 1103515245u + 12345u, (g >> 8) % 1000; };
  for (int i = 0; i < 40000; ++i) {
    t.push_back(static_cast<double>(next() % 37));  // heavy ties in time
    c.push_back(static_cast<double>(next() % 3 == 0));
    x.push_back(static_cast<double>(next() % 50) / 4);
    f.push_back(static_cast<double>(1 + next() % 3));
  }
  d.AddColumn("t", t);
  d.AddColumn("c", c);
  d.AddColumn("x", x);
  d.AddColumn("f", f);
  SurvivalView views[2];
  for (int spilled = 0; spilled < 2; ++spilled) {
    // 40000 records of 5 doubles (1.6 MB) against 1 MB of utility-file memory.
    runtime::SetUtilMemoryLimit(spilled != 0 ? std::int64_t{1} << 20 : std::int64_t{1} << 30);
    Step s(d, "t", "c", {1}, {"x"}, "f");
    ASSERT_EQ(s.DataPass(), 0);
    AnalysisData* ad = s.ctx.analysisData;
    EXPECT_EQ(ad->blockCountB, 37);
    // The analysis file is the one utility file open: held in memory, or all of it in WORK.
    EXPECT_EQ(runtime::UtilMemoryInUse() == 0, spilled != 0);
    ASSERT_EQ(BuildSurvivalView(ad, &views[spilled]), 0);
  }
  runtime::SetUtilMemoryLimit(runtime::kDefaultUtilMemory);
  EXPECT_EQ(views[0].obs, views[1].obs);
  EXPECT_EQ(views[0].rank, views[1].rank);
  EXPECT_EQ(views[0].event, views[1].event);
  EXPECT_EQ(views[0].freq, views[1].freq);
  EXPECT_EQ(views[0].blockStart, views[1].blockStart);
  EXPECT_EQ(views[0].cum, views[1].cum);
  // Time order: ascending time, events first, then observation number.
  const SurvivalView& v = views[0];
  for (std::size_t p = 1; p < v.obs.size(); ++p) {
    const auto a = static_cast<std::size_t>(v.obs[p - 1]), b = static_cast<std::size_t>(v.obs[p]);
    const std::tuple<double, int, std::size_t> ka{t[a], -static_cast<int>(v.event[p - 1]), a};
    const std::tuple<double, int, std::size_t> kb{t[b], -static_cast<int>(v.event[p]), b};
    EXPECT_LT(ka, kb) << p;
  }
}

}  // namespace
}  // namespace kav
