// Tests of the statement language: parse trees of good scripts, exact positions and messages of
// syntax errors, macro substitution, the incremental reader, the whole-script check, and
// robustness on random and truncated input.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/language/parser.h"

namespace kav::runtime {
namespace {

using Form = OptionItem::Form;

// A macro table the test executes %LET into, as the session does.
struct Table {
  // Keys are upper case: %LET names arrive upper-cased (Cut becomes CUT in GlobalStatements), and
  // references in any case, such as &name, find them.
  std::map<std::string, std::string> vars;
  MacroLookup Lookup() {
    // The lambda captures this and reads the map at call time, so values stored after the reader
    // is built are seen; the Table must outlive every reader that uses this lookup.
    return [this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Reads every unit, executing %LET into `t`.
std::vector<ScriptUnit> ReadAll(const std::string& text, Table& t,
                                std::vector<ParseWarning>* warnings = nullptr) {
  ScriptReader r(text, t.Lookup());
  std::vector<ScriptUnit> out;
  // Next returns an empty optional at the end of the script and throws SyntaxError for a unit that
  // fails, which ends this loop.
  while (auto u = r.Next()) {
    // Each %LET is stored before the next unit is read, so references in later units resolve to
    // the new value, as the session does it.
    if (auto* let = std::get_if<LetStatement>(&*u)) t.vars[let->name] = let->value;
    // A %LET that appears inside a step is collected among the step's globals rather than its
    // statements, so it is stored here as well.
    if (auto* step = std::get_if<ProcStep>(&*u))
      for (auto& g : step->globals)
        if (auto* l = std::get_if<LetStatement>(&g)) t.vars[l->name] = l->value;
    out.push_back(std::move(*u));
  }
  // Warnings are taken once, after every unit has been read, so they cover the whole script.
  if (warnings) *warnings = r.TakeWarnings();
  return out;
}

ProcStep OneStep(const std::string& text) {
  Table t;
  auto units = ReadAll(text, t);
  EXPECT_EQ(units.size(), 1u);
  // A script that yields no step records a failure and returns an empty step, so the caller's
  // asserts fail instead of the test crashing.
  if (units.empty() || !std::holds_alternative<ProcStep>(units[0])) {
    ADD_FAILURE() << "no step in: " << text;
    return {};
  }
  return std::get<ProcStep>(units[0]);
}

template <class T>
const T& Body(const ProcStep& s, std::size_t i) {
  // at throws out_of_range for a missing statement, and get throws bad_variant_access for a
  // statement of another kind; gtest reports either as a failure of the test.
  return std::get<T>(s.statements.at(i).body);
}

const OptionItem& Opt(const std::vector<OptionItem>& items, std::size_t i) { return items.at(i); }

// ---------------------------------------------------------------------------------------------

TEST(ParserOptions, GenericItemsOfTheSurvrocStatement) {
  ProcStep s = OneStep(
      "proc survroc data=kavhelp.lung concordance=uno(se diff seed=2024 nsamples=200 tau=730)\n"
      "  rocoptions(method=ipcw at=(180 365 730) auc aucdiff iauc cl seed=7 outauc=work.auc\n"
      "             outroc=work.roc label='my model') plots=(auc roc) plots=roc(panel2) noprint;\n"
      "run;");
  EXPECT_EQ(s.proc.upper, "SURVROC");
  EXPECT_EQ(s.terminator, "RUN");
  // The six top-level options are DATA, CONCORDANCE, ROCOPTIONS, PLOTS twice and NOPRINT; a
  // repeated option stays as two items, in source order.
  ASSERT_EQ(s.options.size(), 6u);

  const OptionItem& data = Opt(s.options, 0);
  EXPECT_EQ(data.form, Form::Assign);
  EXPECT_EQ(data.upper, "DATA");
  EXPECT_EQ(data.value->kind, OptionValue::Kind::Word);
  EXPECT_EQ(data.value->text, "kavhelp.lung");
  // Positions are 1-based: "proc survroc " has 13 characters, so DATA starts at column 14.
  EXPECT_EQ(data.pos, (SourcePos{1, 14}));

  const OptionItem& conc = Opt(s.options, 1);
  EXPECT_EQ(conc.form, Form::AssignCall);
  EXPECT_EQ(conc.value->upper, "UNO");
  ASSERT_EQ(conc.items.size(), 5u);
  EXPECT_EQ(conc.items[0].form, Form::Flag);
  EXPECT_EQ(conc.items[1].upper, "DIFF");
  EXPECT_EQ(conc.items[2].upper, "SEED");
  EXPECT_EQ(conc.items[2].value->number, 2024);
  EXPECT_EQ(conc.items[4].value->number, 730);

  const OptionItem& roc = Opt(s.options, 2);
  EXPECT_EQ(roc.form, Form::Call);
  // The ten items in order are METHOD, AT, AUC, AUCDIFF, IAUC, CL, SEED, OUTAUC, OUTROC and LABEL,
  // so index 7 is OUTAUC and index 9 is LABEL.
  ASSERT_EQ(roc.items.size(), 10u);
  EXPECT_EQ(roc.items[0].value->upper, "IPCW");
  const OptionItem& at = roc.items[1];
  // AT=(...) is an AssignList whose parenthesised values come back from ListValues.
  EXPECT_EQ(at.form, Form::AssignList);
  auto times = at.ListValues();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_EQ(times[0].number, 180);
  EXPECT_EQ(times[2].number, 730);
  EXPECT_EQ(roc.items[7].value->text, "work.auc");
  EXPECT_EQ(roc.items[9].value->kind, OptionValue::Kind::String);
  EXPECT_EQ(roc.items[9].value->text, "my model");

  const OptionItem& plots = Opt(s.options, 3);
  EXPECT_EQ(plots.form, Form::AssignList);
  auto kinds = plots.ListValues();
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[1].upper, "ROC");
  const OptionItem& plots2 = Opt(s.options, 4);
  // PLOTS=ROC(PANEL2) is a name followed by parentheses, so it is an AssignCall, unlike the
  // AssignList PLOTS=(AUC ROC).
  EXPECT_EQ(plots2.form, Form::AssignCall);
  EXPECT_EQ(plots2.items.at(0).upper, "PANEL2");
  EXPECT_EQ(Opt(s.options, 5).form, Form::Flag);
  EXPECT_EQ(Opt(s.options, 5).upper, "NOPRINT");
}

TEST(ParserOptions, ValueKinds) {
  struct Case {
    std::string opts;
    OptionValue::Kind kind;
    std::string text;
    double number;
  };
  // A doubled quote inside a quoted string collapses to one; text keeps the number as written
  // (1.5e3) while number holds its value; a lone period is Missing; 'x'n loses its quotes and the
  // n; a word keeps its case.
  const std::vector<Case> cases = {
      {"data='path/to/file.csv'", OptionValue::Kind::String, "path/to/file.csv", 0},
      {"data=\"it\"\"s.csv\"", OptionValue::Kind::String, "it\"s.csv", 0},
      {"alpha=-0.5", OptionValue::Kind::Number, "-0.5", -0.5},
      {"tau=1.5e3", OptionValue::Kind::Number, "1.5e3", 1500},
      {"tau=.5", OptionValue::Kind::Number, ".5", 0.5},
      {"tau=.", OptionValue::Kind::Missing, ".", 0},
      {"x='ph.ecog'n", OptionValue::Kind::NameLiteral, "ph.ecog", 0},
      {"out=Work.Auc", OptionValue::Kind::Word, "Work.Auc", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    ProcStep s = OneStep("proc survroc " + c.opts + "; run;");
    ASSERT_EQ(s.options.size(), 1u);
    const OptionValue& v = *s.options[0].value;
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.text, c.text);
    // Kinds other than Number are expected to carry 0 in number.
    EXPECT_DOUBLE_EQ(v.number, c.number);
  }
}

TEST(ParserOptions, FlagAndHarrellForms) {
  ProcStep s = OneStep("proc survroc data='path/to/file.csv' concordance;");
  // With no RUN or QUIT the step ends at the end of the script, and the terminator is empty.
  EXPECT_EQ(s.terminator, "");  // ended by the end of the script
  EXPECT_EQ(s.options.at(1).form, Form::Flag);
  // Keywords match in any case: head.name and proc.text keep the source spelling, while upper
  // holds the upper-cased form.
  s = OneStep("PROC SurvRoc concordance=harrell(se);");
  EXPECT_EQ(s.head.name, "PROC");
  EXPECT_EQ(s.proc.text, "SurvRoc");
  EXPECT_EQ(s.options.at(0).value->upper, "HARRELL");
  EXPECT_EQ(s.options.at(0).items.at(0).upper, "SE");
  // AT=t t t inside ROCOPTIONS: the bare values follow the AT= item
  s = OneStep("proc survroc rocoptions(at=180, 365 730);");
  const auto& items = s.options.at(0).items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].form, Form::Assign);
  EXPECT_EQ(items[1].form, Form::Value);
  EXPECT_EQ(items[2].value->number, 730);
}

// ---------------------------------------------------------------------------------------------

TEST(ParserStatements, DesignExampleStep) {
  ProcStep s = OneStep(
      "proc survroc data=kavhelp.lung\n"
      "             concordance=uno(se diff seed=2024 nsamples=200 tau=730)\n"
      "             plots=(auc roc);\n"
      "  by sex;\n"
      "  freq w;\n"
      "  model time*status(1);              /* censoring values in parentheses */\n"
      "  roc 'Age' pred=age;                /* a numeric variable as predictor  */\n"
      "  roc 'Cox 1' source=mylib.cox1 / storeinfo;   /* a stored model      */\n"
      "run;\n");
  // The BY, FREQ, MODEL and two ROC statements give five; the block comments after them produce
  // nothing.
  ASSERT_EQ(s.statements.size(), 5u);
  EXPECT_EQ(s.statements[0].head.upper, "BY");
  EXPECT_EQ(Body<ByStatement>(s, 0).vars.at(0).var.text, "sex");
  EXPECT_EQ(Body<FreqStatement>(s, 1).var.text, "w");
  const auto& m = Body<ModelStatement>(s, 2);
  EXPECT_EQ(s.statements[2].head.name, "model");
  EXPECT_EQ(s.statements[2].head.pos, (SourcePos{6, 3}));
  EXPECT_EQ(m.timeVar.text, "time");
  EXPECT_TRUE(m.hasCensor);
  EXPECT_EQ(m.censorVar.text, "status");
  EXPECT_EQ(m.censorValues, std::vector<double>{1});
  // hasEquals is false because no '=' follows the censoring values.
  EXPECT_FALSE(m.hasEquals);
  const auto& r1 = Body<RocStatement>(s, 3);
  EXPECT_EQ(r1.form, RocStatement::Form::Pred);
  EXPECT_EQ(*r1.label, "Age");
  EXPECT_EQ(r1.pred.text, "age");
  // "  roc 'Age' pred=" has 17 characters, so the predictor name starts at column 18.
  EXPECT_EQ(r1.pred.pos, (SourcePos{7, 18}));
  const auto& r2 = Body<RocStatement>(s, 4);
  EXPECT_EQ(r2.form, RocStatement::Form::Source);
  EXPECT_EQ(r2.source.text, "mylib.cox1");
  EXPECT_TRUE(r2.storeInfo);
  EXPECT_EQ(s.endPos, (SourcePos{9, 1}));
}

TEST(ParserStatements, ModelForms) {
  ProcStep s = OneStep(
      "proc hazfit;\n"
      "model time*status(0, 2) = a b*c d(e) a|b|c@2 x * y(z w) 'ph.ecog'n / ties=efron rl;\n"
      "run;");
  const auto& m = Body<ModelStatement>(s, 0);
  EXPECT_EQ(m.censorValues, (std::vector<double>{0, 2}));
  EXPECT_TRUE(m.hasEquals);
  std::vector<std::string> texts;
  for (const auto& e : m.effects) texts.push_back(e.text);
  // Effects keep their source text except that spaces around operators are dropped ("x * y(z w)"
  // becomes "x*y(z w)"); spaces inside parentheses stay.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b*c", "d(e)", "a|b|c@2", "x*y(z w)",
                                             "'ph.ecog'n"}));
  // The seven tokens are a | b | c @ 2, and the last one is the number.
  EXPECT_EQ(m.effects[3].tokens.size(), 7u);  // a | b | c @ 2
  EXPECT_EQ(m.effects[3].tokens.back().kind, EffectToken::Kind::Number);
  EXPECT_TRUE(m.effects[5].tokens[0].literal);
  EXPECT_EQ(m.effects[5].tokens[0].text, "ph.ecog");
  EXPECT_EQ(m.effects[4].pos, (SourcePos{2, 46}));
  ASSERT_EQ(m.options.size(), 2u);
  EXPECT_EQ(m.options[0].value->upper, "EFRON");

  s = OneStep("proc aftfit; model time = x / dist=weibull; run;");
  const auto& m2 = Body<ModelStatement>(s, 0);
  EXPECT_FALSE(m2.hasCensor);
  EXPECT_EQ(m2.effects.size(), 1u);
  EXPECT_EQ(m2.options.at(0).value->upper, "WEIBULL");

  s = OneStep("proc survroc; model 'surv time'n*cens(-1); run;");
  const auto& m3 = Body<ModelStatement>(s, 0);
  EXPECT_TRUE(m3.timeVar.literal);
  EXPECT_EQ(m3.timeVar.text, "surv time");
  EXPECT_EQ(m3.censorValues, std::vector<double>{-1});

  // An '=' with no effects after it is an empty model: hasEquals is true and the effects list is
  // empty.
  s = OneStep("proc hazfit; model t*c(1) = ; run;");  // empty model
  EXPECT_TRUE(Body<ModelStatement>(s, 0).hasEquals);
  EXPECT_TRUE(Body<ModelStatement>(s, 0).effects.empty());
}

