// The listing, HTML and JSON renderers: number formatting (table-driven), listing layout,
// JSON that parses back (with a small strict parser) with null for missing values and exact
// numbers, and an HTML page holding every table and graph in order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/report/render_format.h"
#include "runtime/report/render_html.h"
#include "runtime/report/render_json.h"
#include "runtime/report/render_listing.h"

namespace kav::runtime {
namespace {

// Quiet NaN is how a missing number is held in these tables: the format cases expect it printed as
// ".", and the JSON renderer writes it as null.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The format text is parsed only when one is given, so an empty format leaves the column's format
// at its default. Every character column gets a width of 16 here, whatever its texts are.
ReportColumn Col(std::string name, ColumnType type, std::string label = "",
                 std::string format = "") {
  ReportColumn c;
  c.name = std::move(name);
  c.type = type;
  c.label = std::move(label);
  if (!format.empty()) c.format = ParseColumnFormat(format);
  if (type == ColumnType::Character) c.width = 16;
  return c;
}

// A table from columns and rows given as texts (character) or numbers.
using Cell = std::variant<double, std::string>;
// Cell k of each row goes into column k: as a number when the variant holds a double, as a text
// otherwise. So the alternative chosen for a cell must match its column's type. The path is
// "Survroc." plus the name, e.g. "Survroc.Concordance", which the JSON test reads back.
ReportTable Make(std::string name, std::vector<ReportColumn> cols,
                 std::vector<std::vector<Cell>> rows) {
  ReportTable t;
  t.name = name;
  t.path = "Survroc." + name;
  t.columns = std::move(cols);
  t.data.resize(t.columns.size());
  for (const auto& row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (const double* d = std::get_if<double>(&row[k])) t.data[k].numbers.push_back(*d);
      else t.data[k].texts.push_back(std::get<std::string>(row[k]));
    }
    // The row count is kept apart from the cells, so an empty row list gives a table with columns
    // and zero rows, as the "Empty" table in the JSON test needs.
    ++t.rowCount;
  }
  return t;
}

// ---------------------------------------------------------------------------------------------
// Number formatting.

struct FormatCase {
  // The column name alone picks the default display when no format is given: "ProbChiSq" and
  // "Pr>ChiSq" print values below 0.0001 as "<.0001", while "PrChiSq" and "Estimate" print four
  // decimals.
  const char* column;
  ColumnType type;
  // Text given to ParseColumnFormat; an empty text keeps the default display chosen from the
  // column name.
  const char* format;
  std::vector<double> values;
  // The expected display of each value in values, in the same order.
  std::vector<std::string> want;
};

TEST(RenderFormat, ColumnValues) {
  // Worked cases: -0.00004 would round to "-0.0000" at four decimals, so it switches to "-4E-5".
  // 0.99996 rounds up to "1.0000". A negative zero prints "0.0000" without a sign. "NConc" prints
  // whole numbers without decimals, but "Flag" keeps four. BEST6. fits 1234567 into six characters
  // as "1.23E6", and 1.5e13 goes to E notation even with no format.
  const std::vector<FormatCase> cases = {
      {"Estimate", ColumnType::Double, "", {0.5502398, 1, kNaN, -0.00004}, {"0.5502", "1.0000", ".", "-4E-5"}},
      {"Estimate", ColumnType::Double, "", {0.99996, -0.00000001 * 0}, {"1.0000", "0.0000"}},
      {"ProbChiSq", ColumnType::Double, "", {3e-7, 0.0123456, 1, kNaN, 0.0001}, {"<.0001", "0.0123", "1.0000", ".", "0.0001"}},
      {"Pr>ChiSq", ColumnType::Double, "", {0.00009}, {"<.0001"}},
      {"PrChiSq", ColumnType::Double, "", {0.5}, {"0.5000"}},
      {"Predicted", ColumnType::Double, "", {0.00001, 0.25}, {"1E-5", "0.2500"}},
      {"P", ColumnType::Double, "PVALUE6.3", {0.0004, 0.25}, {"<.001", "0.250"}},
      {"NConc", ColumnType::Double, "", {1234, 0, 5}, {"1234", "0", "5"}},
      {"Flag", ColumnType::Double, "", {0, 1}, {"0.0000", "1.0000"}},
      {"SourceID", ColumnType::Integer, "BEST4.", {1, 12345}, {"1", "12345"}},
      {"Time", ColumnType::Double, "8.2", {365.256, kNaN}, {"365.26", "."}},
      {"Time", ColumnType::Double, "BEST6.", {3.14159265, 365, 1234567}, {"3.1416", "365", "1.23E6"}},
      {"Big", ColumnType::Double, "", {1.5e13, 2.5}, {"1.5E13", "2.5000"}},
  };
  // Each case becomes a one-column table with one row per value, and the whole formatted column is
  // compared at once. SCOPED_TRACE names the case that failed, and {} passes no hook.
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.format);
    std::vector<std::vector<Cell>> rows;
    for (double v : c.values) rows.push_back({v});
    const ReportTable t = Make("T", {Col(c.column, c.type, "", c.format)}, rows);
    EXPECT_EQ(FormatColumn(t, 0, {}), c.want);
  }
}

