// Level lists: every order code, descending, formatted values under a user format, the order
// note of numeric levels that sort differently as text, reference levels, the coding matrix of
// a one-level variable, level lookup, and the levelization edge cases of the driver.
#include <algorithm>

#include "lev_test_util.h"
#include "numeric/missing.h"

namespace kav::lev::test {
namespace {

using Texts = std::vector<std::string>;

// Values in appearance order: 10, 2, 1.5, 2, 10, -2, 10. Frequencies: 10:3, 2:2, 1.5:1, -2:1.
// BEST12. texts are right-aligned, so bytewise "2" < "-2" < "10" < "1.5".
const std::vector<double> kValues = {10, 2, 1.5, 2, 10, -2, 10};

// Fields: the order code passed to ClassSpec().Order, whether to reverse it, whether N carries the
// NUMF format, the expected level texts in order, and the expected orderNote.
struct OrderCase {
  const char* name;
  char order;
  bool descending;
  bool userFormat;
  Texts want;
  int orderNote;
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, Levels) {
  const OrderCase& c = GetParam();
  MemHost host;
  // NUMF is registered in every case, but it only applies when userFormat attaches it to N.
  host.AddValueFormat("NUMF", {{10, "ten"}, {2, "two"}, {1.5, "one and a half"}, {-2, "minus two"}});
  MemData data;
  data.Num("N", kValues, c.userFormat ? "NUMF" : "");
  ModelBuilder b(data.Handle());
  b.Class("N", ClassSpec().Order(c.order).Descending(c.descending)).Effect("N");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const LevClassVar& cv = ctx->model->classVars[0];
  EXPECT_EQ(LevelTexts(cv), c.want);
  EXPECT_EQ(cv.orderNote, c.orderNote);
  // Lookup returns every level's own index.
  for (int l = 0; l < cv.nLevels; ++l) {
    // The probe is the stored level text at its full fmtLen width, padding included, as the lookup
    // receives it.
    std::string t(cv.levelText[l], static_cast<std::size_t>(cv.fmtLen));
    // Each level's own text must look up its own index.
    EXPECT_EQ(zlevlwh(ctx->io, &ctx->model->classVars[0], t.data()), l);
  }
}

// Frequencies are 10:3, 2:2, then a tie between 1.5 and -2 at one each. 'X' breaks the tie by
// formatted text ("-2" before "1.5"), 'Z' by internal value, and 'Y' by appearance (1.5 first).
// 'M' and 'U' give internal order and set orderNote 1 ascending, because the BEST12. texts would
// sort differently. With NUMF, 'M' sorts by label, while 'I' still sorts by raw value.
INSTANTIATE_TEST_SUITE_P(
    Levels, Order,
    ::testing::Values(
        OrderCase{"formatted_numeric_is_internal", 'M', false, false, {"-2", "1.5", "2", "10"}, 1},
        OrderCase{"internal", 'I', false, false, {"-2", "1.5", "2", "10"}, 0},
        OrderCase{"data", 'D', false, false, {"10", "2", "1.5", "-2"}, 0},
        OrderCase{"freq_formatted", 'X', false, false, {"10", "2", "-2", "1.5"}, 0},
        OrderCase{"freq_data", 'Y', false, false, {"10", "2", "1.5", "-2"}, 0},
        OrderCase{"freq_internal", 'Z', false, false, {"10", "2", "-2", "1.5"}, 0},
        OrderCase{"default_is_formatted", 'U', false, false, {"-2", "1.5", "2", "10"}, 1},
        OrderCase{"internal_desc", 'M', true, false, {"10", "2", "1.5", "-2"}, 0},
        OrderCase{"data_desc", 'D', true, false, {"-2", "1.5", "2", "10"}, 0},
        OrderCase{"freq_data_desc", 'Y', true, false, {"-2", "1.5", "2", "10"}, 0},
        OrderCase{"user_format", 'M', false, true, {"minus two", "one and a half", "ten", "two"}, 0},
        OrderCase{"user_format_desc", 'M', true, true, {"two", "ten", "one and a half", "minus two"}, 0},
        OrderCase{"user_format_internal", 'I', false, true, {"minus two", "one and a half", "two", "ten"}, 0},
        OrderCase{"user_format_freq", 'X', false, true, {"ten", "two", "minus two", "one and a half"}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Levels, FrequencyTiesStayInFormattedOrder) {
  MemHost host;
  MemData data;
  data.Text("C", {"c", "a", "b", "a"});
  ModelBuilder b(data.Handle());
  // 'F' orders by count: "a" twice comes first. b and c tie at one, and b goes ahead of c even
  // though "c" appears first in the data.
  b.Class("C", ClassSpec().Order('F')).Effect("C");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"a", "b", "c"}));
}

// Raw 1 and 2 both format to "low" and merge into one level. The level keeps 1, the smallest raw
// value, although 2 appears first. 'I' then places low (1) before high (3).
TEST(Levels, FormatMergesRawValuesAndKeepsTheSmallest) {
  MemHost host;
  host.AddValueFormat("GRP", {{1, "low"}, {2, "low"}, {3, "high"}});
  MemData data;
  data.Num("G", {2, 3, 1, 2}, "GRP");
  ModelBuilder b(data.Handle());
  b.Class("G", ClassSpec().Order('I')).Effect("G");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  const LevClassVar& cv = ctx->model->classVars[0];
  EXPECT_EQ(LevelTexts(cv), (Texts{"low", "high"}));
  EXPECT_EQ(cv.levelValues[0].num, 1);
  EXPECT_EQ(cv.levelValues[1].num, 3);
}

TEST(Levels, CharacterInternalOrderIsBytewise) {
  MemHost host;
  MemData data;
  data.Text("C", {"b", "B", "a", "b"});
  ModelBuilder b(data.Handle());
  b.Class("C", ClassSpec().Order('I').Descending(true)).Effect("C");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Lowercase letters have higher byte values than uppercase, so descending bytewise order puts b,
  // a, then B.
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"b", "a", "B"}));
}