TEST(ParserStatements, RocForms) {
  ProcStep s = OneStep(
      "proc hazfit;\n"
      "  roc \"Bare\" source=cox1;\n"
      "  roc 'Sub' age sex*age;\n"
      "  roc pred;\n"            // an effect that happens to be called PRED
      "  ROC pred='ph.ecog'n;\n"
      "  roc 'Karnofsky' pred=ph_karno / Negate;\n"
      "run;");
  // Five ROC statements come out: a bare label with SOURCE=, a label with effects, a lone effect
  // named pred, PRED= with a name literal, and PRED= with NEGATE in mixed case.
  ASSERT_EQ(s.statements.size(), 5u);
  const auto& a = Body<RocStatement>(s, 0);
  EXPECT_EQ(a.form, RocStatement::Form::Source);
  EXPECT_EQ(a.source.text, "cox1");
  EXPECT_FALSE(a.storeInfo);
  const auto& b = Body<RocStatement>(s, 1);
  EXPECT_EQ(b.form, RocStatement::Form::Effects);
  ASSERT_EQ(b.effects.size(), 2u);
  EXPECT_EQ(b.effects[1].text, "sex*age");
  const auto& c = Body<RocStatement>(s, 2);
  // PRED without '=' is read as an effect, so this is the Effects form with no label.
  EXPECT_EQ(c.form, RocStatement::Form::Effects);
  EXPECT_FALSE(c.label.has_value());
  const auto& d = Body<RocStatement>(s, 3);
  EXPECT_EQ(d.form, RocStatement::Form::Pred);
  EXPECT_TRUE(d.pred.literal);
  EXPECT_FALSE(d.negate);
  // head.name keeps the statement word as written, ROC here.
  EXPECT_EQ(s.statements[3].head.name, "ROC");
  const auto& e = Body<RocStatement>(s, 4);
  EXPECT_EQ(e.pred.text, "ph_karno");
  EXPECT_TRUE(e.negate);
}

