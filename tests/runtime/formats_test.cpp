// Formats: BEST edge cases, w.d decimal rounding, DATETIME calendar arithmetic, user value
// formats with ranges, exclusions, missing and OTHER, format specs and catalog errors.
#include "runtime/data/formats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numeric/missing.h"
#include "runtime/data/data_error.h"

namespace kav::runtime {
namespace {

struct BestCase {
  double value;
  int width;
  const char* expected;
};

class Best : public ::testing::TestWithParam<BestCase> {};

TEST_P(Best, Formats) {
  const auto& c = GetParam();
  const std::string s = FormatBest(c.value, c.width);
  EXPECT_EQ(s, c.expected) << c.value << " BEST" << c.width;
  // The result must never be wider than the requested width.
  EXPECT_LE(static_cast<int>(s.size()), c.width);
}

// 1234567890123 needs 13 digits, so at width 12 it switches to E notation: 1.2345679E12 is exactly
// 12 characters. A minus sign takes a place, so -1/3 keeps one digit fewer than 1/3. 99.99 at
// width 4 rounds to 100, 12 at width 1 gives "*", and 999999999999.5 rounds to 1e12, which needs
// 13 digits and so prints 1E12. -0.0 prints "0" without a sign.
INSTANTIATE_TEST_SUITE_P(
    Formats, Best,
    ::testing::Values(BestCase{0.0, 12, "0"}, BestCase{-0.0, 12, "0"}, BestCase{306, 12, "306"},
                      BestCase{-2.5, 12, "-2.5"}, BestCase{1.0 / 3, 12, "0.3333333333"},
                      BestCase{2.0 / 3, 12, "0.6666666667"}, BestCase{-1.0 / 3, 12, "-0.333333333"},
                      BestCase{0.1 + 0.2, 12, "0.3"}, BestCase{123456789012.0, 12, "123456789012"},
                      BestCase{1234567890123.0, 12, "1.2345679E12"}, BestCase{1e20, 12, "1E20"},
                      BestCase{-1e20, 12, "-1E20"}, BestCase{1e-10, 12, "1E-10"},
                      BestCase{0.0001, 12, "0.0001"}, BestCase{1.5e-5, 12, "1.5E-5"},
                      BestCase{123456.789, 8, "123456.8"}, BestCase{99.99, 4, "100"},
                      BestCase{-1234567, 6, "-1.2E6"}, BestCase{5, 1, "5"}, BestCase{12, 1, "*"},
                      BestCase{0.5, 12, "0.5"}, BestCase{1e15, 12, "1E15"},
                      BestCase{999999999999.5, 12, "1E12"}, BestCase{1.7976931348623157e308, 12, "1.797693E308"}));

// A missing value prints as a single period.
TEST(Best, MissingIsPeriod) { EXPECT_EQ(FormatBest(MissingValue(), 12), "."); }

struct FixedCase {
  double value;
  int width, decimals;
  const char* expected;
};

class Fixed : public ::testing::TestWithParam<FixedCase> {};

TEST_P(Fixed, RoundsHalfAwayFromZeroInDecimal) {
  const auto& c = GetParam();
  EXPECT_EQ(FormatFixed(c.value, c.width, c.decimals), c.expected)
      << c.value << " " << c.width << "." << c.decimals;
}

INSTANTIATE_TEST_SUITE_P(Formats, Fixed,
                         ::testing::Values(FixedCase{2.675, 8, 2, "2.68"}, FixedCase{1.005, 8, 2, "1.01"},
                                           FixedCase{-0.004, 8, 2, "0.00"}, FixedCase{-1.5, 8, 0, "-2"},
                                           FixedCase{2.5, 8, 0, "3"}, FixedCase{123.456, 5, 1, "123.5"},
                                           FixedCase{3, 6, 2, "3.00"}, FixedCase{0.05, 4, 1, "0.1"},
                                           FixedCase{9.995, 5, 2, "10.00"},
                                           FixedCase{123456.7, 5, 2, "1.2E5"}));

struct DatetimeCase {
  double seconds;
  int width, decimals;
  const char* expected;
};

class Datetime : public ::testing::TestWithParam<DatetimeCase> {};

TEST_P(Datetime, Formats) {
  const auto& c = GetParam();
  // The seconds count from 1960-01-01 00:00:00, and 45296 = 12*3600 + 34*60 + 56 is 12:34:56.
  // Width 18 gives a four-digit year and 16 a two-digit one, 7 keeps only the date, 13 drops the
  // seconds, and 22 with 2 decimals shows fractions of a second.
  EXPECT_EQ(FormatDatetime(c.seconds, c.width, c.decimals), c.expected) << c.seconds;
}

// 2000-01-01 is 40*365 + 10 leap days = 14610 days after 1960-01-01; 2020-02-29 is
// 60*365 + 15 + 31 + 28 = 21974 days after it.
INSTANTIATE_TEST_SUITE_P(
    Formats, Datetime,
    ::testing::Values(DatetimeCase{0, 18, 0, "01JAN1960:00:00:00"}, DatetimeCase{0, 16, 0, "01JAN60:00:00:00"},
                      DatetimeCase{86399, 18, 0, "01JAN1960:23:59:59"},
                      DatetimeCase{-1, 18, 0, "31DEC1959:23:59:59"},
                      DatetimeCase{14610.0 * 86400, 18, 0, "01JAN2000:00:00:00"},
                      DatetimeCase{21974.0 * 86400 + 45296, 18, 0, "29FEB2020:12:34:56"},
                      DatetimeCase{21974.0 * 86400 + 45296, 7, 0, "29FEB20"},
                      DatetimeCase{21974.0 * 86400 + 45296, 13, 0, "29FEB20:12:34"},
                      DatetimeCase{0.5, 22, 2, "01JAN1960:00:00:00.50"}));

struct SpecCase {
  const char* text;
  const char* name;
  int width, decimals;
};

class Spec : public ::testing::TestWithParam<SpecCase> {};

TEST_P(Spec, Parses) {
  const auto& c = GetParam();
  const FormatSpec s = ParseFormatSpec(c.text);
  EXPECT_EQ(s.name, c.name);
  EXPECT_EQ(s.width, c.width);
  EXPECT_EQ(s.decimals, c.decimals);
}

// Names come back upper-case. "8.2" and "f8.2" both give an empty name with width 8 and 2
// decimals, and "$char5." reduces to "$". Only trailing digits are a width, so "fmt2x." keeps its
// digit in the name and has width 0.
INSTANTIATE_TEST_SUITE_P(Formats, Spec,
                         ::testing::Values(SpecCase{"best12.", "BEST", 12, 0}, SpecCase{"8.2", "", 8, 2},
                                           SpecCase{"$10.", "$", 10, 0}, SpecCase{"$char5.", "$", 5, 0},
                                           SpecCase{"datetime20.", "DATETIME", 20, 0},
                                           SpecCase{"sexfmt.", "SEXFMT", 0, 0}, SpecCase{"f8.2", "", 8, 2},
                                           SpecCase{"$grp3.", "$GRP", 3, 0}, SpecCase{"fmt2x.", "FMT2X", 0, 0}));

// The first three specs fail to parse: one lacks the period, one gives decimals to a character
// format, and one has a '-' in its name. The last three parse but fail when formatting with no
// catalog: width 40, 4 decimals in width 4, and an unknown name.
TEST(Spec, Errors) {
  EXPECT_THROW(ParseFormatSpec("best12"), DataError);
  EXPECT_THROW(ParseFormatSpec("$fmt.2"), DataError);
  EXPECT_THROW(ParseFormatSpec("be-st."), DataError);
  EXPECT_THROW(FormatNumber(ParseFormatSpec("best40."), 1, nullptr), DataError);
  EXPECT_THROW(FormatNumber(ParseFormatSpec("4.4"), 1, nullptr), DataError);
  EXPECT_THROW(FormatNumber(ParseFormatSpec("nosuch."), 1, nullptr), DataError);
}

class UserFormats : public ::testing::Test {
 protected:
  void SetUp() override {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ValueFormatDef sex{"sexfmt", false, {}};
    // The booleans after the two text bounds are low exclusion, high exclusion and a third flag.
    // The comments on the Level ranges show this: "low-<5" sets the second and "10<-high" sets the
    // first.
    sex.ranges.push_back(ValueRange{1, 1, "", "", false, false, false, "Male"});
    sex.ranges.push_back(ValueRange{2, 2, "", "", false, false, false, "Female"});
    cat.Define(sex);
    ValueFormatDef lvl{"Level", false, {}};
    lvl.ranges.push_back(ValueRange{-inf, 5, "", "", false, true, false, "low"});    // low-<5
    lvl.ranges.push_back(ValueRange{5, 10, "", "", false, false, false, "mid"});     // 5-10
    lvl.ranges.push_back(ValueRange{10, inf, "", "", true, false, false, "high"});   // 10<-high
    // A NaN range matches the missing value.
    lvl.ranges.push_back(ValueRange{nan, nan, "", "", false, false, false, "none"}); // .
    cat.Define(lvl);
    ValueFormatDef oth{"withother", false, {}};
    oth.ranges.push_back(ValueRange{0, 0, "", "", false, false, false, "zero"});
    ValueRange other;
    other.isOther = true;
    other.label = "nonzero";
    oth.ranges.push_back(other);
    cat.Define(oth);
    // Character ranges compare text bounds, so "b" to "d" covers "c".
    ValueFormatDef grp{"$grp", true, {}};
    grp.ranges.push_back(ValueRange{0, 0, "a", "a", false, false, false, "Alpha"});
    grp.ranges.push_back(ValueRange{0, 0, "b", "d", false, false, false, "BtoD"});
    ValueRange cother;
    cother.isOther = true;
    cother.label = "Else";
    grp.ranges.push_back(cother);
    cat.Define(grp);
  }
  std::string Num(const char* fmt, double v) { return FormatNumber(ParseFormatSpec(fmt), v, &cat); }
  std::string Txt(const char* fmt, const char* t) { return FormatText(ParseFormatSpec(fmt), t, &cat); }
  FormatCatalog cat;
};

// sexfmt3. cuts Female to Fem. 3.5 matches nothing and has no OTHER, so the number itself prints.
// 10 gives "mid" because 5-10 includes it and 10<-high excludes it. withother has no "." range, so
// missing falls to OTHER. "a  " matches "a", so trailing blanks are ignored. The default width of
// 6 matches Female, the longest label.
TEST_F(UserFormats, ValuesRangesMissingOther) {
  EXPECT_EQ(Num("sexfmt.", 1), "Male");
  EXPECT_EQ(Num("SEXFMT.", 2), "Female");
  EXPECT_EQ(Num("sexfmt3.", 2), "Fem");
  EXPECT_EQ(Num("sexfmt.", 3.5), "3.5");  // no match, no OTHER: the number
  EXPECT_EQ(Num("sexfmt.", MissingValue()), ".");
  EXPECT_EQ(Num("level.", -1e300), "low");
  EXPECT_EQ(Num("level.", 4.999), "low");
  EXPECT_EQ(Num("level.", 5), "mid");
  EXPECT_EQ(Num("level.", 10), "mid");
  EXPECT_EQ(Num("level.", 10.0001), "high");
  EXPECT_EQ(Num("level.", MissingValue()), "none");
  EXPECT_EQ(Num("withother.", 0), "zero");
  EXPECT_EQ(Num("withother.", 7), "nonzero");
  EXPECT_EQ(Num("withother.", MissingValue()), "nonzero");
  EXPECT_EQ(Txt("$grp.", "a  "), "Alpha");
  EXPECT_EQ(Txt("$grp.", "c"), "BtoD");
  EXPECT_EQ(Txt("$grp.", "e"), "Else");
  EXPECT_EQ(Txt("$3.", "abcdef"), "abc");
  EXPECT_EQ(Txt("$.", "abc   "), "abc");
  EXPECT_EQ(DefaultFormatWidth(ParseFormatSpec("sexfmt."), &cat), 6);
}

TEST_F(UserFormats, DefinitionErrors) {
  auto def = [](std::string name, bool isChar) { return ValueFormatDef{std::move(name), isChar, {}}; };
  // Every definition in this test must fail with `DataError` before anything is stored.
  EXPECT_THROW(cat.Define(def("fmt1", false)), DataError);   // ends in a digit
  EXPECT_THROW(cat.Define(def("$x", false)), DataError);     // '$' on a numeric format
  EXPECT_THROW(cat.Define(def("x", true)), DataError);       // character format without '$'
  EXPECT_THROW(cat.Define(def("best", false)), DataError);   // built-in name
  EXPECT_THROW(cat.Define(def("", false)), DataError);
  ValueFormatDef backwards = def("back", false);
  backwards.ranges.push_back(ValueRange{5, 1, "", "", false, false, false, "x"});
  EXPECT_THROW(cat.Define(backwards), DataError);
  ValueFormatDef twoOther = def("twoother", false);
  ValueRange o;
  o.isOther = true;
  twoOther.ranges = {o, o};
  EXPECT_THROW(cat.Define(twoOther), DataError);
  // Redefinition replaces.
  ValueFormatDef again = def("SexFmt", false);
  again.ranges.push_back(ValueRange{1, 1, "", "", false, false, false, "M"});
  // "SexFmt" replaces the existing sexfmt, so names compare without case. Afterwards 2 is no
  // longer labelled and prints as the number.
  cat.Define(again);
  EXPECT_EQ(Num("sexfmt.", 1), "M");
  EXPECT_EQ(Num("sexfmt.", 2), "2");
}

}  // namespace
}  // namespace kav::runtime