TEST(Levels, ReferenceByTextIgnoresTrailingBlanks) {
  MemHost host;
  MemData data;
  data.Text("C", {"x", "y", "z"});
  ModelBuilder b(data.Handle());
  // "y   " matches level "y" despite its trailing blanks, giving refLevel 1.
  b.Class("C", ClassSpec().Param(kParamReference).RefText("y   ")).Effect("C");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->model->classVars[0].refLevel, 1);
  const Scored s = ScoreAll(ctx, data);
  // The row for observation "y" is the intercept and then two zeros, because y is the reference
  // level.
  EXPECT_EQ(s.rows[1], (std::vector<double>{1, 0, 0}));
}

TEST(Levels, ReferenceTextWithoutMatchFails) {
  MemHost host;
  MemData data;
  data.Text("C", {"x", "y"});
  ModelBuilder b(data.Handle());
  b.Class("C", ClassSpec().RefText("w")).Effect("C");
  int rc = -1;
  // Levelize still returns a context on this failure. The code comes back through rc.
  LevContext* ctx = Levelize(host, data, b, &rc);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(rc, kRgiRefNotFound);
  ASSERT_TRUE(host.Logged(kCatLev, kMsgRefNotFound));
  // The last logged message names the class variable whose reference text matched no level.
  EXPECT_EQ(host.messages.back().args.at(0), "C");
  EXPECT_GE(ctx->model->highestLevel, 112);
}

TEST(Levels, OneLevelHasNoCodingMatrix) {
  MemHost host;
  MemData data;
  data.Num("A", {4, 4});
  ModelBuilder b(data.Handle());
  // Both values are 4, so there is one level. Orthogonal effect coding then has no coding matrix,
  // and the model keeps only the intercept.
  b.Class("A", ClassSpec().Param(kParamOrthEffect)).Effect("A");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->model->classVars[0].nLevels, 1);
  EXPECT_EQ(ctx->model->classVars[0].codingMatrix, nullptr);
  EXPECT_EQ(ctx->model->nParm, 1);
}

TEST(Levels, LevelsComeFromCompleteObservationsOnly) {
  MemHost host;
  MemData data;
  data.Num("A", {1, 2, 3, Miss()}).Num("x", {1, Miss(), 3, 4});
  ModelBuilder b(data.Handle());
  b.Class("A").Effect("A").Effect("x");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Observation 2 (x missing) and observation 4 (A missing) are dropped. The levels and x's
  // centre, (1 + 3) / 2 = 2, come from observations 1 and 3 only.
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"1", "3"}));
  EXPECT_EQ(ctx->model->contVars[0].centre, 2);
}

TEST(Levels, MissingAsLevel) {
  MemHost host;
  MemData data;
  data.Num("A", {1, Miss(), 2});
  ModelBuilder b(data.Handle());
  b.Class("A", ClassSpec().MissingLevel(true)).Effect("A");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // A missing value is below every number in internal order.
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{".", "1", "2"}));
}

TEST(Levels, AllMissingClassVariableHasNoLevel) {
  MemHost host;
  MemData data;
  data.Num("A", {Miss(), Miss()}).Num("x", {1, 2});
  ModelBuilder b(data.Handle());
  b.Class("A").Effect("A");
  int rc = -1;
  // Every value of A is missing, so A has no level and levelization returns kRgiNoLevels.
  Levelize(host, data, b, &rc);
  EXPECT_EQ(rc, kRgiNoLevels);
}