TEST(ParserStatements, ByFreqLabel) {
  ProcStep s = OneStep(
      "proc survroc; by descending sex age DESCENDING trt notsorted; label age='Age (years)' "
      "sex=\"Sex\"; run;");
  const auto& by = Body<ByStatement>(s, 0);
  ASSERT_EQ(by.vars.size(), 3u);
  // DESCENDING applies only to the variable right after it: sex and trt are descending, while age
  // is not.
  EXPECT_TRUE(by.vars[0].descending);
  EXPECT_FALSE(by.vars[1].descending);
  EXPECT_TRUE(by.vars[2].descending);
  EXPECT_TRUE(by.notSorted);
  const auto& lab = Body<LabelStatement>(s, 1);
  ASSERT_EQ(lab.labels.size(), 2u);
  EXPECT_EQ(lab.labels[0].text, "Age (years)");
  EXPECT_EQ(lab.labels[1].var.text, "sex");
}

// One format applies to every variable listed before it; a missing width is 0, a missing decimals
// count is -1, and name is the upper-cased format name without width, decimals or period, keeping
// a leading '$'.
TEST(ParserStatements, FormatStatement) {
  ProcStep s = OneStep(
      "proc survroc; format a b best12. c 8.2 d $10. e datetime20. f myfmt. g $sexf. "
      "h comma10.2 i 8. j; run;");
  const auto& f = Body<FormatStatement>(s, 0);
  struct Want {
    std::vector<std::string> vars;
    std::string text, name;
    int width, decimals;
    bool character;
  };
  const std::vector<Want> want = {
      {{"a", "b"}, "best12.", "BEST", 12, -1, false},
      {{"c"}, "8.2", "", 8, 2, false},
      {{"d"}, "$10.", "$", 10, -1, true},
      {{"e"}, "datetime20.", "DATETIME", 20, -1, false},
      {{"f"}, "myfmt.", "MYFMT", 0, -1, false},
      {{"g"}, "$sexf.", "$SEXF", 0, -1, true},
      {{"h"}, "comma10.2", "COMMA", 10, 2, false},
      {{"i"}, "8.", "", 8, -1, false},
  };
  // The trailing variable j has no format after it, so it adds one more assignment beyond the
  // table.
  ASSERT_EQ(f.assignments.size(), want.size() + 1);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    const auto& a = f.assignments[i];
    std::vector<std::string> vars;
    for (const auto& v : a.vars) vars.push_back(v.text);
    EXPECT_EQ(vars, want[i].vars);
    ASSERT_TRUE(a.format.has_value());
    EXPECT_EQ(a.format->text, want[i].text);
    EXPECT_EQ(a.format->name, want[i].name);
    EXPECT_EQ(a.format->width, want[i].width);
    EXPECT_EQ(a.format->decimals, want[i].decimals);
    EXPECT_EQ(a.format->character, want[i].character);
  }
  EXPECT_FALSE(f.assignments.back().format.has_value());  // j loses its format
}