// The hook is asked first and answers nullopt for formats it does not know. NaN != 1, so a call
// with NaN would answer "Female". The expected "." shows a missing value is printed as "." without
// that answer.
TEST(RenderFormat, UserFormatsGoThroughTheHook) {
  RenderOptions opts;
  opts.formatNumber = [](const ColumnFormat& f, double v) -> std::optional<std::string> {
    if (f.name != "SEXFMT") return std::nullopt;
    return v == 1 ? "Male" : "Female";
  };
  const ReportTable t = Make("T", {Col("Sex", ColumnType::Double, "", "SEXFMT.")}, {{1.0}, {2.0}, {kNaN}});
  EXPECT_EQ(FormatColumn(t, 0, opts), (std::vector<std::string>{"Male", "Female", "."}));
  // Without a hook the default display is used.
  EXPECT_EQ(FormatColumn(t, 0, {}), (std::vector<std::string>{"1", "2", "."}));
}

// The name is upper-cased ("best12." gives "BEST"). The width follows the name. Decimals are -1
// when nothing follows the dot. A text that starts with digits has an empty name, and a bare name
// has width 0.
TEST(RenderFormat, ParseColumnFormat) {
  const ColumnFormat a = ParseColumnFormat("best12.");
  EXPECT_EQ(a.name, "BEST");
  EXPECT_EQ(a.width, 12);
  EXPECT_EQ(a.decimals, -1);
  const ColumnFormat b = ParseColumnFormat("8.2");
  EXPECT_EQ(b.name, "");
  EXPECT_EQ(b.width, 8);
  EXPECT_EQ(b.decimals, 2);
  const ColumnFormat c = ParseColumnFormat("BEST");
  EXPECT_EQ(c.name, "BEST");
  EXPECT_EQ(c.width, 0);
}

// ---------------------------------------------------------------------------------------------
// Listing.