TEST(Levels, WidthWarningOnceWhenFormatWiderThanLength) {
  MemHost host;
  host.AddValueFormat("LONGF", {{1, "a rather long label"}, {2, "short"}});
  MemData data;
  // The format width is 20, but the class requests FmtLen 8.
  data.Num("A", {1, 2, 1}, "LONGF", 20);
  ModelBuilder b(data.Handle());
  b.Class("A", ClassSpec().FmtLen(8)).Effect("A");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(std::count_if(host.messages.begin(), host.messages.end(),
                          [](const LoggedMessage& m) { return m.catalog == kCatLev && m.number == kMsgWidthTruncated; }),
            1);
  // Two levels are cut to 8 characters ("a rather"), but the warning is expected only once.
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"a rather", "short"}));
}

TEST(Levels, LookupOfManyLevelsMatchesLinearScan) {
  MemHost host;
  std::vector<std::string> vals;
  // 7919 mod 101 is 41, which is nonzero, and 101 is prime. So k * 7919 mod 101 takes all 101
  // residues over k = 0..100, and the 300 values make 101 levels.
  for (int k = 0; k < 300; ++k) vals.push_back("v" + std::to_string((k * 7919) % 101));
  MemData data;
  data.Text("C", vals);
  ModelBuilder b(data.Handle());
  // Data order leaves the level list unsorted, so a lookup that assumes sorted texts would fail
  // here.
  b.Class("C", ClassSpec().Order('D')).Effect("C");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  LevClassVar& cv = ctx->model->classVars[0];
  ASSERT_EQ(cv.nLevels, 101);
  const Texts levels = LevelTexts(cv);
  // Probes v101..v119 match no level and must return -1. The linear scan of the level list gives
  // the expected index.
  for (int k = 0; k < 120; ++k) {
    const std::string probe = "v" + std::to_string(k);
    std::string field = probe;
    // Each probe is padded with blanks to fmtLen, the same width as the stored levels.
    field.resize(static_cast<std::size_t>(cv.fmtLen), ' ');
    const auto it = std::find(levels.begin(), levels.end(), probe);
    const int want = it == levels.end() ? -1 : static_cast<int>(it - levels.begin());
    EXPECT_EQ(zlevlwh(ctx->io, &cv, field.data()), want) << probe;
  }
}

TEST(Levels, ThreadRequestGivesTheSinglePassResult) {
  MemHost host;
  // Threads are requested through the macro and the options, yet the result must match the single
  // pass and useThreads must stay 0.
  host.macros["_testthread"] = "1";
  host.options["THREADS"] = 1;
  host.options["CPUCOUNT"] = 2;
  MemData data;
  data.Num("N", kValues);
  ModelBuilder b(data.Handle());
  b.Class("N", ClassSpec().Order('D')).Effect("N");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"10", "2", "1.5", "-2"}));
  EXPECT_EQ(ctx->useThreads, 0);
}

TEST(Levels, TestThreadMacros) {
  MemHost host;
  // With no macro set the result is -1. The per-name macro gives 0. Once the general _testthread
  // is 3, the result is 1 even though _testthreadzlev is still "0".
  EXPECT_EQ(ztestthread("zlev", 4), -1);
  host.macros["_testthreadzlev"] = "0";
  EXPECT_EQ(ztestthread("zlev", 4), 0);
  host.macros["_testthread"] = "3";
  EXPECT_EQ(ztestthread("zlev", 4), 1);
  host.macros["_testthread"] = "0";
  EXPECT_EQ(ztestthread("zlev", 4), 0);
}

}  // namespace
}  // namespace kav::lev::test

namespace kav::lev::test {
namespace {

TEST(Levels, FrequencyVariableWeighsLevelCountsAndFlagsBadValues) {
  MemHost host;
  MemData data;
  // "a" appears twice with frequency 1, "b" once with frequency 5; a frequency below 1 counts 0.
  data.Text("C", {"a", "a", "b", "c"}).Num("f", {1, 1, 5, 0.5});
  ModelBuilder b(data.Handle());
  b.Class("C", ClassSpec().Order('F')).Effect("C").Frequency("f");
  LevContext* ctx = Levelize(host, data, b);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(LevelTexts(ctx->model->classVars[0]), (Texts{"b", "a", "c"}));
  const Scored s = ScoreAll(ctx, data);
  // Scoring the same data, frequency 0.5 included, flags no observation.
  EXPECT_EQ(s.status, (std::vector<int>{0, 0, 0, 0}));
  MemData bad;
  // A frequency of 0, a negative frequency and a missing frequency are each flagged kObsBadWeight.
  bad.Text("C", {"a", "a", "a"}).Num("f", {0, -1, Miss()});
  const Scored t = ScoreAll(ctx, bad);
  EXPECT_EQ(t.status, (std::vector<int>{kObsBadWeight, kObsBadWeight, kObsBadWeight}));
}

}  // namespace
}  // namespace kav::lev::test
