// Parameter names and labels: composition from effect components, valid name pieces under
// VALIDVARNAME, generated level names of the reference-free codings, and de-duplication.
#include <cstring>

#include "lev_test_util.h"

namespace kav::lev::test {
namespace {

using Names = std::vector<std::string>;

// One de-duplication case: the names handed to zlevUniqueNames and the names expected after it,
// position by position.
struct DedupCase {
  const char* name;
  Names in;
  Names want;
};

class Dedup : public ::testing::TestWithParam<DedupCase> {};

TEST_P(Dedup, MakesNamesUnique) {
  const DedupCase& c = GetParam();
  MemHost host;
  host::Pool* pool = host.NewPool();
  LevModel m{};
  m.nParm = static_cast<std::int32_t>(c.in.size());
  // The model gets pointers into writable copies that outlive the call, so the function can
  // rewrite a name's characters, as the full_length case expects.
  std::vector<std::string> store = c.in;
  std::vector<char*> ptrs;
  for (auto& s : store) ptrs.push_back(s.data());
  m.parmName = ptrs.data();
  zlevUniqueNames(&m, pool);
  EXPECT_EQ(ParmNames(m), c.want);
  // kNamesChanged is expected exactly when some name differs from its input. The distinct case
  // must leave it clear.
  EXPECT_EQ((m.flags2 & kNamesChanged) != 0, c.in != c.want);
}

// In renamed_collides the second "A" becomes "A2", which matches the third input, so the third
// becomes "A23". In trailing_blanks_equal "Z " and "Z" count as equal, and the first keeps no
// trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Names, Dedup,
    ::testing::Values(DedupCase{"three_same", {"X", "X", "X"}, {"X", "X2", "X3"}},
                      DedupCase{"renamed_collides", {"A", "A", "A2"}, {"A", "A2", "A23"}},
                      DedupCase{"distinct", {"A", "B", "AB"}, {"A", "B", "AB"}},
                      DedupCase{"trailing_blanks_equal", {"Z ", "Z"}, {"Z", "Z2"}},
                      // Longest 32 characters: the digits overwrite the last position.
                      DedupCase{"full_length",
                                {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
                                {"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012342"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Only forwards to Levelize, so each name test reads as building one model.
LevContext* NamesModel(MemHost& host, MemData& data, ModelBuilder& b) { return Levelize(host, data, b); }

TEST(Names, DecimalAndNegativeLevelsBecomeValidPieces) {
  // Run once with VALIDVARNAME 0 and once with 1. The levels come out in the order -2, 1.5, 3, and
  // level 3 has no column under reference coding.
  for (const int anyNames : {0, 1}) {
    MemHost host;
    host.options["VALIDVARNAME"] = anyNames;
    MemData data;
    data.Num("A", {1.5, -2, 3});
    ModelBuilder b(data.Handle());
    b.Class("A", ClassSpec().Param(kParamReference)).Effect("A");
    LevContext* ctx = NamesModel(host, data, b);
    ASSERT_NE(ctx, nullptr);
    // Under VALIDVARNAME 0 the expected pieces spell '-' as 'N' and '.' as 'D'. Under 1 the level
    // text is kept as it is.
    const Names want = anyNames ? Names{"Intercept", "A-2", "A1.5"} : Names{"Intercept", "AN2", "A1D5"};
    EXPECT_EQ(ParmNames(*ctx->model), want);
  }
}

TEST(Names, ComposedFromComponents) {
  MemHost host;
  MemData data;
  // Label attaches to x, the last column added before it. That is why parameter 1 carries "Age at
  // entry".
  data.Num("x", {1, 2, 3, 4}).Label("Age at entry").Text("sex", {"m", "f", "m", "f"}).Num("g", {1, 2, 1, 2});
  ModelBuilder b(data.Handle());
  b.Class("sex").Class("g").Effect("x").Effect("sex").Effect("x*sex").Effect("sex*g").Effect("x(g)");
  LevContext* ctx = NamesModel(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // The expected names show sex giving only its f column and g only its 1 column in the crossing.
  // x(g) gets a column for each level of g.
  EXPECT_EQ(ParmNames(*ctx->model), (Names{"Intercept", "x", "sexf", "xsexf", "sexfg1", "xg1", "xg2"}));
  const LevModel& m = *ctx->model;
  EXPECT_STREQ(m.parmLabel[1], "Age at entry");
  // Labels use the variable label in place of the name and join the components with " * ".
  EXPECT_STREQ(m.parmLabel[3], "Age at entry * sex f");
  EXPECT_STREQ(m.parmLabel[4], "sex f * g 1");
}

TEST(Names, GeneratedLevelNamesOfPolynomialCoding) {
  MemHost host;
  MemData data;
  data.Num("dose", {1, 2, 4, 8});
  ModelBuilder b(data.Handle());
  b.Class("dose", ClassSpec().Param(kParamPolynomial)).Effect("dose");
  LevContext* ctx = NamesModel(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Polynomial coding of 4 levels gives 3 columns, named POLY1..3 rather than from the dose
  // values.
  EXPECT_EQ(ParmNames(*ctx->model), (Names{"Intercept", "dosePOLY1", "dosePOLY2", "dosePOLY3"}));
  EXPECT_STREQ(ctx->model->parmLabel[2], "dose POLY 2");
}

TEST(Names, LongVariableNameLeavesRoomForTheLevel) {
  MemHost host;
  const std::string longName = "a_very_long_variable_name_of_32c";
  ASSERT_EQ(longName.size(), 32u);
  MemData data;
  data.Num(longName, {1, 2, 3});
  ModelBuilder b(data.Handle());
  b.Class(longName).Effect(longName);
  LevContext* ctx = NamesModel(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // The 32-character name is cut to 30 characters before the level text is appended.
  EXPECT_EQ(ParmNames(*ctx->model), (Names{"Intercept", longName.substr(0, 30) + "1", longName.substr(0, 30) + "2"}));
}

TEST(Names, DuplicatesFromRepeatedEffectsAreNumbered) {
  MemHost host;
  MemData data;
  data.Num("X", {1, 2, 3}).Num("C", {1, 2, 1});
  ModelBuilder b(data.Handle());
  b.Class("C").Effect("X").Effect("X").Effect("X").Effect("C");
  LevContext* ctx = NamesModel(host, data, b);
  ASSERT_NE(ctx, nullptr);
  // Repeated effects give the same name three times, and de-duplication numbers the second and
  // third. C has levels 1 and 2, so it adds a single column C1.
  EXPECT_EQ(ParmNames(*ctx->model), (Names{"Intercept", "X", "X2", "X3", "C1"}));
  EXPECT_NE(ctx->model->flags2 & kNamesChanged, 0);
}

}  // namespace
}  // namespace kav::lev::test
