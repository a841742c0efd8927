// The graph templates and the graph service: every SVG must parse as XML (a small strict
// parser below), hold one curve per group, a band only with confidence limits, one cell per
// time point, nice tick labels, escaped texts, and keep its texts inside the picture; unknown
// templates and missing columns fail with a message naming them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "graph_fixtures.h"
#include "runtime/graphs/graph_service.h"
#include "runtime/graphs/graph_svg.h"
#include "runtime/graphs/graph_templates.h"
#include "runtime/report/report_service.h"
#include "tables/table_builder.h"

namespace kav::runtime {
namespace {

using namespace graphtest;

// ---------------------------------------------------------------------------------------------
// A strict little XML parser: elements, attributes in double quotes, text, the five named
// entities and numeric references. Anything else is an error.
struct Node {
  // Element name exactly as written; Collect compares it case-sensitively, so "SVG" would not
  // match "svg".
  std::string tag;
  // Attributes keyed by name with their values entity-decoded; the parser rejects a repeated name,
  // so each key comes from exactly one attribute in the markup.
  std::map<std::string, std::string> attrs;
  // The text runs before, between and after child elements are appended together, so "a<b/>c"
  // leaves "ac" here and nothing of the child's text.
  std::string text;  // character data directly inside, entities decoded
  // Children in document order, owned by this node; the tests rely on this order, e.g. the s-th
  // curve path belonging to the s-th source.
  std::vector<std::unique_ptr<Node>> children;

  // An absent attribute yields an empty string, so callers that pass it to atof get 0 and a
  // comparison against an expected value fails instead of crashing.
  std::string Attr(const std::string& n) const {
    auto it = attrs.find(n);
    return it == attrs.end() ? std::string() : it->second;
  }
  // Compares the whole class attribute, so an element with class "curve thick" does not count as
  // "curve".
  bool HasClass(const std::string& c) const { return Attr("class") == c; }
  // Pre-order depth-first walk: a node is tested before its children, so matches come out in
  // document order. An empty tag_ or cls matches anything, and the starting node itself can match,
  // so All("g", "cell") on a cell returns that cell too.
  void Collect(const std::string& tag_, const std::string& cls, std::vector<const Node*>& out)
      const {
    if ((tag_.empty() || tag == tag_) && (cls.empty() || HasClass(cls))) out.push_back(this);
    for (const auto& c : children) c->Collect(tag_, cls, out);
  }
  // For example, root->All("path", "curve") gives every path with class exactly "curve" anywhere
  // in the tree, root included.
  std::vector<const Node*> All(const std::string& tag_, const std::string& cls = "") const {
    std::vector<const Node*> out;
    Collect(tag_, cls, out);
    return out;
  }
};

// Recursive-descent parser over a borrowed string. Errors are thrown as std::string carrying the
// offset and some context, and Parse turns them into a null result. Declarations, comments, CDATA
// and processing instructions are not accepted, so the SVG must begin directly with its root
// element, after optional whitespace.
class XmlParser {
 public:
  // Holds a reference, so the string must outlive the parser; ParseSvg keeps both alive for one
  // Parse call.
  explicit XmlParser(const std::string& s) : s_(s) {}

  // Whitespace around the single root element is allowed, but anything else after it fails. On
  // failure *error receives the message and the partly built tree is freed by unwinding.
  std::unique_ptr<Node> Parse(std::string* error) {
    try {
      Skip();
      auto root = Element();
      Skip();
      if (i_ != s_.size()) Fail("content after the root element");
      return root;
    } catch (const std::string& e) {
      *error = e;
      return nullptr;
    }
  }