TEST(ParserStatements, ClassAndEffect) {
  // Per-variable options go in parentheses after the variable; options after '/' apply to the
  // whole CLASS statement.
  ProcStep s = OneStep(
      "proc hazfit data=kavhelp.lung;\n"
      "  class sex(ref='1') ecog(ref=first param=glm order=formatted descending) trt / param=ref;\n"
      "  effect s = spline(age / nknots=3 knotmethod=equal(4));\n"
      "  effect c = COLLECTION(a b c);\n"
      "  model time*status(1) = s sex;\n"
      "run;");
  const auto& c = Body<ClassStatement>(s, 0);
  ASSERT_EQ(c.vars.size(), 3u);
  EXPECT_EQ(c.vars[0].options.ref->text, "1");
  // REF='1' is a quoted String, whereas REF=FIRST is a word compared through its upper-cased form.
  EXPECT_EQ(c.vars[0].options.ref->kind, OptionValue::Kind::String);
  EXPECT_EQ(c.vars[1].options.ref->upper, "FIRST");
  EXPECT_EQ(*c.vars[1].options.param, "GLM");
  EXPECT_EQ(*c.vars[1].options.order, "FORMATTED");
  EXPECT_TRUE(c.vars[1].options.descending);
  EXPECT_FALSE(c.vars[2].options.param.has_value());
  EXPECT_EQ(*c.global.param, "REF");
  const auto& e = Body<EffectStatement>(s, 1);
  EXPECT_EQ(e.name.text, "s");
  // The constructor is upper-cased; values before '/' are args, and NKNOTS= and
  // KNOTMETHOD=EQUAL(4) after it are options.
  EXPECT_EQ(e.constructor, "SPLINE");
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_EQ(e.args[0].upper, "AGE");
  ASSERT_EQ(e.options.size(), 2u);
  EXPECT_EQ(e.options[1].form, Form::AssignCall);
  EXPECT_EQ(e.options[1].items.at(0).value->number, 4);
  EXPECT_EQ(Body<EffectStatement>(s, 2).args.size(), 3u);
}

// The ranges cover an exclusive high bound (low-<50), an exclusive low bound (5<-high), negative
// bounds (-5--1), comma lists that give several ranges in one mapping, '.' as the Missing bound,
// and OTHER.
TEST(ParserStatements, ValueRanges) {
  ProcStep s = OneStep(
      "proc format;\n"
      "  value agef low-<50='young' 50-<70='mid' 70-high='old' other='?';\n"
      "  value $sexf '1'='Male' '2','3'='Other' 'it''s'='x';\n"
      "  value codes 1,2,3='low' -5--1='neg' .='missing' 5<-high='top' low-high='all';\n"
      "run;");
  ASSERT_EQ(s.statements.size(), 3u);
  const auto& age = Body<ValueStatement>(s, 0);
  EXPECT_EQ(age.name.upper, "AGEF");
  ASSERT_EQ(age.mappings.size(), 4u);
  const FormatRange& young = age.mappings[0].ranges[0];
  EXPECT_EQ(young.low.kind, RangeBound::Kind::Low);
  EXPECT_TRUE(young.highExclusive);
  EXPECT_EQ(young.high.number, 50);
  EXPECT_EQ(age.mappings[2].ranges[0].high.kind, RangeBound::Kind::High);
  EXPECT_TRUE(age.mappings[3].ranges[0].other);
  EXPECT_EQ(age.mappings[3].label, "?");

  const auto& sex = Body<ValueStatement>(s, 1);
  // The '$' prefix on the format name makes the VALUE statement character; 'it''s' yields it's.
  EXPECT_TRUE(sex.character);
  ASSERT_EQ(sex.mappings.size(), 3u);
  EXPECT_EQ(sex.mappings[1].ranges.size(), 2u);
  EXPECT_EQ(sex.mappings[1].ranges[1].low.text, "3");
  EXPECT_EQ(sex.mappings[2].ranges[0].low.text, "it's");

  const auto& codes = Body<ValueStatement>(s, 2);
  ASSERT_EQ(codes.mappings.size(), 5u);
  EXPECT_EQ(codes.mappings[0].ranges.size(), 3u);
  const FormatRange& neg = codes.mappings[1].ranges[0];
  EXPECT_EQ(neg.low.number, -5);
  EXPECT_EQ(neg.high.number, -1);
  EXPECT_EQ(codes.mappings[2].ranges[0].low.kind, RangeBound::Kind::Missing);
  EXPECT_TRUE(codes.mappings[3].ranges[0].lowExclusive);
  EXPECT_FALSE(codes.mappings[3].ranges[0].highExclusive);
  EXPECT_EQ(codes.mappings[4].ranges[0].low.kind, RangeBound::Kind::Low);
}

