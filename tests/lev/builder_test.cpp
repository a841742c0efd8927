// ModelBuilder's effect texts, read by the statement language's effect-list grammar: each
// written form against the effect record it makes (members, nesting, name), and texts that are
// not one plain effect against the error that names what is wrong and where.
#include <gtest/gtest.h>

#include <string>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "mem_host.h"

namespace kav::lev::test {
namespace {

void Fill(MemData& d) {
  d.Num("x", {1, 2, 3, 4, 5, 6})
      .Num("a", {1, 2, 1, 2, 1, 2})
      .Num("b", {1, 1, 2, 2, 3, 3})
      .Num("ph.ecog", {0, 1, 2, 0, 1, 2});
}

struct TextCase {
  const char* name;
  const char* text;
  const char* effect;  // the effect's name
  int nCont, nCrossed, nNested;
};

class BuilderEffectText : public ::testing::TestWithParam<TextCase> {};

TEST_P(BuilderEffectText, MakesTheEffect) {
  const TextCase& c = GetParam();
  MemHost host;
  MemData data;
  Fill(data);
  ModelBuilder b(data.Handle());
  b.Class("a").Class("b").Effect(c.text);
  const LevModel* m = b.Build(host.NewPool());
  ASSERT_NE(m, nullptr) << b.Error();
  ASSERT_EQ(m->nEffect, 2);  // the intercept, then the effect
  const LevEffect& e = m->effects[1];
  EXPECT_EQ(std::string(e.name, static_cast<std::size_t>(e.nameLen)), c.effect);
  EXPECT_EQ(e.nContIn, c.nCont);
  EXPECT_EQ(e.nCrossed, c.nCrossed);
  EXPECT_EQ(e.nNested, c.nNested);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderEffectText,
    ::testing::Values(TextCase{"continuous", "x", "x", 1, 0, 0},
                      TextCase{"blanks_around_operators", "  a * x  ", "x*a", 1, 1, 0},
                      TextCase{"nested_at_the_end", "x*a(b)", "x*a(b)", 1, 1, 1},
                      // Nesting written on the first factor, as a MODEL statement allows.
                      TextCase{"nested_on_a_factor", "a(b)*x", "x*a(b)", 1, 1, 1},
                      TextCase{"name_literal", "'ph.ecog'n", "ph.ecog", 1, 0, 0},
                      TextCase{"name_literal_crossed", "a*'ph.ecog'n", "ph.ecog*a", 1, 1, 0}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

struct BadCase {
  const char* name;
  const char* text;
  const char* says;  // part of the error
};

class BuilderBadEffectText : public ::testing::TestWithParam<BadCase> {};

TEST_P(BuilderBadEffectText, IsRefusedWithItsReason) {
  const BadCase& c = GetParam();
  MemHost host;
  MemData data;
  Fill(data);
  ModelBuilder b(data.Handle());
  b.Class("a").Class("b").Effect("x").Effect(c.text);
  EXPECT_EQ(b.Build(host.NewPool()), nullptr);
  EXPECT_NE(b.Error().find(std::string("effect '") + c.text + "'"), std::string::npos) << b.Error();
  EXPECT_NE(b.Error().find(c.says), std::string::npos) << b.Error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, BuilderBadEffectText,
    ::testing::Values(BadCase{"bar_list", "a|b", "a bar list cannot be given here"},
                      BadCase{"order", "a*b@2", "a bar list cannot be given here"},
                      BadCase{"label", "lab: a*b", "a label cannot be given here"},
                      BadCase{"two_effects", "x a", "one effect is expected"},
                      BadCase{"empty", " ", "no effect is written"},
                      BadCase{"trailing_star", "a*", "expected a variable name in the effect at its end"},
                      BadCase{"double_star", "a**b", "at '*' (position 3)"},
                      BadCase{"open_nesting", "a(b", "expected a variable name or ')' in the nested effect at its end"},
                      BadCase{"stray_character", "a*b;x", "at ';' (position 4)"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// The first bad text is the one reported: a later good or bad effect does not hide it.
TEST(BuilderBadEffectText, FirstErrorIsKept) {
  MemHost host;
  MemData data;
  Fill(data);
  ModelBuilder b(data.Handle());
  b.Effect("a|b").Effect("x").Effect("x y");
  EXPECT_EQ(b.Build(host.NewPool()), nullptr);
  EXPECT_NE(b.Error().find("effect 'a|b'"), std::string::npos) << b.Error();
}

}  // namespace
}  // namespace kav::lev::test
