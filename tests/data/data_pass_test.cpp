// The data pass: analysis records, exclusions and their messages, value trees, the time-block
// file layout and the time tree, on small data sets behind the test host.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
  const host::TreeExtension* te = ad->treeExt;
  std::vector<double> keys, cum;
  std::vector<std::int32_t> ranks;
  for (void* p = te->first(ad->valueTrees[0]); p != nullptr; p = te->next(ad->valueTrees[0], p)) {
    const auto* n = static_cast<const ValueNode*>(p);
    keys.push_back(n->key);
    ranks.push_back(n->rank);
    cum.push_back(n->cumWeight);
  }
  EXPECT_EQ(keys, (std::vector<double>{1.5, 2, 3, 7}));
  EXPECT_EQ(ranks, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_NEAR(cum[0], 2.0 / 6, 1e-15);
  EXPECT_NEAR(cum[3], 1.0, 1e-15);
  // Three times: 2 (two obs), 5 (three obs), 9 (one): M = 3.
  EXPECT_EQ(ad->maxTies, 3);
  EXPECT_EQ(ad->blockCountA, 3);
  EXPECT_EQ(ad->blockLen, (2 + 3) * 3 + 5);
  const auto blocks = ReadFile(ad->timeBlockFile, ad->blockBytes);
  ASSERT_EQ(blocks.size(), 3u);
  const auto& b5 = blocks[1];
  EXPECT_EQ(b5[0], 3);  // m
  EXPECT_EQ(b5[1], 1);  // censored count
  EXPECT_EQ(b5[2], 3);  // total weight
  EXPECT_EQ(b5[3], 1);  // censored weight
  EXPECT_EQ(b5[4], 5);
  // Events first within the time, in observation order: obs 0 (x 1.5), obs 3 (x 7), then the
  // censored obs 2 (x 1.5).
  const std::int64_t so = ad->statusOffset, wo = ad->weightOffset, oo = ad->obsNoOffset;
  EXPECT_EQ((std::vector<double>{b5[5], b5[6], b5[7]}), (std::vector<double>{0, 3, 0}));
  EXPECT_EQ((std::vector<double>{b5[so], b5[so + 1], b5[so + 2]}), (std::vector<double>{1, 1, 0}));
  EXPECT_EQ((std::vector<double>{b5[oo], b5[oo + 1], b5[oo + 2]}), (std::vector<double>{0, 3, 2}));
  EXPECT_EQ(b5[wo + 2], 1);
  // The block at time 9 has one observation: slots 1 and 2 stay 0.
  const auto& b9 = blocks[2];
  EXPECT_EQ(b9[0], 1);
  EXPECT_EQ(b9[6], 0);
  EXPECT_EQ(b9[7], 0);
  EXPECT_EQ(b9[oo + 1], 0);
  // Time tree.
  std::vector<std::int64_t> ev, ce;
  for (void* p = te->first(ad->timeTree); p != nullptr; p = te->next(ad->timeTree, p)) {
    ev.push_back(static_cast<const TimeNode*>(p)->events);
    ce.push_back(static_cast<const TimeNode*>(p)->censored);
  }
  EXPECT_EQ(ev, (std::vector<std::int64_t>{1, 2, 0}));
  EXPECT_EQ(ce, (std::vector<std::int64_t>{1, 1, 1}));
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
  EXPECT_EQ(s.DataPass(), 9);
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

// The records in time order come from an in-memory sort of their keys when they fit MEMSIZE and
// from the external sort of the analysis file otherwise: the time-block files are identical.
TEST(DataPass, InMemoryAndExternalTimeOrderGiveTheSameBlocks) {
  TestData d;
  std::vector<double> t, c, x, f;
  std::uint32_t g = 7;
  auto next = [&g] { return g = g * 1103515245u + 12345u, (g >> 8) % 1000; };
  for (int i = 0; i < 400; ++i) {
    t.push_back(static_cast<double>(next() % 37));  // heavy ties in time
    c.push_back(static_cast<double>(next() % 3 == 0));
    x.push_back(static_cast<double>(next() % 50) / 4);
    f.push_back(static_cast<double>(1 + next() % 3));
  }
  d.AddColumn("t", t);
  d.AddColumn("c", c);
  d.AddColumn("x", x);
  d.AddColumn("f", f);
  std::vector<std::vector<double>> blocks[2];
  for (int external = 0; external < 2; ++external) {
    Step s(d, "t", "c", {1}, {"x"}, "f");
    s.host.rt.options().memSizeMb = external != 0 ? 0 : 1024;  // 0: no in-memory figure
    ASSERT_EQ(s.DataPass(), 0);
    AnalysisData* ad = s.ctx.analysisData;
    EXPECT_EQ(ad->blockCountB, 37);
    blocks[external] = ReadFile(ad->timeBlockFile, ad->blockBytes);
  }
  ASSERT_EQ(blocks[0].size(), 37u);
  EXPECT_EQ(blocks[0], blocks[1]);
}

}  // namespace
}  // namespace kav