// The bare run; quit; and lone ; at the end yield no units, so only seven units remain.
TEST(ParserGlobals, GlobalStatements) {
  Table t;
  auto units = ReadAll(
      "libname mylib '/data/models';\n"
      "options nothreads cpucount=4 validvarname=any linesize=120 memlimit=2048;\n"
      "title 'Lung' \"cohort\";\n"
      "Title3 'Third';\n"
      "title2;\n"
      "%let  Cut =  730 ;\n"
      "%put cut is &cut.;\n"
      "run; quit; ;\n",
      t);
  ASSERT_EQ(units.size(), 7u);
  const auto& lib = std::get<LibnameStatement>(units[0]);
  EXPECT_EQ(lib.libref.text, "mylib");
  EXPECT_EQ(lib.path, "/data/models");
  const auto& o = std::get<OptionsStatement>(units[1]);
  EXPECT_EQ(o.threads, false);
  EXPECT_EQ(o.cpuCount, 4);
  EXPECT_EQ(o.validVarName, "ANY");
  EXPECT_EQ(o.lineSize, 120);
  EXPECT_EQ(o.memLimitMb, 2048);
  EXPECT_FALSE(o.memSizeMb.has_value());
  const auto& t1 = std::get<TitleStatement>(units[2]);
  EXPECT_EQ(t1.number, 1);
  // The quoted pieces of a title are joined with one space.
  EXPECT_EQ(t1.text, "Lung cohort");
  EXPECT_FALSE(t1.clear);
  const auto& t3 = std::get<TitleStatement>(units[3]);
  EXPECT_EQ(t3.number, 3);
  EXPECT_EQ(t3.head.name, "Title3");
  // TITLE2 with no text clears title 2; the number comes from the statement word, as for Title3.
  EXPECT_TRUE(std::get<TitleStatement>(units[4]).clear);
  EXPECT_EQ(std::get<TitleStatement>(units[4]).number, 2);
  const auto& let = std::get<LetStatement>(units[5]);
  EXPECT_EQ(let.name, "CUT");
  EXPECT_EQ(let.value, "730");
  // The %LET name is upper-cased and its value trimmed; "%let  " has 6 characters, so Cut starts
  // at column 7.
  EXPECT_EQ(let.namePos, (SourcePos{6, 7}));
  // &cut. resolves because ReadAll stored the %LET first; the period ends the reference and is
  // dropped.
  EXPECT_EQ(std::get<PutStatement>(units[6]).text, "cut is 730");
}

TEST(ParserGlobals, StepBoundariesAndGlobalsInsideSteps) {
  Table t;
  auto units = ReadAll(
      "proc format; value f 1='a'; quit;\n"
      "proc survroc data=a; title 'In step'; %let x = 1; roc pred=a;\n"
      "proc survroc data=b; roc pred=b;\n",
      t);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(std::get<ProcStep>(units[0]).terminator, "QUIT");
  const auto& s1 = std::get<ProcStep>(units[1]);
  EXPECT_EQ(s1.terminator, "");
  EXPECT_EQ(s1.endPos, (SourcePos{3, 1}));
  // TITLE and %LET inside the step go to globals, apart from the step's own statements.
  ASSERT_EQ(s1.globals.size(), 2u);
  EXPECT_EQ(std::get<TitleStatement>(s1.globals[0]).text, "In step");
  EXPECT_EQ(std::get<LetStatement>(s1.globals[1]).name, "X");
  EXPECT_EQ(s1.statements.size(), 1u);
  EXPECT_EQ(std::get<ProcStep>(units[2]).statements.size(), 1u);
}

TEST(ParserComments, BothKindsAndQuotesInComments) {
  ProcStep s = OneStep(
      "/* leading comment; with ; semicolons and a quote ' */\n"
      "* a comment statement with a quote don't and /* inside;\n"
      "proc survroc /* options: */ data=x;\n"
      "  * model t*c(0) -- commented out;\n"
      "  model t*c(1); /* trailing */ roc pred=a/**/;\n"
      "  roc 'a /* not a comment */ b' pred=b;\n"
      "run;");
  ASSERT_EQ(s.statements.size(), 3u);
  EXPECT_EQ(s.head.pos, (SourcePos{3, 1}));
  EXPECT_EQ(Body<ModelStatement>(s, 0).censorValues, std::vector<double>{1});
  EXPECT_EQ(Body<RocStatement>(s, 1).pred.text, "a");
  EXPECT_EQ(*Body<RocStatement>(s, 2).label, "a /* not a comment */ b");
}

// ---------------------------------------------------------------------------------------------

struct BadCase {
  std::string script;
  int line, column;
  // The column is 1-based and points at the offending token, or at the end of the script when
  // token is empty.
  std::string token;  // empty: at end of file
  std::string expected;
};