std::vector<std::string> Lines(const std::string& s) {
  // getline gives no empty last element for a trailing newline, so "a\n" yields one line. The
  // blank line at the end of the listing comes from a second newline.
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Two rows, the second with a missing Estimate. The unlabeled "_Key" column is expected to stay
// out of the listing and the HTML, but it appears in the JSON rows.
ReportTable Sample() {
  ReportTable t = Make("Concordance",
                       {Col("Source", ColumnType::Character, "Source"),
                        Col("Estimate", ColumnType::Double, "Estimate"),
                        Col("ProbChiSq", ColumnType::Double, "Pr > ChiSq"),
                        Col("N", ColumnType::Integer, "N"), Col("_Key", ColumnType::Character)},
                       {{std::string("Age"), 0.5502398, 3e-7, 228.0, std::string("k1")},
                        {std::string("ECOG score"), kNaN, 0.04567, 5.0, std::string("k2")}});
  t.title = "Test Table";
  return t;
}

TEST(RenderListing, AlignedColumnsUnderWrappedLabels) {
  ReportStore store;
  store.AddTable(Sample());
  RenderOptions opts;
  // The title is centered on the line: (60 - 10) / 2 = 25 blanks before the 10-character "Test
  // Table". "Pr >" sits at 26 = 10 + 3 + 8 + 3 + 2, right-aligned in its 6-wide column.
  opts.lineSize = 60;
  // Widths: Source 10, Estimate 8, Pr > ChiSq 6 (label in two lines), N 3; three blanks
  // between columns: 36 in all, indented by (60 - 36) / 2 = 12. The key column is not printed.
  const std::string in(12, ' ');
  // Each data line starts with the same 12-blank indent. Texts are left-aligned and numbers
  // right-aligned, so "Age" is followed by 7 blanks of padding, 3 blanks between columns and 2
  // blanks before "0.5502".
  const std::vector<std::string> want = {
      std::string(25, ' ') + "Test Table",
      "",
      in + std::string(26, ' ') + "Pr >",
      in + "Source       Estimate    ChiSq     N",
      in + "Age            0.5502   <.0001   228",
      in + "ECOG score          .   0.0457     5",
      "",
  };
  EXPECT_EQ(Lines(RenderListing(store, opts)), want);
}

TEST(RenderListing, TitlesByLineNotesAndPages) {
  ReportStore store;
  ReportTable a = Sample();
  a.titles = {"Lung study"};
  ByGroup by;
  by.index = 1;
  by.line = "sex=1";
  a.by = by;
  a.notes = {"NOTE: one source had no coefficients."};
  // b copies a's BY group index 1, so it shares the page of group 1. c gets index 2 and starts a
  // new page.
  ReportTable b = a;
  b.title = "Second";
  b.notes.clear();
  ReportTable c = a;
  c.by->index = 2;
  c.by->line = "sex=2";
  store.AddTable(a);
  store.AddTable(b);
  store.AddTable(c);
  RenderOptions opts;
  opts.lineSize = 60;
  const std::string out = RenderListing(store, opts);
  const std::vector<std::string> lines = Lines(out);
  // One page per BY group: titles and BY line twice, not for the second table of group 1.
  int titles = 0, byLines = 0;
  for (const std::string& l : lines) {
    if (l.find("Lung study") != std::string::npos) ++titles;
    if (l.find("-- sex=") != std::string::npos) {
      ++byLines;
      // The BY line is drawn to exactly the line size of 60 characters, while every other line
      // only has to fit within it.
      EXPECT_EQ(l.size(), 60u) << l;
    }
    EXPECT_LE(l.size(), 60u) << l;
  }
  // Titles print once per BY group page, so b, in group 1 with a, adds none.
  EXPECT_EQ(titles, 2);
  EXPECT_EQ(byLines, 2);
  // The note follows its table's rows.
  const std::size_t note = out.find("NOTE: one source");
  // The note must come after the last row of its table ("ECOG score") and before the next table's
  // title "Second".
  EXPECT_GT(note, out.find("ECOG score"));
  EXPECT_LT(note, out.find("Second"));
}

TEST(RenderListing, WideTablesWrapTextAndSplitIntoPanels) {
  std::vector<ReportColumn> cols = {Col("Descr", ColumnType::Character, "Description"),
                                    Col("Value", ColumnType::Character, "Value")};
  // A width of 200 is far beyond the 64-column line, so the long text can only fit by wrapping.
  cols[1].width = 200;
  const std::string longValue =
      "age sex ph_ecog ph_karno pat_karno meal_cal wt_loss inst time status and more names";
  ReportTable t = Make("StoreInfo", cols, {{std::string("Model Effects"), longValue}});
  // An empty table is filled by hand with twelve double columns, each holding one number and no
  // texts. rowCount is then set by hand, because Make saw no rows.
  ReportTable wide = Make("Wide", {}, {});
  for (int k = 0; k < 12; ++k) {
    wide.columns.push_back(Col("Estimate" + std::to_string(k), ColumnType::Double));
    wide.data.push_back({{0.123456}, {}});
  }
  wide.rowCount = 1;
  ReportStore store;
  store.AddTable(t);
  store.AddTable(wide);
  RenderOptions opts;
  opts.lineSize = 64;
  const std::string out = RenderListing(store, opts);
  std::string words;
  for (const std::string& l : Lines(out)) {
    EXPECT_LE(l.size(), 64u) << l;
  }
  // Every word of the long value is printed, in order.
  std::size_t at = 0;
  // Each search starts at the previous hit, so this checks that the words appear in order as well
  // as that they appear.
  for (const char* w : {"age", "meal_cal", "status", "names"}) {
    at = out.find(w, at);
    EXPECT_NE(at, std::string::npos) << w;
  }
  // All twelve columns appear, spread over panels.
  for (int k = 0; k < 12; ++k) {
    EXPECT_NE(out.find("Estimate" + std::to_string(k)), std::string::npos) << k;
  }
}

// A parameter-estimates table too wide for the line: every panel repeats the row-label
// columns, so the hazard ratio in the last panel still stands beside its parameter's name.
TEST(RenderListing, WrappedPanelsKeepTheirRowLabels) {
  std::vector<ReportColumn> cols = {Col("Parameter", ColumnType::Character),
                                    Col("ClassVal0", ColumnType::Character, "Level")};
  const std::vector<std::string> names = {"Estimate", "StdErr", "ChiSq", "ProbChiSq",
                                          "HazardRatio", "HRLowerCL", "HRUpperCL"};
  for (const std::string& n : names) cols.push_back(Col(n, ColumnType::Double));
  const std::vector<std::string> params = {"age", "grade", "grade", "chemo"};
  const std::vector<std::string> levels = {"", "1", "2", "yes"};
  ReportTable t;
  t.name = "ParameterEstimates";
  t.path = "Survroc.ParameterEstimates";
  t.columns = cols;
  t.data.resize(cols.size());
  for (std::size_t r = 0; r < params.size(); ++r) {
    t.data[0].texts.push_back(params[r]);
    t.data[1].texts.push_back(levels[r]);
    for (std::size_t k = 0; k < names.size(); ++k) {
      // Cell value = 1000 + 100 * column + row + 0.123456, e.g. HazardRatio (k = 4) in row 2 is
      // 1402.123456. The integer part followed by "." therefore marks exactly one cell.
      t.data[2 + k].numbers.push_back(1000.0 + 100.0 * static_cast<double>(k) + static_cast<double>(r) + 0.123456);
    }
    ++t.rowCount;
  }
  ReportStore store;
  store.AddTable(std::move(t));
  RenderOptions opts;
  opts.lineSize = 64;
  const std::vector<std::string> lines = Lines(RenderListing(store, opts));
  // A header line is one holding "Parameter". Each panel has one, and each must also carry
  // "Level".
  std::size_t headers = 0;
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), 64u) << l;
    if (l.find("Parameter") != std::string::npos) {
      ++headers;
      EXPECT_NE(l.find("Level"), std::string::npos) << l;
    }
  }
  EXPECT_GE(headers, 2u) << "the table should need more than one panel at 64 columns";
  // Every printed value of every column sits on a line that starts with its row's labels.
  for (std::size_t k = 0; k < names.size(); ++k) {
    for (std::size_t r = 0; r < params.size(); ++r) {
      // The number is formatted on its own and a "." is added, e.g. "1402.", so the line search
      // matches any printed decimals.
      const std::string value = std::to_string(1000 + 100 * k + r) + ".";
      std::size_t found = 0;
      for (const std::string& l : lines) {
        if (l.find(value) == std::string::npos) continue;
        ++found;
        const std::size_t name = l.find_first_not_of(' ');
        // The first non-blank text of the line must be this row's parameter name.
        EXPECT_EQ(l.compare(name, params[r].size(), params[r]), 0) << l;
        // The level must stand between blanks. For the "age" row the level is empty, so this looks
        // for two blanks.
        EXPECT_NE(l.find(" " + levels[r] + " "), std::string::npos) << l;
      }
      // Exactly one line per cell: each value is printed in one panel only, and never on a wrapped
      // continuation line.
      EXPECT_EQ(found, 1u) << names[k] << " row " << r;
    }
  }
}

