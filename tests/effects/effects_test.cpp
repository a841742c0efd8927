// Effect lists: a table of lists written in a HAZFIT step (main effects, crossings, nesting,
// bar lists with and without an order, labels, duplicates, EFFECT names, long names) against
// hand-written effects, names and column counts; and the effect-list errors with the line and
// column of their token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/effects.h"
#include "lev/lev.h"
#include "lev/model_builder.h"
#include "mem_host.h"
#include "procs/model_effects.h"
#include "runtime/language/parser.h"
#include "runtime/language/script_ast.h"

namespace kav::effects {
namespace {

using lev::test::MemData;
using lev::test::MemHost;

// a: 2 levels, b: 3 levels, c: 2 levels; x, y continuous.
void Fill(MemData& d) {
  d.Num("a", {1, 2, 1, 2, 1, 2})
      .Num("b", {1, 2, 3, 1, 2, 3})
      .Num("c", {1, 1, 2, 2, 1, 2})
      .Num("x", {0.5, 1, 2, 3, 4, 8})
      .Num("y", {1, 3, 2, 5, 4, 6})
      .Num("averyveryverylongname1", {1, 2, 3, 4, 5, 6})
      .Num("averyveryverylongname2", {6, 5, 4, 3, 2, 1});
}

runtime::ProcStep ParseStep(const std::string& text) {
  runtime::ScriptReader r(text, {});
  auto unit = r.Next();
  EXPECT_TRUE(unit.has_value());
  return std::get<runtime::ProcStep>(*unit);
}

struct ListCase {
  const char* name;
  const char* statements;          // CLASS/EFFECT statements before MODEL
  const char* effects;             // the MODEL statement's effect list
  std::vector<std::string> names;  // expected effect names, in column order
  std::vector<int> cols;           // expected columns per effect after levelization
};

class EffectLists : public ::testing::TestWithParam<ListCase> {};

TEST_P(EffectLists, EffectsNamesAndColumns) {
  const ListCase& c = GetParam();
  MemHost host;
  MemData data;
  Fill(data);
  const runtime::ProcStep step = ParseStep(std::string("proc hazfit data=d;\n") + c.statements +
                                           "\nmodel t*s(0) = " + c.effects + ";\nrun;\n");
  procs::ModelEffects me;
  ASSERT_EQ(procs::BuildModelEffects(step, data.Handle(), host.NewPool(), {}, &me), 0);
  EXPECT_EQ(me.effectNames, c.names);
  lev::LevContext* ctx = lev::NewContext(host.NewPool(), data.Handle(), me.model);
  ASSERT_EQ(lev::zlevrgi(ctx), lev::kRgiReady);
  std::vector<int> cols;
  for (int e = 0; e < me.model->nEffect; ++e) cols.push_back(me.model->effects[e].nCols);
  EXPECT_EQ(cols, c.cols);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectLists,
    ::testing::Values(
        ListCase{"main", "class a b;", "a b x", {"Intercept", "a", "b", "x"}, {1, 1, 2, 1}},
        ListCase{"crossing", "class a b;", "a*b", {"Intercept", "a*b"}, {1, 2}},
        ListCase{"crossing_reversed_is_duplicate", "class a b;", "b*a a*b", {"Intercept", "a*b"}, {1, 2}},
        ListCase{"nesting", "class a b;", "b(a)", {"Intercept", "b(a)"}, {1, 4}},
        ListCase{"continuous_by_class_nested", "class a b;", "a*x(b)", {"Intercept", "a*x(b)"}, {1, 3}},
        ListCase{"square_of_continuous", "", "x x*x", {"Intercept", "x", "x*x"}, {1, 1, 1}},
        ListCase{"bar", "class a b c;", "a|b|c",
                 {"Intercept", "a", "b", "a*b", "c", "a*c", "b*c", "a*b*c"}, {1, 1, 2, 2, 1, 1, 2, 2}},
        ListCase{"bar_order_2", "class a b c;", "a|b|c@2",
                 {"Intercept", "a", "b", "a*b", "c", "a*c", "b*c"}, {1, 1, 2, 2, 1, 1, 2}},
        ListCase{"bar_with_nesting", "class a b;", "a|b(a)", {"Intercept", "a", "b(a)"}, {1, 1, 4}},
        ListCase{"label", "class a b;", "main: a*b x", {"Intercept", "main", "x"}, {1, 2, 1}},
        ListCase{"duplicates", "class a b;", "a a*b a b*a", {"Intercept", "a", "a*b"}, {1, 1, 2}},
        ListCase{"effect_name", "class a;\neffect sp = spline(x);", "sp a*sp", {"Intercept", "sp", "sp*a"}, {1, 7, 7}},
        ListCase{"polynomial_effect", "effect p = polynomial(x y / degree=2);", "p", {"Intercept", "p"}, {1, 5}},
        ListCase{"long_names_stay_unique", "", "averyveryverylongname1 averyveryverylongname2",
                 {"Intercept", "averyveryverylongnam", "averyveryverylongna2"}, {1, 1, 1}},
        ListCase{"long_crossing_shortened_evenly", "",
                 "averyveryverylongname1*averyveryverylongname2",
                 {"Intercept", "averyvery*averyvery"}, {1, 1}}),
    [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

// ---- errors ----

struct ErrorCase {
  const char* name;
  const char* statements;
  const char* effects;
  int number;        // catalog 174
  const char* at;    // text whose position the message names (on the MODEL line, or EFFECT line)
  int line;
};

class EffectErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(EffectErrors, MessageNamesLineAndColumn) {
  const ErrorCase& c = GetParam();
  MemHost host;
  MemData data;
  Fill(data);
  for (int k = 1; k <= 17; ++k) data.Num("v" + std::to_string(k), {1, 2, 3, 4, 5, 6});
  const std::string head = std::string("proc hazfit data=d;\n") + c.statements + "\n";
  const std::string model = std::string("model t*s(0) = ") + c.effects + ";";
  const std::string text = head + model + "\nrun;\n";
  const runtime::ProcStep step = ParseStep(text);
  procs::ModelEffects me;
  EXPECT_NE(procs::BuildModelEffects(step, data.Handle(), host.NewPool(), {}, &me), 0);
  EXPECT_EQ(me.model, nullptr);
  // Expected position: the first occurrence of `at` on its line (1-based columns).
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t k; (k = text.find('\n', from)) != std::string::npos; from = k + 1) lines.push_back(text.substr(from, k - from));
  const std::string& l = lines[static_cast<std::size_t>(c.line - 1)];
  // On the MODEL line the search starts after '='.
  const std::size_t col = l.find(c.at, l.rfind("model", 0) == 0 ? l.find('=') : 0);
  ASSERT_NE(col, std::string::npos);
  bool found = false;
  for (const auto& m : host.messages) {
    if (m.catalog != 174 || m.number != c.number) continue;
    found = true;
    ASSERT_GE(m.args.size(), 2u);
    EXPECT_EQ(m.args[0], std::to_string(c.line));
    EXPECT_EQ(m.args[1], std::to_string(col + 1));
  }
  EXPECT_TRUE(found) << "no message 174/" << c.number;
}

INSTANTIATE_TEST_SUITE_P(
    Table, EffectErrors,
    ::testing::Values(
        ErrorCase{"repeated_variable", "class a b;", "a b(b)", kMsgRepeatedVar, "b)", 3},
        ErrorCase{"member_not_simple", "class a b c;", "a*b|c", kMsgSimpleRequired, "a*b", 3},
        ErrorCase{"order_without_bar", "class a;", "a@2", kMsgBadOrder, "2", 3},
        ErrorCase{"too_many_effects", "",
                  "v1|v2|v3|v4|v5|v6|v7|v8|v9|v10|v11|v12|v13|v14|v15|v16|v17", kMsgTooManyEffects, "v1", 3},
        ErrorCase{"effect_name_twice", "effect s = spline(x);\neffect s = spline(y);", "s", kMsgEffectNameTwice, "s", 3},
        ErrorCase{"effect_option_unknown", "effect s = spline(x / wiggly);", "s", 25, "wiggly", 2},
        ErrorCase{"effect_name_is_variable", "effect x = spline(y);", "x", kMsgEffectNameIsVar, "x", 2},
        ErrorCase{"unknown_variable", "class a;", "a zz", kMsgUnknownVar, "zz", 3},
        ErrorCase{"unknown_nested_variable", "class a;", "a(zz)", kMsgUnknownVar, "zz", 3},
        ErrorCase{"misplaced_label", "class a b;", "a*lab:b", kMsgMisplacedLabel, "lab", 3}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// Events straight from a host parser: effects are not allowed in a list of variables.
TEST(EffectEvents, EffectsNotAllowedNamesTheList) {
  MemHost host;
  MemData data;
  Fill(data);
  for (int listKind : {0, 1}) {
    EffParse p(data.Handle());
    p.listKind = listKind;
    EffToken a{"a", 4, 7};
    zeffect(&p, a, kEvStart);
    zeffect(&p, a, kEvCrossed);
    zeffect(&p, a, kEvEnd);
    EffToken semi{";", 4, 9};
    zeffect(&p, semi, kEvNotAllowed);
    EXPECT_EQ(p.status, kEffStop);
    ASSERT_FALSE(host.messages.empty());
    const auto& m = host.messages.back();
    EXPECT_EQ(m.number, kMsgNotAllowed);
    EXPECT_EQ(m.args, (std::vector<std::string>{"4", "9", listKind == 1 ? "CLASS" : "DIRECT"}));
    // Once stopped, further events only release.
    zeffect(&p, a, kEvStart);
    zeffect(&p, a, kEvCrossed);
    zeffect(&p, a, kEvEnd);
    EXPECT_EQ(p.count, 1);
  }
}

// Nested values that agree in their first 16 characters stay two effects with two names.
TEST(EffectEvents, NestedValuesKeepDistinctEffectsApart) {
  MemHost host;
  MemData data;
  Fill(data);
  EffParse p(data.Handle());
  for (const char* value : {"a value longer than sixteen 1", "a value longer than sixteen 2"}) {
    EffToken b{"b", 1, 1};
    zeffect(&p, b, kEvStart);
    zeffect(&p, b, kEvCrossed);
    EffToken a{"a", 1, 3};
    zeffect(&p, a, kEvNested);
    EffToken v{value, 1, 5};
    zeffect(&p, v, kEvNestedValue);
    zeffect(&p, b, kEvEnd);
  }
  ASSERT_EQ(p.count, 2);
  // Cut to 20 characters, then made unique.
  EXPECT_EQ(p.head->name, "b(a=a value longer t");
  EXPECT_EQ(p.head->next->name, "b(a=a value longer 2");
}

TEST(EffectEvents, EffectWithoutVariablesIsIntercept) {
  MemHost host;
  EffParse p(nullptr);
  EffToken t{"", 1, 1};
  zeffect(&p, t, kEvStart);
  zeffect(&p, t, kEvEnd);
  ASSERT_NE(p.head, nullptr);
  EXPECT_EQ(p.head->name, "Intercept");
}

// ---- the syntax tree the parser reads ----

// An effect list as a tree: the members of a bar list, each factor with its label and the names
// it is nested in, the order after '@', every name with its position.
TEST(EffectTree, MembersFactorsLabelsAndOrder) {
  const auto terms = runtime::ParseEffectList("lab: a*b(c x)|y @2 x");
  ASSERT_EQ(terms.size(), 2u);
  const runtime::EffectTerm& bar = terms[0];
  EXPECT_TRUE(bar.IsBarList());
  ASSERT_EQ(bar.members.size(), 2u);
  const auto& f = bar.members[0].factors;
  ASSERT_EQ(f.size(), 2u);
  ASSERT_TRUE(f[0].label.has_value());
  EXPECT_EQ(f[0].label->text, "lab");
  EXPECT_EQ(f[0].name.text, "a");
  EXPECT_EQ(f[0].name.pos, (runtime::SourcePos{1, 6}));
  EXPECT_TRUE(f[0].nested.empty());
  EXPECT_FALSE(f[1].label.has_value());
  EXPECT_EQ(f[1].name.text, "b");
  ASSERT_EQ(f[1].nested.size(), 2u);
  EXPECT_EQ(f[1].nested[0].text, "c");
  EXPECT_EQ(f[1].nested[1].text, "x");
  ASSERT_EQ(bar.members[1].factors.size(), 1u);
  EXPECT_EQ(bar.members[1].factors[0].name.text, "y");
  ASSERT_TRUE(bar.order.has_value());
  EXPECT_EQ(bar.order->text, "2");
  EXPECT_EQ(bar.order->pos, (runtime::SourcePos{1, 18}));
  const runtime::EffectTerm& plain = terms[1];
  EXPECT_FALSE(plain.IsBarList());
  EXPECT_FALSE(plain.order.has_value());
  ASSERT_EQ(plain.members.size(), 1u);
  EXPECT_EQ(plain.members[0].factors[0].name.text, "x");
}

// One grammar: a list written as text and the same list in a MODEL statement make the same
// effects, members and names.
TEST(EffectTree, TextAndStatementGiveTheSameEffects) {
  MemHost host;
  MemData data;
  Fill(data);
  for (const char* list : {"a|b|c@2 x*y", "b(a)*x main: a*b", "a a*b b*a x*x", "a|b(c)|x"}) {
    const runtime::ProcStep step = ParseStep(std::string("proc hazfit data=d;\nmodel t*s(0) = ") + list + ";\nrun;\n");
    const auto& model = std::get<runtime::ModelStatement>(step.statements.at(0).body);
    EffParse fromStatement(data.Handle());
    ReadEffectList(&fromStatement, model.effects);
    EffParse fromText(data.Handle());
    ReadEffectList(&fromText, runtime::ParseEffectList(list));
    ASSERT_EQ(fromStatement.status, 0) << list;
    ASSERT_EQ(fromText.status, 0) << list;
    ASSERT_EQ(fromStatement.count, fromText.count) << list;
    for (const Effect *s = fromStatement.head, *t = fromText.head; s != nullptr; s = s->next, t = t->next) {
      EXPECT_EQ(s->name, t->name) << list;
      EXPECT_EQ(s->crossed, t->crossed) << list;
      EXPECT_EQ(s->nested, t->nested) << list;
      EXPECT_EQ(s->barGroup, t->barGroup) << list;
    }
  }
}

}  // namespace
}  // namespace kav::effects