TEST(ParserErrors, PositionTokenAndExpectation) {
  // Each case pins line, column, token and message; for example, "  roc 'x' pred " has 15
  // characters, so age is at column 16. An unterminated string reports the rest of the script as
  // its token, and a stray byte is reported as hex text.
  const std::vector<BadCase> cases = {
      {"proc survroc data=x;\n  model t*c(1);\n  roc 'x' pred age;\nrun;", 3, 16, "age",
       "expected '=' after PRED"},
      {"proc survrok data=x; run;", 1, 6, "survrok",
       "unknown procedure; expected one of: SURVROC, HAZFIT, AFTFIT, FORMAT, SORT, MODELSTORE"},
      {"proc survroc;\n  class a;\nrun;", 2, 3, "class",
       "unknown statement in PROC SURVROC; expected one of: MODEL, ROC, BY, FREQ, FORMAT, LABEL, OUTPUT, "
       "STRATA, RUN"},
      {"proc format; model t*c(1); run;", 1, 14, "model",
       "unknown statement in PROC FORMAT; expected one of: VALUE, RUN"},
      {"proc survroc data=x;\nmodel t*c(1)", 2, 13, "", "expected ';'"},
      {"proc survroc; model t*c; run;", 1, 24, ";",
       "expected '(' and the censoring values after the censoring variable"},
      {"proc survroc; model t*c(); run;", 1, 25, ")",
       "expected at least one censoring value in the parentheses"},
      {"proc survroc; model t*c(1 x); run;", 1, 27, "x", "expected a censoring value or ')'"},
      {"proc survroc; model t*c(1) x; run;", 1, 28, "x", "expected '=', '/' or ';'"},
      {"proc hazfit; model t*c(1) = a*; run;", 1, 31, ";", "expected a variable name in the effect"},
      {"proc hazfit; model t*c(1) = a|b@x; run;", 1, 33, "x",
       "expected a positive integer after '@'"},
      {"proc survroc; model t*c(1); model t*c(0); run;", 1, 29, "model",
       "only one MODEL statement is allowed in a step"},
      {"proc survroc; roc 'x'; run;", 1, 22, ";",
       "expected PRED=, SOURCE= or effects after the ROC label"},
      {"proc survroc; roc source=a.b / info; run;", 1, 32, "info", "expected STOREINFO or ';'"},
      {"proc survroc; roc pred=a b; run;", 1, 26, "b", "expected '/ NEGATE' or ';' after the PRED= variable"},
      {"proc survroc concordance=uno(se;\nrun;", 1, 32, ";", "expected an option, a value or ')'"},
      {"proc survroc data=; run;", 1, 19, ";", "expected a value after DATA="},
      {"proc survroc / x; run;", 1, 14, "/", "expected a PROC SURVROC option or ';'"},
      {"title 'abc;\nproc survroc;", 1, 7, "'abc;\nproc survroc;", "unterminated string (no closing ')"},
      {"proc survroc; /* never closed\nrun;", 1, 15, "/*", "unterminated comment (no closing */)"},
      {"options cpucount=0;", 1, 18, "0", "expected a CPU count between 1 and 1024"},
      {"options linesize=300;", 1, 18, "300", "expected a line size between 64 and 256"},
      {"options memlimit=0;", 1, 18, "0", "expected a memory limit in megabytes between 1 and 1048576"},
      {"options memlimit=1048577;", 1, 18, "1048577",
       "expected a memory limit in megabytes between 1 and 1048576"},
      {"options memlimit=2.5;", 1, 18, "2.5", "expected a memory limit in megabytes between 1 and 1048576"},
      {"options memlimit=big;", 1, 18, "big", "expected a memory limit in megabytes between 1 and 1048576"},
      {"options memlimit;", 1, 9, "memlimit", "expected MEMLIMIT=n (megabytes)"},
      {"options validvarname=v6;", 1, 22, "v6", "expected VALIDVARNAME=V7 or VALIDVARNAME=ANY"},
      {"options threads fast;", 1, 17, "fast",
       "expected one of: THREADS, NOTHREADS, CPUCOUNT=, MEMSIZE=, MEMLIMIT=, VALIDVARNAME=, LINESIZE="},
      {"title11 'x';", 1, 1, "title11", "expected TITLE or TITLE1 to TITLE10"},
      {"title Lung;", 1, 7, "Lung", "expected the title as a quoted string, or ';'"},
      {"libname toolonglib 'x';", 1, 9, "toolonglib",
       "expected a library name of at most 8 characters"},
      {"libname lib dir;", 1, 13, "dir", "expected the library directory as a quoted string"},
      {"data x; run;", 1, 1, "data", "a DATA step needs a SET statement naming its input data set"},
      {"set x; run;", 1, 1, "set",
       "expected a statement: PROC, DATA, LIBNAME, OPTIONS, TITLE, %LET or %PUT"},
      {"data x; set y; z = 1 +; run;", 1, 23, ";", "expected a number, a quoted string, a variable, a function or '('"},
      {"data x; set y; if a < b < c then z = 1; run;", 1, 25, "<", "comparisons do not chain; join them with AND"},
      {"data x; set y; z = substr(a); run;", 1, 20, "substr", "SUBSTR takes 2 or 3 arguments, not 1"},
      {"%macro m; %mend;", 1, 1, "%macro", "unsupported macro statement; expected %LET or %PUT"},
      {"%let = 5;", 1, 6, "=", "expected a macro variable name after %LET"},
      {"%let x 5;", 1, 8, "5", "expected '=' after the macro variable name"},
      {"proc survroc; format best12.; run;", 1, 22, "best12.",
       "expected a variable name before the format"},
      {"proc survroc; format x $ 10.; run;", 1, 26, "10.",
       "expected a character format name right after '$' (such as $10.)"},
      {"proc survroc; format x work.fmt; run;", 1, 24, "work.fmt",
       "expected a format such as BEST12., 8.2, $10. or MYFMT."},
      {"proc survroc; label x 'a'; run;", 1, 23, "'a'", "expected '=' after the variable name"},
      {"proc survroc; by; run;", 1, 17, ";", "expected a BY variable"},
      {"proc survroc; by descending; run;", 1, 28, ";",
       "expected a variable name after DESCENDING"},
      {"proc survroc; freq a b; run;", 1, 22, "b", "expected ';' (FREQ names one variable)"},
      {"proc hazfit; class a(ref=middle); run;", 1, 26, "middle",
       "expected REF='value', REF=FIRST or REF=LAST"},
      {"proc hazfit; class a(param=foo); run;", 1, 28, "foo",
       "expected a parameterization: EFFECT, GLM, REF, ORDINAL, POLYNOMIAL, ORTHEFFECT, "
       "ORTHORDINAL, ORTHPOLY, ORTHREF"},
      {"proc hazfit; class a(sort); run;", 1, 22, "sort",
       "expected one of: REF=, PARAM=, ORDER=, DESCENDING"},
      {"proc hazfit; effect s = foo(x); run;", 1, 25, "foo",
       "expected an effect type: SPLINE, POLYNOMIAL, COLLECTION, MULTIMEMBER or LAG"},
      {"proc format; value agef 1-5='a' 7; run;", 1, 34, ";",
       "expected '=' and a label after the range"},
      {"proc format; value $sexf 1='a'; run;", 1, 26, "1",
       "expected a quoted value, LOW, HIGH or OTHER (format $SEXF is a character format)"},
      {"proc format; value f 'a'='b'; run;", 1, 22, "'a'",
       "expected a number, LOW, HIGH or OTHER (a quoted value needs a $ format)"},
      {"proc format; value fmt1 1='a'; run;", 1, 20, "fmt1",
       "expected a format name that does not end in a digit"},
      {"proc format; value f 1=a; run;", 1, 24, "a", "expected the label as a quoted string"},
      {"proc survroc; roc pred=a; run\n", 2, 1, "", "expected ';'"},
      {"proc survroc data=x\xC3\xA9; run;", 1, 20, "0xC3",
       "unexpected non-ASCII byte outside a quoted string (use a name literal '...'n for unusual "
       "names)"},
      {"proc survroc data=\x01; run;", 1, 19, "0x01",
       "unexpected control byte outside a quoted string"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.script);
    Table t;
    try {
      ReadAll(c.script, t);
      ADD_FAILURE() << "no error";
    } catch (const SyntaxError& e) {
      EXPECT_EQ(e.pos.line, c.line);
      EXPECT_EQ(e.pos.column, c.column);
      // atEnd must be set exactly when the case expects the error at the end of the script.
      EXPECT_EQ(e.atEnd, c.token.empty());
      if (!c.token.empty()) {
        EXPECT_EQ(e.token, c.token);
      }
      EXPECT_EQ(e.expected, c.expected);
    }
  }
}