TEST(RenderListing, GraphDataIsPrintedOnlyOnRequest) {
  ReportStore store;
  ReportTable t = Sample();
  t.graphData = true;
  store.AddTable(t);
  // A store holding only graph data renders to an empty string by default.
  EXPECT_EQ(RenderListing(store, {}), "");
  RenderOptions all;
  all.showGraphData = true;
  EXPECT_NE(RenderListing(store, all).find("ECOG score"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// JSON: a strict parser (RFC 8259 grammar) into a small tree.

struct Json {
  // A value's kind picks which of the following fields holds its content; Null is the default.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
  // Linear search, where the first member with the key wins. A missing key records a test failure
  // and returns a static Null value, so chained lookups go on instead of crashing.
  const Json& operator[](const std::string& key) const {
    for (const auto& [k, v] : members) {
      if (k == key) return v;
    }
    static const Json missing{};
    ADD_FAILURE() << "no member " << key;
    return missing;
  }
  // Unlike operator[], a missing key here is an answer, not a failure.
  bool Has(const std::string& key) const {
    for (const auto& m : members) {
      if (m.first == key) return true;
    }
    return false;
  }
};

class JsonParser {
 public:
  // Only a reference to the text is kept, so the text must outlive the parser.
  explicit JsonParser(const std::string& text) : s_(text) {}
  // Text left after the value (other than whitespace) makes the parse fail.
  bool Parse(Json* out) {
    Ws();
    if (!Value(out)) return false;
    Ws();
    return i_ == s_.size();
  }

 private:
  // Only the four whitespace characters the JSON grammar allows are skipped.
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  bool Lit(const char* w) {
    const std::size_t n = std::strlen(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  bool Value(Json* v) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') return ObjectValue(v);
    if (c == '[') return ArrayValue(v);
    if (c == '"') {
      v->kind = Json::String;
      return Str(&v->s);
    }
    // null leaves the kind at its default, Null.
    if (Lit("null")) return true;
    if (Lit("true") || Lit("false")) {
      v->kind = Json::Bool;
      // Tells the two literals apart by their last two consumed characters: "true" ends in "ue",
      // "false" in "se".
      v->b = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
      return true;
    }
    return Num(v);
  }
  // JSON number grammar: an optional minus, then either a single 0 or digits. The fraction and the
  // exponent each need at least one digit. In "01" only "0" is taken, and the "1" left over fails
  // in the caller.
  bool Num(Json* v) {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
    if (s_[i_] == '0') ++i_;
    else while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) return false;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    v->kind = Json::Number;
    // The tests compare this double exactly, so the writer's text must convert back to the very
    // same value.
    v->n = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
    return true;
  }
  // Precondition: i_ is on the opening quote.
  bool Str(std::string* out) {
    ++i_;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          const long cp = std::strtol(s_.substr(i_, 4).c_str(), nullptr, 16);
          i_ += 4;
          if (cp >= 0x80) return false;  // the writer escapes only control characters
          out->push_back(static_cast<char>(cp));
          break;
        }
        default: return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  bool ArrayValue(Json* v) {
    v->kind = Json::Array;
    ++i_;
    Ws();
    // An empty array; otherwise a trailing comma such as "[1,]" fails, because Value does not
    // accept ']'.
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    while (true) {
      Ws();
      Json item;
      if (!Value(&item)) return false;
      v->items.push_back(std::move(item));
      Ws();
      if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      return false;
    }
  }
  bool ObjectValue(Json* v) {
    v->kind = Json::Object;
    ++i_;
    Ws();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    while (true) {
      Ws();
      std::string key;
      // Object keys must be strings.
      if (i_ >= s_.size() || s_[i_] != '"' || !Str(&key)) return false;
      Ws();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      Ws();
      Json val;
      if (!Value(&val)) return false;
      v->members.emplace_back(std::move(key), std::move(val));
      Ws();
      if (i_ < s_.size() && s_[i_] == ',') { ++i_; continue; }
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      return false;
    }
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

// A parse failure is reported with the whole text, and what was parsed so far is returned, so the
// later checks still run and report.
Json ParseOrFail(const std::string& text) {
  Json j;
  EXPECT_TRUE(JsonParser(text).Parse(&j)) << text;
  return j;
}

TEST(RenderJson, DocumentParsesBackWithNullsAndExactNumbers) {
  ReportTable t = Sample();
  // A quote, a newline, the control byte \x01 and the byte 0xFF, which is not valid UTF-8. The
  // check below expects the quote, newline and control byte back unchanged, and 0xFF replaced by
  // U+FFFD (EF BF BD).
  t.title = "Quote \" and\nnewline\x01 and bad \xff byte";
  ByGroup by;
  by.index = 1;
  by.values = {{"sex", 1.0, "1"}, {"arm", std::string("B \"x\""), "B"}, {"w", kNaN, "."}};
  t.by = by;
  t.notes = {"a note"};
  // 0.1 + 0.2 is not the double nearest 0.3, so printing too few digits would read back as a
  // different value.
  const double third = 0.1 + 0.2;
  t.data[1].numbers[0] = third;
  ReportStore store;
  store.AddTable(t);
  // A table with a column and no rows, which must still appear, with an empty rows array and a
  // null by.
  store.AddTable(Make("Empty", {Col("X", ColumnType::Double)}, {}));
  // Each entry has a catalog, number, severity, text and step, as the checks on "log" read them
  // back.
  std::vector<LogEntry> log = {{1054, 105, Severity::Warning, "Time 4000 is ignored.", 2},
                               {0, 0, Severity::Note, "free text", 0}};

  const Json doc = ParseOrFail(RenderJson(store, log));
  ASSERT_EQ(doc.kind, Json::Object);
  // With no graphs in the store, the key is left out rather than given an empty array.
  EXPECT_FALSE(doc.Has("graphs"));
  const Json& tables = doc["tables"];
  ASSERT_EQ(tables.items.size(), 2u);
  const Json& j = tables.items[0];
  EXPECT_EQ(j["name"].s, "Concordance");
  EXPECT_EQ(j["path"].s, "Survroc.Concordance");
  EXPECT_EQ(j["title"].s, "Quote \" and\nnewline\x01 and bad \xEF\xBF\xBD byte");
  EXPECT_EQ(j["by"]["sex"].n, 1);
  EXPECT_EQ(j["by"]["arm"].s, "B \"x\"");
  EXPECT_EQ(j["by"]["w"].kind, Json::Null);
  // All five columns are listed, the unlabeled key column included.
  ASSERT_EQ(j["columns"].items.size(), 5u);
  EXPECT_EQ(j["columns"].items[2]["label"].s, "Pr > ChiSq");
  EXPECT_EQ(j["columns"].items[3]["type"].s, "integer");
  EXPECT_EQ(j["columns"].items[0]["type"].s, "character");
  const Json& rows = j["rows"];
  ASSERT_EQ(rows.items.size(), 2u);
  EXPECT_EQ(rows.items[0]["Estimate"].n, third);  // shortest text, exact double
  EXPECT_EQ(rows.items[0]["ProbChiSq"].n, 3e-7);
  EXPECT_EQ(rows.items[0]["N"].n, 228);
  EXPECT_EQ(rows.items[0]["_Key"].s, "k1");
  EXPECT_EQ(rows.items[1]["Estimate"].kind, Json::Null);
  EXPECT_EQ(rows.items[1]["Source"].s, "ECOG score");
  EXPECT_EQ(j["notes"].items[0].s, "a note");
  EXPECT_EQ(tables.items[1]["by"].kind, Json::Null);
  EXPECT_TRUE(tables.items[1]["rows"].items.empty());

  const Json& logJson = doc["log"];
  ASSERT_EQ(logJson.items.size(), 2u);
  EXPECT_EQ(logJson.items[0]["catalog"].n, 1054);
  EXPECT_EQ(logJson.items[0]["number"].n, 105);
  EXPECT_EQ(logJson.items[0]["severity"].s, "warning");
  EXPECT_EQ(logJson.items[0]["text"].s, "Time 4000 is ignored.");
  EXPECT_EQ(logJson.items[0]["step"].n, 2);
}

TEST(RenderJson, EmptyStoreAndNumberTexts) {
  const Json doc = ParseOrFail(RenderJson(ReportStore{}, {}));
  EXPECT_TRUE(doc["tables"].items.empty());
  EXPECT_TRUE(doc["log"].items.empty());
  EXPECT_EQ(JsonNumber(0.5502398), "0.5502398");
  // The product overflows to infinity, which JSON cannot hold, so it becomes null like NaN.
  EXPECT_EQ(JsonNumber(1e300 * 1e300), "null");
  EXPECT_EQ(JsonNumber(kNaN), "null");
  // Each value must read back exactly, including the subnormal 2.5e-310 and 1/3, whose shortest
  // round-trip text has 17 digits.
  for (double v : {1.0 / 3.0, 2.5e-310, -123456789.125, 0.1}) {
    EXPECT_EQ(std::strtod(JsonNumber(v).c_str(), nullptr), v);
  }
}

// ---------------------------------------------------------------------------------------------
// HTML.

TEST(RenderHtml, EveryTableAndGraphInOrderSelfContained) {
  ReportStore store;
  ReportTable a = Sample();
  a.name = "Concordance";
  a.title = "Harrell <C> & co";
  ByGroup by;
  by.index = 1;
  by.line = "sex=1";
  a.by = by;
  a.notes = {"a note"};
  ReportTable b = Sample();
  b.name = "AUC";
  ReportTable hidden = Sample();
  hidden.name = "ROCCurve";
  // A graph-data table, left out of the HTML when no options are given.
  hidden.graphData = true;
  store.AddTable(a);
  ReportGraph g;
  g.name = "AUCPlot";
  g.svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>";
  // Added in the order a, hidden, graph, b. The page must keep that order among what it shows.
  store.AddTable(hidden);
  store.AddGraph(g);
  store.AddTable(b);
  const std::string html = RenderHtml(store, {});

  const std::size_t ta = html.find("data-name=\"Concordance\"");
  const std::size_t tg = html.find("<svg xmlns");
  const std::size_t tb = html.find("data-name=\"AUC\"");
  ASSERT_NE(ta, std::string::npos);
  ASSERT_NE(tg, std::string::npos);
  ASSERT_NE(tb, std::string::npos);
  EXPECT_LT(ta, tg);
  EXPECT_LT(tg, tb);
  EXPECT_EQ(html.find("data-name=\"ROCCurve\""), std::string::npos);
  // Title text is HTML-escaped: < > & become entities.
  EXPECT_NE(html.find("Harrell &lt;C&gt; &amp; co"), std::string::npos);
  EXPECT_NE(html.find("class=\"byline\">sex=1<"), std::string::npos);
  EXPECT_NE(html.find("<p class=\"note\">a note</p>"), std::string::npos);
  // Cells use the same display as the listing, so the p-value text "<.0001" appears escaped inside
  // a cell with the "num" class.
  EXPECT_NE(html.find("<td class=\"num\">&lt;.0001</td>"), std::string::npos);
  EXPECT_EQ(html.find("k1"), std::string::npos);  // key columns are not shown
  // No external resources.
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  // The page must end with exactly "</html>\n", which is 8 characters.
  EXPECT_EQ(html.rfind("</html>\n"), html.size() - 8);
}

// The report of a run: a header naming script, data, date and version; per step its messages
// before its tables (warnings shown, notes folded), global messages in their own section; a
// table of contents whose every link has its target, only for a report of several steps.
TEST(RenderHtml, HeaderContentsAndMessagesBesideTheirStep) {
  ReportStore store;
  for (int step : {1, 2}) {
    ReportTable t = Sample();
    t.step = step;
    t.procedure = step == 1 ? "HAZFIT" : "SURVROC";
    t.name = "T" + std::to_string(step);
    t.title = "Table of step " + std::to_string(step);
    store.AddTable(t);
  }
  HtmlRunInfo run;
  run.script = "cohort <a>.kav";
  run.dataSets = {"KAVHELP.LUNG", "WORK.VALID"};
  run.created = "2026-12-14 11:00:00 UTC";
  run.producer = "kav 0.1.0";
  // Step 3 has a name and a message but no tables. It still gets a section and a contents link.
  run.stepNames = {{1, "PROC HAZFIT"}, {2, "PROC SURVROC"}, {3, "PROC SORT"}};
  // The fields are catalog, number, severity, text and step. The step-0 entry belongs to no step
  // and goes to the global messages section.
  run.log = {{2, 3, Severity::Note, "libname assigned", 0},
             {1054, 650, Severity::Warning, "81 observations have the level '3' of grade", 1},
             {2, 12, Severity::Note, "The data set KAVHELP.LUNG has 228 observations", 1},
             {2, 12, Severity::Note, "The data set WORK.VALID has 100 observations", 2},
             {2, 1, Severity::Error, "The data set WORK.NONE does not exist", 3}};
  const std::string html = RenderHtml(store, {}, "r", &run);

  // Header.
  for (const char* text : {"Report of cohort &lt;a&gt;.kav", "KAVHELP.LUNG, WORK.VALID",
                           "2026-12-14 11:00:00 UTC", "kav 0.1.0"}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  EXPECT_LT(html.find("class=\"report-header\""), html.find("id=\"step1\""));
  // Every link of the contents has its target.
  const std::size_t nav = html.find("<nav class=\"toc\"");
  ASSERT_NE(nav, std::string::npos);
  const std::size_t navEnd = html.find("</nav>", nav);
  std::size_t links = 0;
  // Walks every "href=\"#" between the start and end of the nav. The 7 skipped characters are the
  // length of href="#.
  for (std::size_t at = html.find("href=\"#", nav); at < navEnd; at = html.find("href=\"#", at + 1)) {
    const std::size_t end = html.find('"', at + 7);
    const std::string id = html.substr(at + 7, end - at - 7);
    // The target is searched only after the nav, so the link's own text cannot count as its
    // target.
    EXPECT_NE(html.find("id=\"" + id + "\"", navEnd), std::string::npos) << id;
    ++links;
  }
  EXPECT_EQ(links, 4u + 2u + 2u);  // 4 sections (messages, steps 1-3), 2 tables, 2 to messages
  // Step 1 has a warning and a note. Only the warning counts as a message to read, because notes
  // are folded.
  EXPECT_NE(html.find("href=\"#step1-log\">1 message to read"), std::string::npos);
  EXPECT_NE(html.find("Step 3: PROC SORT"), std::string::npos);
  // Messages sit in their step, before its tables; notes folded, warnings and errors shown.
  const std::size_t step1 = html.find("id=\"step1\"");
  const std::size_t step2 = html.find("id=\"step2\"");
  const std::size_t warning = html.find("WARNING: (1054-650) 81 observations");
  EXPECT_LT(step1, warning);
  EXPECT_LT(warning, html.find("data-name=\"T1\""));
  EXPECT_LT(html.find("data-name=\"T1\""), step2);
  // The WORK.VALID note is logged for step 2, so it must sit after step 2's anchor.
  EXPECT_GT(html.find("WORK.VALID has 100"), step2);
  EXPECT_LT(html.find("id=\"messages\""), step1);
  EXPECT_GT(html.find("ERROR: (2-1) The data set WORK.NONE"), html.find("id=\"step3\""));
  EXPECT_NE(html.find("<details><summary>1 note</summary>"), std::string::npos);

  // One step of two tables: no contents.
  ReportStore small;
  ReportTable one = Sample();
  one.step = 1;
  small.AddTable(one);
  small.AddTable(one);
  HtmlRunInfo quiet;
  quiet.log = {{2, 12, Severity::Note, "read", 1}};
  EXPECT_EQ(RenderHtml(small, {}, "r", &quiet).find("<nav"), std::string::npos);
}

}  // namespace
}  // namespace kav::runtime