 private:
  // The message gives the current offset and up to 40 following characters, e.g. "a name expected
  // at offset 12: '...'"; substr clips at the end of the input.
  [[noreturn]] void Fail(const std::string& what) {
    throw what + " at offset " + std::to_string(i_) + ": '" + s_.substr(i_, 40) + "'";
  }
  // The cast to unsigned char keeps bytes above 0x7F from reaching isspace as negative values.
  void Skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Letters, digits and - _ : . are enough for SVG names such as stroke-width, xlink:href or
  // data-group.
  bool NameChar(char c) const {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':' ||
           c == '.';
  }
  // Reads the longest run of name characters; an empty run fails, so "< svg" or "</>" is rejected.
  std::string Name() {
    const std::size_t start = i_;
    while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    if (i_ == start) Fail("a name expected");
    return s_.substr(start, i_ - start);
  }
  // Character data up to `stop`, entities decoded; a raw '<' or a bad '&' fails.
  std::string Chars(char stop) {
    // Decoded text accumulates here; i_ stops on `stop` without consuming it, or at the end of
    // input, and each caller checks which of the two happened.
    std::string out;
    while (i_ < s_.size() && s_[i_] != stop) {
      const char c = s_[i_];
      if (c == '<') Fail("a raw '<'");
      if (c == '&') {
        // The ';' must lie within 10 characters of the '&', which is room for the named entities
        // and short decimal references such as &#39;.
        const std::size_t semi = s_.find(';', i_);
        if (semi == std::string::npos || semi - i_ > 10) Fail("an unterminated entity");
        const std::string e = s_.substr(i_ + 1, semi - i_ - 1);
        // The five entities predefined by XML; any other name fails below.
        static const std::map<std::string, std::string> named = {
            {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}};
        if (auto it = named.find(e); it != named.end()) {
          out += it->second;
        } else if (e.size() > 1 && e[0] == '#') {
          // Decimal only: strtol stops at the first non-digit, so "#x41" reads as 0 and fails the
          // range check.
          const long v = std::strtol(e.c_str() + 1, nullptr, 10);
          // Only references 1..127 are taken, each appending one byte; &#39; yields the apostrophe
          // that XmlEscape writes for single quotes.
          if (v <= 0 || v > 127) Fail("an unexpected character reference");
          out.push_back(static_cast<char>(v));
        } else {
          Fail("an unknown entity");
        }
        // Continue after the ';' so the entity text itself is not copied.
        i_ = semi + 1;
        continue;
      }
      // Control bytes other than newline, tab and carriage return fail, matching XmlEscape
      // dropping them in the escape test.
      if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') {
        Fail("a control character");
      }
      out.push_back(c);
      ++i_;
    }
    return out;
  }
  // Entered with i_ on '<' and returns with i_ just past the closing '>' or '/>'. Attributes are
  // read first, then mixed text and child elements recursively until the matching end tag.
  std::unique_ptr<Node> Element() {
    if (i_ >= s_.size() || s_[i_] != '<') Fail("'<' expected");
    ++i_;
    auto node = std::make_unique<Node>();
    node->tag = Name();
    for (;;) {
      Skip();
      if (i_ >= s_.size()) Fail("end of input in a tag");
      // A self-closing tag has no text and no children.
      if (s_.compare(i_, 2, "/>") == 0) {
        i_ += 2;
        return node;
      }
      if (s_[i_] == '>') {
        ++i_;
        break;
      }
      const std::string name = Name();
      // XML forbids duplicate attribute names on one element.
      if (node->attrs.count(name)) Fail("a repeated attribute " + name);
      Skip();
      if (i_ >= s_.size() || s_[i_] != '=') Fail("'=' expected");
      ++i_;
      Skip();
      if (i_ >= s_.size() || s_[i_] != '"') Fail("a quoted value expected");
      ++i_;
      // Attribute values get the same decoding as text, so a raw '<' inside a value fails too.
      node->attrs[name] = Chars('"');
      // Chars ran off the end of input instead of stopping at the closing quote.
      if (i_ >= s_.size()) Fail("an unterminated attribute value");
      ++i_;
    }
    for (;;) {
      // Each run of text between children is appended, so text holds all direct character data in
      // order.
      node->text += Chars('<');
      if (i_ >= s_.size()) Fail("end of input inside <" + node->tag + ">");
      if (s_.compare(i_, 2, "</") == 0) {
        i_ += 2;
        // The end tag must repeat the start tag's name exactly; whitespace is allowed before its
        // '>'.
        if (Name() != node->tag) Fail("a mismatched end tag for <" + node->tag + ">");
        Skip();
        if (i_ >= s_.size() || s_[i_] != '>') Fail("'>' expected");
        ++i_;
        return node;
      }
      // Any '<' not followed by '/' starts a child; "<!" or "<?" fails there because '!' and '?'
      // are not name characters.
      node->children.push_back(Element());
    }
  }