TEST(ParserErrors, MessageFormat) {
  SyntaxError e(SourcePos{3, 14}, "pred", "expected '=' after ROC label");
  // what() adds an "ERROR: " prefix to the detail.
  EXPECT_STREQ(e.what(), "ERROR: line 3, column 14: syntax error at 'pred': expected '=' after ROC label");
  SyntaxError end(SourcePos{9, 1}, "", "expected ';'", true);
  // With atEnd set, the token part reads "at end of file".
  EXPECT_EQ(end.Detail(), "line 9, column 1: syntax error at end of file: expected ';'");
}

TEST(ParserErrors, ReaderContinuesAfterAFailedStep) {
  // After the error the reader skips the rest of the failed step through its RUN and resumes at
  // the %PUT that follows; an empty optional then marks the end of the script.
  ScriptReader r("proc survroc; bogus x; roc pred=a; run;\n%put after;\n", {});
  EXPECT_THROW(r.Next(), SyntaxError);
  auto u = r.Next();
  ASSERT_TRUE(u);
  EXPECT_EQ(std::get<PutStatement>(*u).text, "after");
  EXPECT_FALSE(r.Next());
}

// ---------------------------------------------------------------------------------------------

TEST(ParserMacros, SubstitutionRules) {
  Table t;
  t.vars = {{"DS", "kavhelp.lung"}, {"LIB", "kavhelp"}, {"V", "1"}, {"NAME", "Lung"}};
  std::vector<ParseWarning> w;
  auto units = ReadAll(
      "title \"Data &name\" 'not &name';\n"
      "proc survroc data=&lib..lung; model time*status(&v); roc pred=x&v; roc \"&NAME.x\" "
      "pred=&lib.x;\n",
      t, &w);
  // No warnings are expected: every reference resolves, and &name inside single quotes is never
  // looked up.
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(std::get<TitleStatement>(units[0]).text, "Data Lung not &name");
  const auto& s = std::get<ProcStep>(units[1]);
  // In "&lib..lung" the first period ends the reference and the second stays, so the result is
  // kavhelp.lung; in "&lib.x" the period is consumed, giving kavhelpx.
  EXPECT_EQ(s.options[0].value->text, "kavhelp.lung");
  // "proc survroc data=" has 18 characters, so the value takes the position of the '&' at column
  // 19, not a position in the substituted text.
  EXPECT_EQ(s.options[0].value->pos, (SourcePos{2, 19}));  // substituted text maps to the '&'
  EXPECT_EQ(Body<ModelStatement>(s, 0).censorValues, std::vector<double>{1});
  EXPECT_EQ(Body<RocStatement>(s, 1).pred.text, "x1");
  EXPECT_EQ(*Body<RocStatement>(s, 2).label, "Lungx");
  EXPECT_EQ(Body<RocStatement>(s, 2).pred.text, "kavhelpx");
}

TEST(ParserMacros, UnresolvedReferenceWarnsAndStaysAsText) {
  Table t;
  std::vector<ParseWarning> w;
  auto units = ReadAll("%put value: &nope.!;\ntitle \"x &Other\";", t, &w);
  // An unresolved reference stays in the text as written, its period included.
  EXPECT_EQ(std::get<PutStatement>(units[0]).text, "value: &nope.!");
  EXPECT_EQ(std::get<TitleStatement>(units[1]).text, "x &Other");
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].text, "Apparent symbolic reference NOPE not resolved.");
  EXPECT_EQ(w[0].pos, (SourcePos{1, 13}));
  EXPECT_EQ(w[1].text, "Apparent symbolic reference OTHER not resolved.");
  EXPECT_EQ(w[1].pos, (SourcePos{2, 10}));
  // where a value is required the unresolved text then fails to parse
  EXPECT_THROW(ReadAll("proc survroc data=&nope;", t), SyntaxError);
}

TEST(ParserMacros, ValueWithItsOwnSemicolon) {
  Table t;
  t.vars = {{"M", "a; roc pred=b"}};
  ProcStep s = std::get<ProcStep>(ReadAll("proc survroc; roc pred=&m; run;", t).at(0));
  // A ';' inside the value splits statements after substitution, so one ROC in the source becomes
  // two.
  ASSERT_EQ(s.statements.size(), 2u);
  EXPECT_EQ(Body<RocStatement>(s, 1).pred.text, "b");
}