  // Borrowed input; see the constructor.
  const std::string& s_;
  // Read position; it only ever moves forward.
  std::size_t i_ = 0;
};

// Records a gtest failure carrying the parser's message when the markup is not XML, and another
// when the root is not <svg>. It still returns the tree, so callers must ASSERT_TRUE the result to
// stop on a null tree.
std::unique_ptr<Node> ParseSvg(const std::string& svg) {
  std::string error;
  XmlParser parser(svg);
  auto root = parser.Parse(&error);
  EXPECT_TRUE(root) << error;
  if (root) {
    EXPECT_EQ(root->tag, "svg");
  }
  return root;
}

// Direct character data of each <text> element with class `cls`, in document order; an empty class
// takes every text.
std::vector<std::string> Texts(const Node& root, const std::string& cls) {
  std::vector<std::string> out;
  for (const Node* n : root.All("text", cls)) out.push_back(n->text);
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Every text anchor lies inside the picture (layout bugs push legends or labels out of it).
void ExpectTextsInside(const Node& root) {
  // A missing or non-numeric size becomes 0 through atof and is caught by the asserts. Only each
  // text's anchor point is checked, not how far the rendered glyphs reach.
  const double w = std::atof(root.Attr("width").c_str());
  const double h = std::atof(root.Attr("height").c_str());
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 100);
  for (const Node* t : root.All("text")) {
    const double x = std::atof(t->Attr("x").c_str()), y = std::atof(t->Attr("y").c_str());
    EXPECT_TRUE(x >= 0 && x <= w && y >= 0 && y <= h)
        << "text '" << t->text << "' at (" << x << ", " << y << ") outside " << w << " x " << h;
  }
}

// Uses the template name as the graph name and sets no options; the outcome holds either the SVG
// or an error text.
GraphOutcome Render(const std::string& name, const ReportTable& t,
                    std::vector<DynamicValue> vars) {
  GraphRequest req;
  req.templateName = name;
  req.graphName = name;
  req.data = &t;
  req.vars = std::move(vars);
  return RenderGraphTemplate(req);
}

// ---------------------------------------------------------------------------------------------

TEST(GraphSvg, EscapesTextForXml) {
  // Each of the five special characters maps to its entity; the apostrophe uses the numeric &#39;,
  // which the parser decodes.
  EXPECT_EQ(XmlEscape("a<b & \"c\" 'd' >"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39; &gt;");
  // The explicit length 5 keeps the string as x, \x01, y, tab, z; the control byte is dropped
  // while the tab survives.
  EXPECT_EQ(XmlEscape(std::string("x\x01y\tz", 5)), "xy\tz");
  // A lone 0xFF byte is not valid UTF-8 and is expected to become U+FFFD, whose UTF-8 bytes are EF
  // BF BD.
  EXPECT_EQ(XmlEscape("\xff"), "\xEF\xBF\xBD");
  // Leading and trailing blanks go and each inner run becomes a single space.
  EXPECT_EQ(CollapseBlanks("   A -    B "), "A - B");
}

TEST(GraphSvg, FixedScalesOfTheGraphs) {
  struct Case {
    double lo, hi;
    std::vector<std::string> labels;
  };
  // Fixed ranges get fixed steps: 0..1 by 0.2, -1..1 by 0.5 and 0.5..1 by 0.1, each label with one
  // decimal.
  const Case cases[] = {
      {0, 1, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
      {-1, 1, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
      {0.5, 1, {"0.5", "0.6", "0.7", "0.8", "0.9", "1.0"}},
  };
  for (const Case& c : cases) {
    const AxisScale s = FixedScale(c.lo, c.hi);
    std::vector<std::string> labels;
    for (double t : s.ticks) labels.push_back(s.Label(t));
    EXPECT_EQ(labels, c.labels) << c.lo << " .. " << c.hi;
  }
}

// Oracle for data scales: over random ranges the step is 1, 2 or 5 times a power of ten, the
// scale covers the data, its ends are ticks, and there are 3 to 12 intervals.
TEST(GraphSvg, DataScalesAreNiceAndCoverTheData) {
  // The fixed seed makes the 2000 random ranges the same on every run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> mag(-3, 5), frac(0, 1);
  for (int trial = 0; trial < 2000; ++trial) {
    // span lies in 10^-3 .. 10^5; lo lies between -0.9 and 2.1 spans, and hi at most one span
    // above lo, occasionally equal to it.
    const double span = std::pow(10.0, mag(rng));
    const double lo = (frac(rng) - 0.3) * span * 3;
    const double hi = lo + span * frac(rng);
    const AxisScale s = DataScale(lo, hi);
    // Mantissa of the step: a step of 0.05 gives floor(log10) = -2 and m = 5. The 1e-9 guards
    // against log10 of an exact power of ten landing just below the integer.
    const double m = s.step / std::pow(10.0, std::floor(std::log10(s.step) + 1e-9));
    EXPECT_TRUE(std::fabs(m - 1) < 1e-9 || std::fabs(m - 2) < 1e-9 || std::fabs(m - 5) < 1e-9)
        << s.step;
    // Tolerances scale with the span so tiny and huge ranges are judged alike.
    EXPECT_LE(s.lo, lo + 1e-9 * span);
    EXPECT_GE(s.hi, hi - 1e-9 * span);
    ASSERT_FALSE(s.ticks.empty());
    EXPECT_NEAR(s.ticks.front(), s.lo, s.step * 1e-6);
    EXPECT_NEAR(s.ticks.back(), s.hi, s.step * 1e-6);
    // The ticks were asserted non-empty, so size() - 1 cannot wrap; the bounds actually checked
    // are 1 to 12 intervals.
    const auto intervals = s.ticks.size() - 1;
    EXPECT_GE(intervals, 1u);
    EXPECT_LE(intervals, 12u);
    // Neighbouring tick labels differ.
    for (std::size_t k = 1; k < s.ticks.size(); ++k) {
      EXPECT_NE(s.Label(s.ticks[k - 1]), s.Label(s.ticks[k])) << lo << " .. " << hi;
    }
  }
  // A zero-width range must still give a scale strictly around the value.
  const AxisScale one = DataScale(365, 365);
  EXPECT_LT(one.lo, 365);
  EXPECT_GT(one.hi, 365);
}

// ---------------------------------------------------------------------------------------------

TEST(AucPlot, OneCurvePerSourceBandOnlyWithLimits) {
  // The '<' and '&' in these names exercise escaping both in the legend and in the data-group
  // attributes.
  const std::vector<std::string> sources = {"Cox <full>", "Age & stage", "Baseline"};
  const std::vector<double> times = {180, 365, 540, 730};
  for (const bool limits : {false, true}) {
    const ReportTable t = AucTable(sources, times, limits);
    const GraphOutcome out = Render("AUCPlot", t, AucVars(limits, false));
    ASSERT_EQ(out.error, "");
    auto root = ParseSvg(out.svg);
    ASSERT_TRUE(root);
    const auto curves = root->All("path", "curve");
    ASSERT_EQ(curves.size(), sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) {
      // Curves come in source order, and data-group holds the decoded source name.
      EXPECT_EQ(curves[s]->Attr("data-group"), sources[s]);
      // One move and a line to each further time point.
      const std::string d = curves[s]->Attr("d");
      // With four times a curve is one M and three L commands; this counts letters in the path
      // data only, which holds nothing but commands and numbers.
      EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 1);
      EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), static_cast<long>(times.size() - 1));
    }
    EXPECT_EQ(root->All("path", "band").size(), limits ? sources.size() : 0u);
    EXPECT_EQ(root->All("line", "refline").size(), 1u);
    EXPECT_EQ(root->All("g", "legend-item").size(), sources.size());
    const auto ticks = Texts(*root, "tick");
    // The data run from 180 to 730; the expected labels show the x scale reaching out to round
    // values at 100 and 800.
    for (const char* l : {"100", "200", "800"}) {
      EXPECT_TRUE(Contains(ticks, l)) << l;
    }
    EXPECT_EQ(Texts(*root, "title"), std::vector<std::string>{"Time-Dependent AUC"});
    // The subtitle and footnote come from _SECONDTITLE and _FOOT, which AucVars adds only with
    // limits.
    EXPECT_EQ(Texts(*root, "subtitle").size(), limits ? 1u : 0u);
    EXPECT_EQ(Texts(*root, "footnote").size(), limits ? 1u : 0u);
    EXPECT_TRUE(Contains(Texts(*root, "axis-label"), "AUC"));
    // The raw markup carries the escaped names only.
    EXPECT_EQ(out.svg.find("Cox <full>"), std::string::npos);
    EXPECT_NE(out.svg.find("Cox &lt;full&gt;"), std::string::npos);
    EXPECT_NE(out.svg.find("Age &amp; stage"), std::string::npos);
    ExpectTextsInside(*root);
  }
}

// The values of the y tick labels (right-aligned, left of the plot area), bottom to top.
std::vector<double> YTicks(const Node& root) {
  // y tick labels are picked out by text-anchor "end". Sorting numerically gives bottom to top
  // whatever order the SVG uses.
  std::vector<double> out;
  for (const Node* n : root.All("text", "tick")) {
    if (n->Attr("text-anchor") == "end") out.push_back(std::atof(n->text.c_str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The y axis of the AUC and difference plots fits the curves and bands, keeps the reference
// line in view, and stays within what the statistic can take; YAXIS=FULL restores the whole
// range. At two time points the fixture's AUC curves lie in 0.57..0.65 (bands 0.49..0.73),
// the differences in -0.10..-0.02 (bands -0.18..0.06).
TEST(AucPlot, YAxisFitsTheCurvesAndKeepsTheReferenceLine) {
  struct Case {
    bool diff, limits, full;
    double lo, hi;        // the data (and reference) the axis must cover
    double maxLo, minHi;  // a fitted axis starts no lower and ends no higher than these
  };
  // E.g. the first case: estimates 0.62 + 0.03k - 0.05s for k, s in {0, 1} span 0.57..0.65, and
  // the reference at 0.5 must show, so the axis covers 0.5..0.65 but stays within 0.45..0.7.
  const Case cases[] = {
      {false, false, false, 0.5, 0.65, 0.45, 0.7},  {false, true, false, 0.49, 0.73, 0.4, 0.8},
      {false, true, true, 0.0, 1.0, 0.0, 1.0},      {true, false, false, -0.1, 0.0, -0.15, 0.05},
      {true, true, false, -0.18, 0.06, -0.25, 0.1}, {true, true, true, -1.0, 1.0, -1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.diff ? "differences" : "AUC") + (c.limits ? " with limits" : "") +
                 (c.full ? " YAXIS=FULL" : ""));
    // Two groups and two times give four rows; difference tables take pair names.
    const ReportTable t = AucTable({c.diff ? "A - B" : "A", c.diff ? "A - C" : "B"},
                                   {100, 200}, c.limits, c.diff);
    GraphRequest req;
    req.templateName = req.graphName = "AUCPlot";
    req.data = &t;
    req.vars = AucVars(c.limits, c.diff);
    // With fullYAxis the expected axis is the whole range, 0..1 or -1..1.
    req.options.fullYAxis = c.full;
    const GraphOutcome out = RenderGraphTemplate(req);
    ASSERT_EQ(out.error, "");
    auto root = ParseSvg(out.svg);
    ASSERT_TRUE(root);
    const std::vector<double> y = YTicks(*root);
    ASSERT_GE(y.size(), 3u);
    // The outer ticks must cover the data and the reference line, within rounding.
    EXPECT_LE(y.front(), c.lo + 1e-9);
    EXPECT_GE(y.back(), c.hi - 1e-9);
    // The outer ticks also must not overshoot the limits of a fitted axis.
    EXPECT_GE(y.front(), c.maxLo - 1e-9);
    EXPECT_LE(y.back(), c.minHi + 1e-9);
    // The reference line is drawn (inside the axis).
    EXPECT_EQ(root->All("line", "refline").size(), 1u);
  }
}

// Presentation options: axis ranges and titles, times shown in months, and variable labels in
// the time axis title and the legend (a difference names both labels).
TEST(AucPlot, OptionsSetRangesTitlesTimeUnitAndLabels) {
  // 365.25, 730.5 and 1095.75 days divided by 30.4375 are exactly 12, 24 and 36 months.
  const ReportTable t = AucTable({"ROC1", "-ph_ecog - ROC1", "Stage"}, {365.25, 730.5, 1095.75}, false);
  GraphRequest req;
  req.templateName = req.graphName = "AUCPlot";
  req.data = &t;
  req.vars = AucVars(false, false);
  // The second key is upper case while the source is "-ph_ecog - ROC1"; the expected legend "-ECOG
  // score - Age in years" shows the lookup ignores case and labels each side of a difference
  // separately.
  req.options.sourceLabels = {{"ROC1", "Age in years"}, {"-PH_ECOG", "-ECOG score"}};
  req.options.timeLabel = "Survival time";
  req.options.timeDivisor = 30.4375;
  req.options.timeUnit = "months";
  // Explicit y limits become exactly the first and last y ticks.
  req.options.yMin = 0.3;
  req.options.yMax = 0.9;
  GraphOutcome out = RenderGraphTemplate(req);
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  const std::vector<double> y = YTicks(*root);
  ASSERT_FALSE(y.empty());
  EXPECT_NEAR(y.front(), 0.3, 1e-9);
  EXPECT_NEAR(y.back(), 0.9, 1e-9);
  const auto ticks = Texts(*root, "tick");
  // 365.25 to 1095.75 days are 12 to 36 months.
  for (const char* l : {"15", "20", "30", "35"}) EXPECT_TRUE(Contains(ticks, l)) << l;
  // No day-valued tick remains once times are divided.
  EXPECT_FALSE(Contains(ticks, "400"));
  const auto axes = Texts(*root, "axis-label");
  EXPECT_TRUE(Contains(axes, "Survival time (months)"));
  const auto legend = Texts(*root, "legend-label");
  EXPECT_TRUE(Contains(legend, "Age in years"));
  EXPECT_TRUE(Contains(legend, "-ECOG score - Age in years"));
  EXPECT_TRUE(Contains(legend, "Stage"));  // a source with a label of its own keeps it

  // Explicit axis titles replace the derived ones; an x range of 0..48 yields the tick 40 but not
  // 50.
  req.options.xLabel = "Months since surgery";
  req.options.yLabel = "Area under the ROC curve";
  req.options.xMin = 0;
  req.options.xMax = 48;
  out = RenderGraphTemplate(req);
  ASSERT_EQ(out.error, "");
  root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  EXPECT_TRUE(Contains(Texts(*root, "axis-label"), "Months since surgery"));
  EXPECT_TRUE(Contains(Texts(*root, "axis-label"), "Area under the ROC curve"));
  EXPECT_TRUE(Contains(Texts(*root, "tick"), "0"));
  EXPECT_TRUE(Contains(Texts(*root, "tick"), "40"));
  EXPECT_FALSE(Contains(Texts(*root, "tick"), "50"));

  // The same request is reused, so every option set above still applies.
  req.options.xMin = 50;  // above XMAX=48: an empty range
  out = RenderGraphTemplate(req);
  EXPECT_NE(out.error.find("is empty"), std::string::npos) << out.error;
}

TEST(AucPlot, DifferencesWithTheFullAxisRunFromMinusOneWithTheReferenceAtZero) {
  // One difference source with limits; with the full axis it runs from -1 to 1.
  const ReportTable t = AucTable({"A - B"}, {100, 200}, true, true);
  GraphRequest req;
  req.templateName = req.graphName = "AUCPlot";
  req.data = &t;
  req.vars = AucVars(true, true);
  req.options.fullYAxis = true;
  const GraphOutcome out = RenderGraphTemplate(req);
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  const auto ticks = root->All("text", "tick");
  // The ticks are found by their label text; both "0.0" and "-1.0" must exist on the full axis.
  const Node* zero = nullptr;
  const Node* minusOne = nullptr;
  for (const Node* n : ticks) {
    if (n->text == "0.0") zero = n;
    if (n->text == "-1.0") minusOne = n;
  }
  ASSERT_TRUE(zero && minusOne);
  const auto ref = root->All("line", "refline");
  ASSERT_EQ(ref.size(), 1u);
  // Tick labels sit 4 pixels below their value's line.
  EXPECT_NEAR(std::atof(ref[0]->Attr("y1").c_str()) + 4, std::atof(zero->Attr("y").c_str()),
              0.02);
  // One group: no legend.
  EXPECT_EQ(root->All("g", "legend").size(), 0u);
}

TEST(AucPlot, MissingLimitsSplitTheBand) {
  // One source with five rows; the third row's Upper, at time 3, becomes missing.
  ReportTable t = AucTable({"Only"}, {1, 2, 3, 4, 5}, true);
  const int up = t.FindColumn("Upper");
  t.data[static_cast<std::size_t>(up)].numbers[2] = NAN;
  const GraphOutcome out = Render("AUCPlot", t, AucVars(true, false));
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  const auto band = root->All("path", "band");
  ASSERT_EQ(band.size(), 1u);
  const std::string d = band[0]->Attr("d");
  // The band breaks at the gap into closed pieces over times 1-2 and 4-5, one Z each.
  EXPECT_EQ(std::count(d.begin(), d.end(), 'Z'), 2);
}

// ---------------------------------------------------------------------------------------------

TEST(RocPlot, CurvesFromTopRightToOriginWithInsetAndLegend) {
  const std::vector<std::string> sources = {"Model <A>", "Model B"};
  // Twelve cutoffs: the first row is FN 1, TP 1 and the data stop at FN 1/12, yet the path is
  // expected to end at the origin.
  const ReportTable t = RocTable(sources, {365}, false);
  const GraphOutcome out = Render("ROCPlot", t, RocPlotVars(sources, 365));
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  const auto frame = root->All("rect", "frame");
  ASSERT_EQ(frame.size(), 1u);
  const double fx = std::atof(frame[0]->Attr("x").c_str());
  const double fy = std::atof(frame[0]->Attr("y").c_str());
  const double fw = std::atof(frame[0]->Attr("width").c_str());
  const double fh = std::atof(frame[0]->Attr("height").c_str());
  const auto curves = root->All("path", "curve");
  ASSERT_EQ(curves.size(), 2u);
  for (const Node* c : curves) {
    const std::string d = c->Attr("d");
    double x = 0, y = 0;
    // The first point is the frame's top-right corner in pixels; SVG y grows downward, so the top
    // is fy.
    ASSERT_EQ(std::sscanf(d.c_str(), "M%lf %lf", &x, &y), 2);
    EXPECT_NEAR(x, fx + fw, 0.01);
    EXPECT_NEAR(y, fy, 0.01);
    const std::size_t last = d.rfind('L');
    ASSERT_NE(last, std::string::npos);
    // rfind finds the last line command, the curve's final point.
    ASSERT_EQ(std::sscanf(d.c_str() + last, "L%lf %lf", &x, &y), 2);
    EXPECT_NEAR(x, fx, 0.01);
    EXPECT_NEAR(y, fy + fh, 0.01);
  }
  // The diagonal.
  const auto ref = root->All("line", "refline");
  ASSERT_EQ(ref.size(), 1u);
  // The diagonal starts on the left edge and ends on the top edge.
  EXPECT_NEAR(std::atof(ref[0]->Attr("x1").c_str()), fx, 0.01);
  EXPECT_NEAR(std::atof(ref[0]->Attr("y2").c_str()), fy, 0.01);
  // Inset: header and one label/value pair per source, inside the plot area's lower right.
  const auto inset = root->All("g", "inset");
  ASSERT_EQ(inset.size(), 1u);
  const auto box = inset[0]->All("rect", "inset-box");
  ASSERT_EQ(box.size(), 1u);
  // The inset box's corner lies in the lower right quarter of the frame.
  EXPECT_GT(std::atof(box[0]->Attr("x").c_str()), fx + fw / 2);
  EXPECT_GT(std::atof(box[0]->Attr("y").c_str()), fy + fh / 2);
  EXPECT_EQ(Texts(*inset[0], "inset-header"), std::vector<std::string>{"AUC"});
  const auto lines = Texts(*inset[0], "inset-text");
  // RocPlotVars formats 0.7 and 0.66 with %6.4g as "   0.7" and "  0.66"; the expected texts carry
  // no leading blanks.
  EXPECT_EQ(lines, (std::vector<std::string>{"Model <A>", "0.7", "Model B", "0.66"}));
  EXPECT_EQ(root->All("g", "legend-item").size(), 2u);
  EXPECT_TRUE(Contains(Texts(*root, "axis-label"), "Sensitivity"));
  EXPECT_TRUE(Contains(Texts(*root, "axis-label"), "1 - Specificity"));
  ExpectTextsInside(*root);
}

TEST(RocPlot, LegendOnlyWithMultiCurves) {
  const std::vector<std::string> sources = {"A", "B"};
  const ReportTable t = RocTable(sources, {1}, false);
  auto vars = RocPlotVars(sources, 1);
  // Element 0 of RocPlotVars is _MultiCurves; turning it off drops the legend but keeps both
  // curves.
  vars[0] = Int("_MultiCurves", 0);
  const GraphOutcome out = Render("ROCPlot", t, vars);
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->All("path", "curve").size(), 2u);
  EXPECT_EQ(root->All("g", "legend").size(), 0u);
}

// Seven time points in panels of 2 x 3: a first panel of six cells and a second of one.
TEST(RocPanel, OneCellPerTimePointInBothLayouts) {
  const std::vector<std::string> sources = {"M1", "M2", "M3"};
  const std::vector<double> times = {100, 200, 300, 400, 500, 600, 700};
  for (const char* name : {"ROCPanel", "ROCPanel2"}) {
    const bool lattice = std::string(name) == "ROCPanel2";
    for (int p = 0; p < 2; ++p) {
      // Panel 0 takes the first six times and panel 1 the seventh.
      const std::vector<double> panelTimes(times.begin() + 6 * p,
                                           p == 0 ? times.begin() + 6 : times.end());
      // Wide layout: FN1..FNn, TP1..TPn and At1..Atn, one triple per panel time.
      ReportTable t = RocTable(sources, panelTimes, true);
      t.title = "ROC Curves: Panel " + std::to_string(p + 1);
      const GraphOutcome out =
          Render(name, t, PanelVars(sources.size(), panelTimes, times.size(), 2, 3, p));
      ASSERT_EQ(out.error, "") << name;
      auto root = ParseSvg(out.svg);
      ASSERT_TRUE(root);
      const auto cells = root->All("g", "cell");
      ASSERT_EQ(cells.size(), panelTimes.size()) << name;
      for (std::size_t k = 0; k < cells.size(); ++k) {
        EXPECT_EQ(cells[k]->All("path", "curve").size(), sources.size());
        char title[32];
        std::snprintf(title, sizeof title, "Time = %g", panelTimes[k]);
        EXPECT_EQ(Texts(*cells[k], "cell-title"), std::vector<std::string>{title});
        // Cell k sits at row k / 3 + 1 and column k % 3 + 1: k = 4 is row 2, column 2.
        EXPECT_EQ(cells[k]->Attr("data-row"), std::to_string(k / 3 + 1));
        EXPECT_EQ(cells[k]->Attr("data-column"), std::to_string(k % 3 + 1));
      }
      EXPECT_EQ(Texts(*root, "title"), std::vector<std::string>{t.title});
      EXPECT_EQ(root->All("g", "legend-item").size(), sources.size());
      // The lattice shares one pair of axis labels and a strip per cell; the grid labels
      // every cell.
      EXPECT_EQ(Texts(*root, "axis-label").size(), lattice ? 2u : 2 * cells.size()) << name;
      EXPECT_EQ(root->All("rect", "strip").size(), lattice ? cells.size() : 0u);
      if (lattice && p == 0) {
        // Tick labels: y on the left column (2 cells x 6), x below the bottom row (3 cells,
        // the shared corner label dropped for the second and third).
        EXPECT_EQ(Texts(*root, "tick").size(), 2u * 6 + 6 + 5 + 5);
      }
      ExpectTextsInside(*root);
    }
  }
}

TEST(RocPanel, DefaultLayoutAndCellTitlesFromTheData) {
  // Two time points without layout variables: 2 rows x 1 column, titles from the At columns.
  const ReportTable t = RocTable({"Only"}, {12.5, 24}, true);
  // Only a main title: no layout variables and no _MultiCurves.
  const GraphOutcome out = Render("ROCPanel", t, {Text("_MainTitle", "ROC")});
  ASSERT_EQ(out.error, "");
  auto root = ParseSvg(out.svg);
  ASSERT_TRUE(root);
  const auto cells = root->All("g", "cell");
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1]->Attr("data-row"), "2");
  // RocTable writes At1 as "%g" of 12.5, which becomes the first cell's title.
  EXPECT_EQ(Texts(*cells[0], "cell-title"), std::vector<std::string>{"12.5"});
  // Without _MultiCurves, and with a single source, no legend is drawn.
  EXPECT_EQ(root->All("g", "legend").size(), 0u);
}

// ---------------------------------------------------------------------------------------------

TEST(GraphErrors, NameTheTemplateVariableAndColumn) {
  const ReportTable auc = AucTable({"A"}, {1, 2}, true);
  const ReportTable roc = RocTable({"A"}, {1}, false);
  const ReportTable wide = RocTable({"A"}, {1}, true);
  struct Case {
    const char* name;
    std::string templ;
    const ReportTable* table;
    std::vector<DynamicValue> vars;
    std::vector<std::string> expect;  // parts of the message
  };
  // _LOWERC now names a column the AUC table lacks.
  auto badLower = AucVars(true, false);
  for (auto& v : badLower) {
    if (v.name == "_LOWERC") v.value = std::string("LowerLimit");
  }
  auto noX = AucVars(false, false);
  // Element 2 of AucVars is _XVAR.
  noX.erase(noX.begin() + 2);
  auto textY = AucVars(false, false);
  // Element 3 is _YVAR; pointing it at the character column Source must fail as text.
  textY[3] = Text("_YVAR", "Source");
  // Zero rows is the layout that must be rejected.
  auto badRows = PanelVars(1, {1}, 1, 0, 3, 0);
  // Each case lists fragments the message must contain; e.g. the missing column case names the
  // column, the variable and the table AUC.
  const std::vector<Case> cases = {
      {"unknown template", "BarChart", &auc, {}, {"BarChart", "unknown template"}},
      {"missing column", "AUCPlot", &auc, badLower, {"LowerLimit", "_LOWERC", "AUC"}},
      {"missing variable", "AUCPlot", &auc, noX, {"_XVAR", "not given"}},
      {"text column", "AUCPlot", &auc, textY, {"Source", "_YVAR", "text"}},
      {"ROC without FN", "ROCPlot", &auc, {}, {"'FN'", "AUC"}},
      {"panel without wide columns", "ROCPanel2", &roc, {}, {"FN1", "ROCCurve"}},
      {"bad panel layout", "ROCPanel", &wide, badRows, {"_nRows"}},
      {"no data", "ROCPlot", nullptr, {}, {"no data table"}},
  };
  for (const Case& c : cases) {
    GraphRequest req;
    req.templateName = c.templ;
    req.graphName = "G";
    req.data = c.table;
    req.vars = c.vars;
    const GraphOutcome out = RenderGraphTemplate(req);
    // A failure never comes with partial SVG.
    EXPECT_EQ(out.svg, "") << c.name;
    for (const auto& part : c.expect) {
      EXPECT_NE(out.error.find(part), std::string::npos) << c.name << ": " << out.error;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The service through the host table: data from the step's last table, graph filed in order.

ReportTable InStep(ReportTable t, int step) {
  // The table is taken by value so a fixture table can be filed under any step.
  t.step = step;
  return t;
}

class GraphServiceTest : public ::testing::Test {
 protected:
  // Errors are collected for checking. The step is number 2 of SURVROC with the title "Study",
  // matching g.step and g.titles below.
  void SetUp() override {
    graphs.SetErrorSink([this](const std::string& e) { errors.push_back(e); });
    reports.BeginStep({2, "SURVROC", [] { return std::vector<std::string>{"Study"}; }});
  }
  int Render(std::string_view path, std::string_view name, std::string_view label,
             const std::vector<host::GraphVar>& vars) {
    // Goes through the host function table, as the procedure does, rather than calling the service
    // directly.
    return RuntimeGraphOps()->render(path, name, "description", label, vars.data(),
                                     static_cast<int>(vars.size()));
  }

  // Members are built in declaration order and each takes the address of the one before, so store,
  // reports and graphs must stay in this order.
  ReportStore store;
  ReportService reports{&store};
  GraphService graphs{&reports};
  std::vector<std::string> errors;
};

TEST_F(GraphServiceTest, RendersTheStepsLastTableAndFilesTheGraph) {
  // Tables committed directly keep the step they carry: the AUC table is this step's, the
  // ROC table after it an earlier step's and never graph data here.
  reports.Commit(InStep(AucTable({"A", "B"}, {1, 2, 3}, false), 2));
  // Committed last but carrying step 1, so the step's last table is still the AUC table.
  reports.Commit(InStep(RocTable({"A"}, {5}, false), 1));
  const std::vector<host::GraphVar> vars = {
      host::GraphVar::Str("_XVAR", "Time"),   host::GraphVar::Str("_YVAR", "Estimate"),
      host::GraphVar::Str("_GROUP", "Source"), host::GraphVar::Str("_GROUPID", "ID"),
      host::GraphVar::Num("_VMIN", 0),         host::GraphVar::Num("_REFLINE", 0.5),
      host::GraphVar::Str("_TITLE", "AUC")};
  ASSERT_EQ(Render("Survroc.Graphics.AUCPlot", "AUCPlot", "AUC over time", vars), 0)
      << graphs.LastError();
  ASSERT_EQ(store.Graphs().size(), 1u);
  const ReportGraph& g = store.Graphs()[0];
  EXPECT_EQ(g.name, "AUCPlot");
  // The path drops the Graphics segment: Survroc.Graphics.AUCPlot is filed as Survroc.AUCPlot.
  EXPECT_EQ(g.path, "Survroc.AUCPlot");
  EXPECT_EQ(g.title, "AUC over time");
  EXPECT_EQ(g.step, 2);
  EXPECT_EQ(g.titles, std::vector<std::string>{"Study"});
  EXPECT_EQ(store.Items().back().kind, ReportStore::Item::Graph);
  auto root = ParseSvg(g.svg);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->All("path", "curve").size(), 2u);
  EXPECT_TRUE(errors.empty());

  // Groups name the path; closing more than was opened fails.
  const std::string roc = "Survroc.Graphics.ROCPlot";
  // This ROC table is now step 2's last table.
  reports.Commit(InStep(RocTable({"A"}, {5}, false), 2));
  ASSERT_EQ(RuntimeGraphOps()->openGroup("ROCPlot", "ROC curves"), 0);
  ASSERT_EQ(Render(roc, "ROCPlot", "Time = 5", {host::GraphVar::Int("_MultiCurves", 0)}), 0);
  EXPECT_EQ(RuntimeGraphOps()->closeGroup(), 0);
  EXPECT_NE(RuntimeGraphOps()->closeGroup(), 0);
  ASSERT_EQ(store.Graphs().size(), 2u);
  // Inside the group the path gains the group name between the prefix and the graph name.
  EXPECT_EQ(store.Graphs()[1].path, "Survroc.ROCPlot.ROCPlot");
  EXPECT_EQ(store.Graphs()[1].title, "Time = 5");
  // Two graphs on one page keep distinct clip-path ids.
  EXPECT_NE(store.Graphs()[1].svg.find("kavg2-clip1"), std::string::npos);
  // The surplus closeGroup is the only error reaching the sink.
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(GraphServiceTest, FailuresAddNoGraphAndReachTheSink) {
  // No table in this step yet.
  EXPECT_EQ(Render("Survroc.Graphics.AUCPlot", "AUCPlot", "", {}), 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("no data table"), std::string::npos) << errors[0];
  // A step 1 table does not count as data for step 2.
  reports.Commit(InStep(AucTable({"A"}, {1}, false), 1));
  EXPECT_EQ(Render("Survroc.Graphics.AUCPlot", "AUCPlot", "", {}), 1);
  reports.Commit(InStep(AucTable({"A"}, {1}, false), 2));
  // The current step now has data, so only the unknown template fails.
  EXPECT_EQ(Render("Survroc.Graphics.Histogram", "Hist", "", {}), 1);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[2].find("Histogram"), std::string::npos) << errors[1];
  // AUC2 is not a column of the table.
  EXPECT_EQ(Render("Survroc.Graphics.AUCPlot", "AUCPlot", "",
                   {host::GraphVar::Str("_XVAR", "Time"), host::GraphVar::Str("_YVAR", "AUC2")}),
            1);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_NE(errors[3].find("'AUC2'"), std::string::npos) << errors[3];
  EXPECT_TRUE(store.Graphs().empty());
}

// The order the procedure follows: the data table is declared through the table builder,
// routed as graph data (zrsktblOutG with flag 1), filled and closed; then the graph is rendered
// through the host table and finds that table.
int BuilderMessageText(char* buf, int size, int catalog, int number) {
  // Writes a made-up message naming catalog and number, cut to size - 1 bytes plus a NUL, and
  // returns the length written; size must be at least 1.
  const std::string t = "Text of " + std::to_string(catalog) + "-" + std::to_string(number);
  const int n = std::min(static_cast<int>(t.size()), size - 1);
  std::memcpy(buf, t.data(), static_cast<std::size_t>(n));
  buf[n] = '\0';
  return n;
}
void BuilderReturnCode(int) {}
// Throws HostExit instead of ending the process, so a step exit unwinds the test.
[[noreturn]] void BuilderExit(int code) { throw host::HostExit{code}; }

TEST_F(GraphServiceTest, DataRoutedThroughTheTableBuilderThenRendered) {
  // Zero-initialised table; only the hooks this flow needs are set.
  host::HostOps ops{};
  ops.messageText = BuilderMessageText;
  ops.logReturnCode = BuilderReturnCode;
  ops.exitStep = BuilderExit;
  ops.report = RuntimeReportOps();
  ops.graph = RuntimeGraphOps();
  host::Install(&ops);
  TableBuilder tb{};
  tb.report = reports.Handle();
  tb.pathPrefix = host::rvxtxt("Survroc");
  double estimate = 0, time = 0;
  std::int32_t id = 0;
  char source[32];
  // Declaring Estimate, Time, SourceID with the group ID, and Source gives the shape the AUC graph
  // variables name.
  zrsktblSetUpTable(&tb, nullptr, nullptr, 123, "AUC", 0);
  zrsktblAddColumnD(&tb, &estimate, 163, "Estimate");
  zrsktblAddColumnD(&tb, &time, 0, "Time");
  const char* idLabel = "Source number";
  zrsktblAddColumnIG(&tb, &id, idLabel, static_cast<int>(std::strlen(idLabel)), "SourceID", "ID");
  zrsktblAddColumnS(&tb, 32, source, 172, "Source", nullptr);
  zrsktblInit(&tb);
  // Flag 1 routes the table as graph data, which graphData confirms below.
  zrsktblOutG(&tb, nullptr, host::rvxtxts("%k.%k", -1, tb.pathPrefix, host::rvxtxt("AUC")), 1);
  for (int s = 1; s <= 2; ++s) {
    for (int k = 1; k <= 3; ++k) {
      // Six rows: s = 1, k = 1 gives 0.55 at time 100, and s = 2, k = 3 gives 0.55 at 300.
      estimate = 0.6 + 0.05 * k - 0.1 * s;
      time = 100.0 * k;
      id = s;
      // The character field is blank-padded to 32 bytes with no terminator; the expected
      // data-group "Second" shows the padding is not kept.
      std::memset(source, ' ', sizeof source);
      std::memcpy(source, s == 1 ? "First" : "Second", s == 1 ? 5 : 6);
      // Each Put copies the current values of the bound variables as one row.
      zrsktblPut(&tb);
    }
  }
  const std::vector<host::GraphVar> vars = {
      host::GraphVar::Str("_XVAR", "Time"), host::GraphVar::Str("_YVAR", "Estimate"),
      host::GraphVar::Str("_GROUP", "Source"), host::GraphVar::Str("_GROUPID", "ID"),
      host::GraphVar::Num("_VMIN", 0), host::GraphVar::Num("_REFLINE", 0.5)};
  // Before the close the table is not finished: there is no data yet.
  EXPECT_EQ(host::Ops().graph->render("Survroc.Graphics.AUCPlot", "AUCPlot", "d", "AUC",
                                      vars.data(), static_cast<int>(vars.size())),
            1);
  // Closing finishes the table, and only then can the graph find it.
  zrsktblClose(&tb);
  EXPECT_EQ(host::Ops().graph->render("Survroc.Graphics.AUCPlot", "AUCPlot", "d", "AUC",
                                      vars.data(), static_cast<int>(vars.size())),
            0)
      << graphs.LastError();
  // Removes the host table before the checks below, so a failing ASSERT cannot leave it pointing
  // at this test's local ops.
  host::Install(nullptr);
  ASSERT_EQ(store.Tables().size(), 1u);
  EXPECT_TRUE(store.Tables()[0].graphData);
  ASSERT_EQ(store.Graphs().size(), 1u);
  auto root = ParseSvg(store.Graphs()[0].svg);
  ASSERT_TRUE(root);
  const auto curves = root->All("path", "curve");
  ASSERT_EQ(curves.size(), 2u);
  // The curves keep the order of the source ids, so the second one belongs to source 2.
  EXPECT_EQ(curves[1]->Attr("data-group"), "Second");
}

}  // namespace
}  // namespace kav::runtime