TEST(ParserMacros, IncrementalReaderSeesValuesSetBetweenUnits) {
  // The step sets SYSRANDOM when it runs; the next units must see the new value, including a
  // step that follows a step without RUN.
  Table t;
  t.vars["SYSRANDOM"] = "1";
  ScriptReader r(
      "%let seed = 5;\n"
      "proc survroc concordance=uno(seed=&seed) ; %let seed = 6; roc pred=a; roc \"x&seed\" pred=b;\n"
      "proc survroc concordance=uno(seed=&sysrandom); run;\n"
      "%put &sysrandom &seed;\n",
      t.Lookup());
  auto u = r.Next();
  auto& let = std::get<LetStatement>(*u);
  t.vars[let.name] = let.value;
  u = r.Next();
  const auto& s1 = std::get<ProcStep>(*u);
  // seed=&seed precedes the in-step %LET, so it still resolves to 5.
  EXPECT_EQ(s1.options[0].items[0].value->number, 5);
  // The later label already sees 6, because a %LET inside a step applies to the statements after
  // it in the same step.
  EXPECT_EQ(*Body<RocStatement>(s1, 1).label, "x6");  // %LET inside the step applies at once
  t.vars["SEED"] = "6";                                // the caller executes the step's %LET
  t.vars["SYSRANDOM"] = "424242";                      // ... and runs the step
  u = r.Next();
  // The first step had no RUN, yet the next step resolves &sysrandom to the value set after the
  // first step was returned, so references are resolved only when their unit is read.
  EXPECT_EQ(std::get<ProcStep>(*u).options[0].items[0].value->number, 424242);
  t.vars["SYSRANDOM"] = "77";
  u = r.Next();
  ASSERT_TRUE(u && std::holds_alternative<PutStatement>(*u));
  // Both the later SYSRANDOM and the SEED stored by the caller reach the %PUT.
  EXPECT_EQ(std::get<PutStatement>(*u).text, "77 6");
  EXPECT_FALSE(r.Next());
  EXPECT_TRUE(r.TakeWarnings().empty());
}

TEST(ParserCheck, FindsAnErrorAtTheEndBeforeAnythingRuns) {
  std::string script = "%let ds = kavhelp.lung;\n";
  for (int i = 0; i < 20; ++i) script += "proc survroc data=&ds; model time*status(1); roc pred=age; run;\n";
  script += "proc survroc data=&ds; model time*status(1); roc 'x' pred=; run;\n";
  // CheckScript reads the whole script without running any step, still resolving &ds from the %LET
  // it sees.
  auto errors = CheckScript(script);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].pos.line, 22);
  // Columns are counted in the source: the '&ds' reference is not expanded, so ';' after PRED= is
  // at column 59.
  EXPECT_EQ(errors[0].pos.column, 59);
  EXPECT_EQ(errors[0].expected, "expected a variable name after PRED=");
}

TEST(ParserCheck, UnknownReferencesArePlaceholdersWithoutWarnings) {
  const std::string script =
      "%let t = time;\n"
      "proc survroc data=&ds concordance=uno(seed=&sysrandom) &moreopts;\n"
      "  model &t*&c(&v) = &effects;\n"
      "  roc \"&label\" pred=&p;\n"
      "  label &p = &lbl;\n"
      "run;\n"
      "options cpucount=&n;\n"
      "libname &lib &dir;\n"
      "%put &t &unknown;\n"
      "proc format; value &f &lo-&hi=&lab; run;\n";
  // Under CheckScript an unknown reference raises no warning and is accepted wherever it stands: a
  // whole option list, a number, a censoring value, a range bound or a libname path.
  EXPECT_TRUE(CheckScript(script).empty());
  // several errors are reported, one per failed unit
  auto errors = CheckScript("proc survroc; bad; run;\ntitle x;\nproc survroc; roc; run;\n");
  // Checking goes on after each failed unit, so three failures give three errors, each with the
  // line of its own unit.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1].pos.line, 2);
  EXPECT_EQ(errors[2].pos.line, 3);
}

// ---------------------------------------------------------------------------------------------

// Every outcome must be a parse or a SyntaxError: no crash, no other exception, no hang.
void MustNotCrash(const std::string& text) {
  try {
    Table t;
    // The macro values inject an unterminated quote and an unmatched '(' into substituted text.
    t.vars = {{"A", "x"}, {"B", "'q"}, {"C", "("}};
    ReadAll(text, t);
  } catch (const SyntaxError&) {
  }
  (void)CheckScript(text);
}

// Every prefix of a rich script is tried, from empty to complete, so cut-off points fall inside
// strings, comments, parentheses, macro references and option lists.
TEST(ParserRobustness, TruncatedScripts) {
  const std::string script =
      "%let d = kavhelp.lung; options threads;\n"
      "proc hazfit data=&d concordance=uno(se seed=1) rocoptions(at=(1 2) outroc=work.r);\n"
      "  class sex(ref='1') / param=ref; effect s = spline(age / nknots=3);\n"
      "  model time*status(1) = s sex a|b@2 c(d); by descending x; format x best12. y $5.;\n"
      "  roc 'A' pred=age; roc source=l.m / storeinfo; label x=\"l\"; /* c */ * c;\n"
      "run;\n"
      "proc format; value $f 'a'-'c'='x' other='y'; value g low-<1='a'; run; title2 \"t\";\n";
  for (std::size_t n = 0; n <= script.size(); ++n) MustNotCrash(script.substr(0, n));
}

TEST(ParserRobustness, RandomInput) {
  // The fixed seed makes every generated input repeatable, so a failure can be reproduced.
  std::mt19937 rng(12345);
  const std::vector<std::string> vocab = {
      "proc ", "survroc ", "hazfit ", "format ", "run", "quit", ";", "=", "(", ")", "/", "*",
      "'", "\"", "&a", "&b.", "&c", "%let ", "%put ", "model ", "roc ", "by ", "value ", "$",
      "-", "<", ".", "1", "2.5", "x", "pred", "source", "/*", "*/", "\n", " ", "'n", "@", "|",
      ",", "class ", "effect ", "spline", "title", "options ", "libname ", "low", "other"};
  // The 3000 token scripts have up to 39 pieces from the vocabulary, which mixes keywords, quotes,
  // comment marks and macro syntax.
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s;
    int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) s += vocab[rng() % vocab.size()];
    MustNotCrash(s);
  }
  // The 2000 byte scripts have up to 59 arbitrary bytes, including NUL, control and non-ASCII
  // bytes.
  for (int iter = 0; iter < 2000; ++iter) {
    std::string s;
    int len = static_cast<int>(rng() % 60);
    for (int k = 0; k < len; ++k) s.push_back(static_cast<char>(rng() % 256));
    MustNotCrash(s);
  }
}

}  // namespace
}  // namespace kav::runtime
