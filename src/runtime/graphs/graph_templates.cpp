// The four graph templates, drawn with the SVG builder: layout of titles, plot areas, axes,
// curves, confidence bands, legends, insets and panel grids.
#include "runtime/graphs/graph_templates.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "runtime/graphs/graph_svg.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

namespace {

// Marks a missing value: Data::Num returns it for an absent or text column, and curves and bands
// break their lines at it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Font sizes in pixels. They serve both drawing and the TextWidth estimates of the layout, so both
// must use the same constant.
constexpr double kTitleSize = 16;
constexpr double kSubtitleSize = 13;
constexpr double kAxisLabelSize = 13;
constexpr double kTickSize = 11;
constexpr double kLegendSize = 12;
constexpr double kFootSize = 11;

// Thrown by lookups and renderers, and caught only in RenderGraphTemplate, which prefixes the
// message with the graph and template names.
struct GraphError {
  std::string message;
};

// The cast to unsigned char keeps std::isspace defined for bytes above 127.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// "%g" gives at most six significant digits: 0.5 gives "0.5" and 1234567 gives "1.23457e+06".
std::string FormatG(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The dynamic variables of the graph, looked up by name without regard to case.
class Vars {
 public:
  // Holds a reference, so the vector must outlive this object. Find scans in order, so the first
  // of two same-named variables wins.
  explicit Vars(const std::vector<DynamicValue>& vars) : vars_(vars) {}

  const DynamicValue* Find(std::string_view name) const {
    for (const DynamicValue& v : vars_) {
      if (NamesEqual(v.name, name)) return &v;
    }
    return nullptr;
  }
  // Strings are returned untrimmed, integers in decimal, and any other value is read as a double
  // and formatted with "%g".
  std::optional<std::string> Text(std::string_view name) const {
    const DynamicValue* v = Find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v->value)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v->value)) return std::to_string(*i);
    return FormatG(std::get<double>(v->value));
  }
  // The fallback applies only when the variable is absent. A variable that is present but blank
  // yields "", so a blank _TITLE gives no title rather than the table title.
  std::string TextOr(std::string_view name, std::string_view fallback) const {
    auto t = Text(name);
    return t ? Trim(*t) : std::string(fallback);
  }
  // An absent variable gives nullopt. A string must parse completely after trimming: " 0.5 " gives
  // 0.5, while "0.5x" or "" throws GraphError.
  std::optional<double> Number(std::string_view name) const {
    const DynamicValue* v = Find(name);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v->value)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(&v->value)) return *d;
    const std::string s = Trim(std::get<std::string>(v->value));
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end == nullptr || *end != '\0') {
      throw GraphError{"the dynamic variable " + std::string(name) + " is not a number: '" + s +
                       "'"};
    }
    return d;
  }
  // Only absence selects the fallback; a text that is not a number still throws.
  double NumberOr(std::string_view name, double fallback) const {
    auto d = Number(name);
    return d ? *d : fallback;
  }
  // Rounds to the nearest integer, so 1.4 gives 1 and 0.6 gives 1. Infinity, NaN and magnitudes
  // above 1e9 are rejected before llround.
  std::optional<long long> Integer(std::string_view name) const {
    auto d = Number(name);
    if (!d) return std::nullopt;
    if (!std::isfinite(*d) || std::fabs(*d) > 1e9) {
      throw GraphError{"the dynamic variable " + std::string(name) + " is not an integer"};
    }
    return std::llround(*d);
  }
  // Absent or blank after trimming is an error; the returned text is trimmed.
  std::string Required(std::string_view name) const {
    auto t = Text(name);
    if (!t || Trim(*t).empty()) {
      throw GraphError{"the dynamic variable " + std::string(name) + " is not given"};
    }
    return Trim(*t);
  }

 private:
  const std::vector<DynamicValue>& vars_;
};

// The data table with column lookup by the names the variables give.
class Data {
 public:
  // Holds a reference to the table, which must outlive this object and every Group built from it.
  explicit Data(const ReportTable& t) : t_(t) {}
  const ReportTable& table() const { return t_; }

  // The subject of every error message about the table.
  std::string What() const {
    return "the data table " + (t_.name.empty() ? std::string("(unnamed)") : t_.name);
  }
  // A column named by a dynamic variable: by name, else by the header group of exactly one
  // column, else by label. Throws naming the variable and the table when there is none.
  int Resolve(std::string_view var, std::string_view column) const {
    // The exact name via FindColumn comes first.
    const int byName = t_.FindColumn(column);
    if (byName >= 0) return byName;
    int found = -1, count = 0;
    for (std::size_t k = 0; k < t_.columns.size(); ++k) {
      if (NamesEqual(t_.columns[k].group, column)) {
        found = static_cast<int>(k);
        ++count;
      }
    }
    // A header group counts only when exactly one column belongs to it. With two or more, lookup
    // falls through to labels, where the first match wins.
    if (count == 1) return found;
    for (std::size_t k = 0; k < t_.columns.size(); ++k) {
      if (NamesEqual(t_.columns[k].label, column)) return static_cast<int>(k);
    }
    throw GraphError{What() + " has no column '" + std::string(column) + "'" +
                     (var.empty() ? std::string() : " (named by " + std::string(var) + ")")};
  }
  // The same lookup as Resolve, without a variable name in the error.
  int Required(std::string_view column) const { return Resolve({}, column); }
  // Looks up the name only, with no group or label fallback, and returns -1 when the column is
  // absent.
  int Optional(std::string_view column) const { return t_.FindColumn(column); }
  void RequireNumeric(int col, std::string_view var) const {
    if (t_.columns[static_cast<std::size_t>(col)].type == ColumnType::Character) {
      throw GraphError{What() + ": the column '" + t_.columns[static_cast<std::size_t>(col)].name +
                       "'" + (var.empty() ? std::string() : " (named by " + std::string(var) + ")") +
                       " holds text, not numbers"};
    }
  }
  // An absent column (-1) and a text column both give NaN, so callers treat them as missing. row
  // must be below rowCount.
  double Num(std::size_t row, int col) const {
    if (col < 0) return kNaN;
    const auto c = static_cast<std::size_t>(col);
    if (t_.columns[c].type == ColumnType::Character) return kNaN;
    return t_.data[c].numbers[row];
  }
  // Text cells have their blanks collapsed, numeric cells are formatted with "%g", and an absent
  // column gives "".
  std::string Text(std::size_t row, int col) const {
    if (col < 0) return {};
    const auto c = static_cast<std::size_t>(col);
    if (t_.columns[c].type == ColumnType::Character) return CollapseBlanks(t_.data[c].texts[row]);
    return FormatG(t_.data[c].numbers[row]);
  }
  std::string Header(int col) const {
    return col < 0 ? std::string() : t_.columns[static_cast<std::size_t>(col)].Header();
  }

 private:
  const ReportTable& t_;
};

// A curve group: the rows of one source (or pair), in table order.
struct Group {
  // NaN unless the group was keyed by a numeric id column. It is used for sorting and for matching
  // inset entries.
  double id = kNaN;
  std::string key;
  std::string label;
  std::vector<std::size_t> rows;
};

// Groups by the id column (numeric ids ascending) or, without one, by the label column in
// order of appearance; without either, one group of all rows.
std::vector<Group> MakeGroups(const Data& d, int idCol, int labelCol) {
  // Maps each key text to its group index, so groups are created in order of first appearance.
  // With no key column every key is "", which gives one group.
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  const int keyCol = idCol >= 0 ? idCol : labelCol;
  for (std::size_t r = 0; r < d.table().rowCount; ++r) {
    // Numeric ids are compared as "%g" text, so ids that print alike share a group.
    const std::string key = keyCol >= 0 ? d.Text(r, keyCol) : std::string();
    auto [it, added] = index.emplace(key, groups.size());
    if (added) {
      Group g;
      g.key = key;
      // id and label come from the group's first row.
      g.id = d.Num(r, idCol);
      if (labelCol >= 0) {
        g.label = d.Text(r, labelCol);
      } else if (idCol >= 0) {
        // Without a label column the label is the id header and key, as in "ID 3". Without either
        // column it stays empty.
        g.label = d.Header(idCol) + " " + key;
      }
      groups.push_back(std::move(g));
    }
    groups[it->second].rows.push_back(r);
  }
  // Only numeric ids are reordered; text ids keep the order of appearance.
  if (idCol >= 0 &&
      d.table().columns[static_cast<std::size_t>(idCol)].type != ColumnType::Character) {
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      // NaN ids sort after all numbers, and two NaNs count as equal; the stable sort keeps table
      // order among ties.
      if (std::isnan(a.id) || std::isnan(b.id)) return !std::isnan(a.id) && std::isnan(b.id);
      return a.id < b.id;
    });
  }
  return groups;
}

// A plot area with its scales.
struct Plot {
  // Top-left corner and size of the plot area in pixels.
  double x = 0, y = 0, w = 0, h = 0;
  AxisScale xs, ys;
  // Linear map from xs.lo to x and from xs.hi to x + w. With xs from 0 to 1, x 100 and w 400, the
  // value 0.25 maps to 200.
  double Px(double v) const { return x + (v - xs.lo) / (xs.hi - xs.lo) * w; }
  // Inverted because SVG y grows downwards: ys.lo maps to the bottom edge y + h.
  double Py(double v) const { return y + h - (v - ys.lo) / (ys.hi - ys.lo) * h; }
};

double MaxLabelWidth(const AxisScale& s) {
  double w = 0;
  for (double t : s.ticks) w = std::max(w, TextWidth(s.Label(t), kTickSize));
  return w;
}

// The defaults label both axes. Lattice cells turn labels off where a neighbour supplies them.
struct AxisOptions {
  bool xTickLabels = true;
  bool yTickLabels = true;
  bool skipFirstXLabel = false;  // lattice cells: the left neighbour labels the shared corner
  std::string xLabel;
  std::string yLabel;
};

// Grid lines, frame, tick marks, tick labels and axis labels of a plot area.
void DrawAxes(SvgDoc& doc, const Plot& p, const AxisOptions& o) {
  doc.Open("axes");
  // Grid lines come first so the frame, tick marks and curves are drawn over them.
  for (double t : p.xs.ticks) doc.Line(p.Px(t), p.y, p.Px(t), p.y + p.h, "#e4e4e4", 1, "grid");
  for (double t : p.ys.ticks) doc.Line(p.x, p.Py(t), p.x + p.w, p.Py(t), "#e4e4e4", 1, "grid");
  doc.Rect(p.x, p.y, p.w, p.h, "none", "#333333", "frame");
  // Tick marks go with the tick labels: in a lattice they would reach into the neighbour.
  for (std::size_t i = 0; o.xTickLabels && i < p.xs.ticks.size(); ++i) {
    const double t = p.xs.ticks[i];
    doc.Line(p.Px(t), p.y + p.h, p.Px(t), p.y + p.h + 5, "#333333", 1, "tickmark");
    // In lattice cells after the first column, the first x tick lies on the edge shared with the
    // left neighbour's last tick, so only one label is drawn there.
    if (!(o.skipFirstXLabel && i == 0)) {
      doc.Text(p.Px(t), p.y + p.h + 18, p.xs.Label(t), kTickSize, "middle", "tick");
    }
  }
  for (std::size_t i = 0; o.yTickLabels && i < p.ys.ticks.size(); ++i) {
    const double t = p.ys.ticks[i];
    doc.Line(p.x - 5, p.Py(t), p.x, p.Py(t), "#333333", 1, "tickmark");
    // Right-aligned 8 px left of the frame; the +4 roughly centres the 11 px text on the tick.
    doc.Text(p.x - 8, p.Py(t) + 4, p.ys.Label(t), kTickSize, "end", "tick");
  }
  if (!o.xLabel.empty()) {
    doc.Text(p.x + p.w / 2, p.y + p.h + 38, o.xLabel, kAxisLabelSize, "middle", "axis-label");
  }
  if (!o.yLabel.empty()) {
    // Placed 12 px left of the widest tick label, then rotated -90 degrees about its anchor so it
    // reads bottom to top. This matches the room LeftRoom reserves.
    const double lx = p.x - 8 - MaxLabelWidth(p.ys) - 12;
    doc.Text(lx, p.y + p.h / 2, o.yLabel, kAxisLabelSize, "middle", "axis-label", false, -90);
  }
  doc.Close();
}

// Room left of a plot area for y tick labels and the y axis label.
double LeftRoom(const AxisScale& ys, bool yLabel) {
  // Mirrors DrawAxes: an 8 px gap, the widest tick label, then 12 px, the axis label font and 6
  // px. For ticks 0 to 1 ("0.0" is about 15.6 px) that is 8 + 15.6 + 12 + 13 + 6 ≈ 54.6.
  return 8 + MaxLabelWidth(ys) + (yLabel ? 12 + kAxisLabelSize + 6 : 6);
}

void StrokeAttrs(std::string& out, const GroupStyle& s, double width) {
  out += " stroke=\"" + s.colour + "\" stroke-width=\"" + SvgDoc::Num(width) + "\"";
  if (!s.dash.empty()) out += " stroke-dasharray=\"" + s.dash + "\"";
}

void DrawCurve(SvgDoc& doc, const Plot& p, const std::vector<std::pair<double, double>>& pts,
               const Group& g, std::size_t gi) {
  std::vector<std::pair<double, double>> px;
  px.reserve(pts.size());
  // A point with any non-finite coordinate becomes a NaN pair, so PathData breaks the line there
  // instead of bridging the gap.
  for (const auto& [x, y] : pts) {
    px.emplace_back(std::isfinite(x) && std::isfinite(y) ? p.Px(x) : kNaN,
                    std::isfinite(x) && std::isfinite(y) ? p.Py(y) : kNaN);
  }
  std::string m = "<path class=\"curve\" data-group=\"" + XmlEscape(g.label) + "\" fill=\"none\"";
  // The style follows the group index gi, the same index the legend uses, so each swatch matches
  // its curve.
  StrokeAttrs(m, StyleOf(gi), 2);
  m += " stroke-linejoin=\"round\" d=\"" + PathData(px) + "\"/>\n";
  doc.Raw(m);
}

// Legend: one item per group (a line swatch in the group's style and its label), wrapped into
// centred rows no wider than maxWidth.
struct LegendLayout {
  // items are indices into the groups vector; width is the row's total in pixels, including the
  // title on the first row.
  struct Row {
    std::vector<std::size_t> items;
    double width = 0;
  };
  std::vector<Row> rows;
  double titleWidth = 0;
  // Each row is 20 px, plus 8 px; with no rows no space is reserved.
  double Height() const { return rows.empty() ? 0 : static_cast<double>(rows.size()) * 20 + 8; }
};

constexpr double kSwatch = 28;

// The advance DrawLegend uses for each item: the swatch, a 6 px gap and the label. Measuring and
// drawing must agree to keep rows centred.
double ItemWidth(const Group& g) { return kSwatch + 6 + TextWidth(g.label, kLegendSize); }

// Fills rows greedily with items 20 px apart. An item that would push a non-empty row past
// maxWidth starts a new row, so an item wider than maxWidth still gets a row of its own. With
// maxWidth 500 and items 150 wide, rows hold three items (150, 320, 490).
LegendLayout MeasureLegend(const std::vector<Group>& groups, double maxWidth,
                           const std::string& title) {
  LegendLayout l;
  if (!title.empty()) l.titleWidth = TextWidth(title, kLegendSize) + 12;
  LegendLayout::Row row;
  row.width = l.titleWidth;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const double w = ItemWidth(groups[i]);
    const double add = row.items.empty() ? w : w + 20;
    if (!row.items.empty() && row.width + add > maxWidth) {
      l.rows.push_back(row);
      row = LegendLayout::Row{};
      row.width = w;
    } else {
      row.width += add;
    }
    row.items.push_back(i);
  }
  // With no groups there are no rows, so the title is not drawn either.
  if (!row.items.empty()) l.rows.push_back(row);
  return l;
}

void DrawLegend(SvgDoc& doc, const std::vector<Group>& groups, const LegendLayout& l,
                double cx, double top, const std::string& title) {
  doc.Open("legend");
  double y = top + 14;
  for (std::size_t r = 0; r < l.rows.size(); ++r) {
    // Each row starts half its measured width left of cx, so it is centred.
    double x = cx - l.rows[r].width / 2;
    if (r == 0 && !title.empty()) {
      doc.Text(x, y + 4, title, kLegendSize, "start", "legend-title", true);
      // The title shares the first row and shifts its items by the measured titleWidth.
      x += l.titleWidth;
    }
    for (std::size_t k = 0; k < l.rows[r].items.size(); ++k) {
      const std::size_t i = l.rows[r].items[k];
      if (k > 0) x += 20;
      doc.Open("legend-item", "data-group=\"" + XmlEscape(groups[i].label) + "\"");
      const GroupStyle s = StyleOf(i);
      doc.Line(x, y, x + kSwatch, y, s.colour, 2.5, "swatch", s.dash);
      doc.Text(x + kSwatch + 6, y + 4, groups[i].label, kLegendSize, "start", "legend-label");
      doc.Close();
      x += ItemWidth(groups[i]);
    }
    y += 20;
  }
  doc.Close();
}

// Titles stacked from `top`; returns the y below them.
double DrawTitles(SvgDoc& doc, double cx, double top, const std::vector<std::string>& lines) {
  // Empty lines are skipped, but size follows position, so a second line is never drawn at title
  // size. For {"A","B"} from 8, the baselines are 30 and 49, and 61 is returned.
  double y = top;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const double size = i == 0 ? kTitleSize : kSubtitleSize;
    y += size + 6;
    doc.Text(cx, y, lines[i], size, "middle", i == 0 ? "title" : "subtitle", i == 0);
  }
  return y + 12;
}

double TitlesWidth(const std::vector<std::string>& lines) {
  double w = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The width estimate gets 5% slack, since TextWidth is only approximate.
    w = std::max(w, TextWidth(lines[i], i == 0 ? kTitleSize : kSubtitleSize) * 1.05);
  }
  return w;
}

// ---------------------------------------------------------------------------------------------
// Presentation options

// The label of a source named by its predictor variable, or the name itself.
std::string LabelOf(const PlotOptions& o, const std::string& text) {
  // The lookup key is blank-collapsed and upper-cased, so sourceLabels must be keyed that way to
  // match. A missing or empty label returns the text unchanged.
  std::string key = CollapseBlanks(text);
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto it = o.sourceLabels.find(key);
  return it == o.sourceLabels.end() || it->second.empty() ? text : it->second;
}

// Legend entries of such sources show the label; a difference "A - B" shows both labels.
void ApplyLabels(std::vector<Group>& groups, const PlotOptions& o) {
  // Without labels, group labels are left exactly as built, uncollapsed.
  if (o.sourceLabels.empty()) return;
  for (Group& g : groups) {
    const std::string name = CollapseBlanks(g.label);
    const std::size_t dash = name.find(" - ");
    // Exactly one " - " marks a difference whose two sides are looked up separately: "X1 - X2"
    // with only X1 labelled "Age" gives "Age - X2". Two or more separators look up the whole name.
    if (dash != std::string::npos && name.find(" - ", dash + 3) == std::string::npos) {
      g.label = LabelOf(o, name.substr(0, dash)) + " - " + LabelOf(o, name.substr(dash + 3));
    } else {
      g.label = LabelOf(o, name);
    }
  }
}

// The given range with either end replaced by the option's, as a scale with ticks.
AxisScale RangeScale(const AxisScale& fitted, std::optional<double> lo, std::optional<double> hi) {
  // With no override, the fitted scale and its ticks are kept. With one override, the other end
  // comes from the fitted, already widened scale. The result is re-ticked by FixedScale: a maximum
  // of 0.8 over 0 to 1 gives step 0.2 and ticks 0 to 0.8.
  if (!lo && !hi) return fitted;
  const double a = lo.value_or(fitted.lo), b = hi.value_or(fitted.hi);
  if (!(a < b)) {
    throw GraphError{"the axis range " + FormatG(a) + " to " + FormatG(b) +
                     " is empty (the minimum must lie below the maximum)"};
  }
  return FixedScale(a, b);
}

// ---------------------------------------------------------------------------------------------
// AUCPlot

// The confidence band of each group: one closed sub-path per run of rows (ascending x) with
// both limits present, filled in the group's colour.
template <typename XOf>
void DrawBands(SvgDoc& doc, const Plot& p, const Data& d, const std::vector<Group>& groups,
               const std::vector<std::vector<std::size_t>>& sorted, int upCol, int loCol, XOf X) {
  // Each polygon runs along the upper limits left to right, then back along the lower limits, and
  // is closed with Z. A row missing x or either limit ends the run, so gaps are not bridged.
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    // One closed sub-path per run of rows with both limits present.
    std::string path;
    std::vector<std::size_t> run;
    auto flush = [&] {
      if (run.size() >= 1) {
        std::vector<std::pair<double, double>> poly;
        for (std::size_t r : run) poly.emplace_back(p.Px(X(r)), p.Py(d.Num(r, upCol)));
        for (auto it = run.rbegin(); it != run.rend(); ++it) {
          poly.emplace_back(p.Px(X(*it)), p.Py(d.Num(*it, loCol)));
        }
        if (!path.empty()) path += ' ';
        path += PathData(poly) + " Z";
      }
      run.clear();
    };
    for (std::size_t r : sorted[gi]) {
      if (std::isfinite(X(r)) && std::isfinite(d.Num(r, upCol)) &&
          std::isfinite(d.Num(r, loCol))) {
        run.push_back(r);
      } else {
        flush();
      }
    }
    flush();
    // A group without any complete row draws no band.
    if (path.empty()) continue;
    doc.Raw("<path class=\"band\" data-group=\"" + XmlEscape(groups[gi].label) +
            "\" fill=\"" + StyleOf(gi).colour + "\" fill-opacity=\"0.18\" stroke=\"none\" d=\"" +
            path + "\"/>\n");
  }
}

// _XVAR and _YVAR are required and numeric. _GROUP and _GROUPID optionally name the label and id
// columns.
std::string RenderAucPlot(const GraphRequest& req, const Vars& v, const Data& d) {
  const int xCol = d.Resolve("_XVAR", v.Required("_XVAR"));
  const int yCol = d.Resolve("_YVAR", v.Required("_YVAR"));
  d.RequireNumeric(xCol, "_XVAR");
  d.RequireNumeric(yCol, "_YVAR");
  const auto groupName = v.Text("_GROUP");
  const auto groupIdName = v.Text("_GROUPID");
  const int labelCol = groupName ? d.Resolve("_GROUP", Trim(*groupName)) : -1;
  const int idCol = groupIdName ? d.Resolve("_GROUPID", Trim(*groupIdName)) : -1;
  // Only _PLOTCL = 1 turns bands on; a value that is not an integer throws.
  const bool band = v.Integer("_PLOTCL").value_or(0) == 1;
  int upCol = -1, loCol = -1;
  if (band) {
    upCol = d.Resolve("_UPPERC", v.Required("_UPPERC"));
    loCol = d.Resolve("_LOWERC", v.Required("_LOWERC"));
    d.RequireNumeric(upCol, "_UPPERC");
    d.RequireNumeric(loCol, "_LOWERC");
  }
  // The lowest value the statistic can take, 0 by default. The y axis never goes below it, and it
  // must lie below 1 so that [_VMIN, 1] is not empty.
  const double vmin = v.NumberOr("_VMIN", 0);
  if (!(vmin < 1)) {
    throw GraphError{"the dynamic variable _VMIN (" + FormatG(vmin) + ") must lie below 1"};
  }
  const std::optional<double> ref = v.Number("_REFLINE");

  const PlotOptions& o = req.options;
  std::vector<Group> groups = MakeGroups(d, idCol, labelCol);
  ApplyLabels(groups, o);
  // Times in the unit shown (TIMESCALE=).
  const double divisor = o.timeDivisor > 0 ? o.timeDivisor : 1;
  const auto X = [&](std::size_t r) { return d.Num(r, xCol) / divisor; };
  // Starting at ±infinity means a table without finite x leaves the range non-finite, and
  // DataScale then falls back to [0, 1].
  double xlo = std::numeric_limits<double>::infinity(), xhi = -xlo;
  double ylo = xlo, yhi = -xlo;
  const auto widenY = [&](double y) {
    if (std::isfinite(y)) {
      ylo = std::min(ylo, y);
      yhi = std::max(yhi, y);
    }
  };
  for (std::size_t r = 0; r < d.table().rowCount; ++r) {
    const double x = X(r);
    // Rows without a finite x are skipped entirely, so their y values do not widen the axis.
    if (!std::isfinite(x)) continue;
    xlo = std::min(xlo, x);
    xhi = std::max(xhi, x);
    widenY(d.Num(r, yCol));
    if (band) {
      widenY(d.Num(r, upCol));
      widenY(d.Num(r, loCol));
    }
  }
  Plot p;
  p.xs = RangeScale(DataScale(xlo, xhi), o.xMin, o.xMax);
  // The y axis fits the curves (and bands) so that close curves and small differences can be
  // told apart, and keeps the reference line (chance 0.5, no difference 0) in view so that
  // the distance from it is read off; it never reaches beyond what the statistic can take.
  if (o.fullYAxis || !std::isfinite(ylo)) {
    p.ys = FixedScale(vmin, 1);
  } else {
    // The reference line widens the fit. Data from 0.62 to 0.97 with reference 0.5 is fitted over
    // 0.5 to 0.97: step 0.1 and axis 0.5 to 1.
    if (ref && std::isfinite(*ref)) {
      ylo = std::min(ylo, *ref);
      yhi = std::max(yhi, *ref);
    }
    p.ys = DataScale(ylo, yhi);
    // When outward rounding passes _VMIN or 1, the range is cut back to lie within them and
    // re-ticked.
    if (p.ys.lo < vmin || p.ys.hi > 1) p.ys = FixedScale(std::max(p.ys.lo, vmin), std::min(p.ys.hi, 1.0));
  }
  // User overrides are applied last, so they win over every fitted range.
  p.ys = RangeScale(p.ys, o.yMin, o.yMax);
  p.w = 560;
  p.h = 340;

  const std::vector<std::string> titles = {v.TextOr("_TITLE", d.table().title),
                                           v.TextOr("_SECONDTITLE", "")};
  // Precedence: option, then _YLABEL, then the column header.
  const std::string yLabel = !o.yLabel.empty() ? o.yLabel : v.TextOr("_YLABEL", d.Header(yCol));
  std::string xLabel = o.xLabel;
  if (xLabel.empty()) {
    xLabel = o.timeLabel.empty() ? d.Header(xCol) : o.timeLabel;
    // A time label "Time" with unit "years" gives "Time (years)".
    if (!o.timeUnit.empty()) xLabel += " (" + o.timeUnit + ")";
  }
  const std::string foot = v.TextOr("_FOOT", "");

  const double left = 16 + LeftRoom(p.ys, true);
  // The plot with a 28 px right margin, or the widest title plus 32 px, whichever is wider.
  const double width = std::max(left + p.w + 28, TitlesWidth(titles) + 32);
  // When titles are wider, the surplus is split so the plot block is centred; otherwise p.x equals
  // left.
  p.x = left + (width - left - p.w - 28) / 2;
  SvgDoc doc(req.idPrefix);
  p.y = DrawTitles(doc, width / 2, 8, titles);

  // Fields in order: x tick labels, y tick labels, skipFirstXLabel, x label, y label.
  DrawAxes(doc, p, {true, true, false, xLabel, yLabel});
  // Clipped to the plot area, so curves beyond an overridden axis range stop at the frame.
  doc.Open("data", "clip-path=\"" + doc.ClipRect(p.x, p.y, p.w, p.h) + "\"");
  if (ref && *ref >= p.ys.lo && *ref <= p.ys.hi) {
    doc.Line(p.x, p.Py(*ref), p.x + p.w, p.Py(*ref), "#777777", 1.2, "refline", "5 4");
  }
  // Rows of each group in ascending x (stable: ties keep table order).
  std::vector<std::vector<std::size_t>> sorted;
  for (const Group& g : groups) {
    std::vector<std::size_t> rows = g.rows;
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return X(a) < X(b);
    });
    sorted.push_back(std::move(rows));
  }
  // Bands come before curves, so curves are drawn on top of them.
  if (band) DrawBands(doc, p, d, groups, sorted, upCol, loCol, X);
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    std::vector<std::pair<double, double>> pts;
    for (std::size_t r : sorted[gi]) pts.emplace_back(X(r), d.Num(r, yCol));
    DrawCurve(doc, p, pts, groups[gi], gi);
    // Markers appear only for at most 60 points, counting missing ones; each finite point gets a
    // 2.5 px dot.
    if (pts.size() <= 60) {
      std::string marks = "<g class=\"markers\" fill=\"" + StyleOf(gi).colour + "\">";
      for (const auto& [x, y] : pts) {
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        marks += "<circle cx=\"" + SvgDoc::Num(p.Px(x)) + "\" cy=\"" + SvgDoc::Num(p.Py(y)) +
                 "\" r=\"2.5\"/>";
      }
      doc.Raw(marks + "</g>\n");
    }
  }
  doc.Close();

  // 48 px below the frame clears the tick labels (18) and the axis label (38).
  double y = p.y + p.h + 48;
  if (groups.size() > 1) {
    // A legend appears only with two or more groups, and each row is at most 40 px narrower than
    // the picture.
    const LegendLayout l = MeasureLegend(groups, width - 40, "");
    DrawLegend(doc, groups, l, p.x + p.w / 2, y, "");
    y += l.Height();
  }
  if (!foot.empty()) {
    y += kFootSize + 4;
    doc.Text(12, y, foot, kFootSize, "start", "footnote", false, 0, true);
  }
  // The page height ends 12 px below the last item; the accessible name falls back to the graph
  // name.
  return doc.Finish(width, y + 12, titles[0].empty() ? req.graphName : titles[0]);
}

// ---------------------------------------------------------------------------------------------
// ROC curves

struct RocColumns {
  int fn = -1;
  int tp = -1;
};

// The points of one source: ascending cutoff, framed by (1, 1) and (0, 0).
std::vector<std::pair<double, double>> RocPoints(const Data& d, const Group& g,
                                                 const RocColumns& c, int cutCol) {
  // Rows are ordered by ascending cutoff when a Cutoff column exists, otherwise in table order.
  // Rows missing either value are dropped, not broken, and the fixed ends (1, 1) and (0, 0) tie
  // the curve to both corners.
  std::vector<std::size_t> rows = g.rows;
  if (cutCol >= 0) {
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return d.Num(a, cutCol) < d.Num(b, cutCol);
    });
  }
  std::vector<std::pair<double, double>> pts;
  pts.emplace_back(1, 1);
  for (std::size_t r : rows) {
    const double x = d.Num(r, c.fn), y = d.Num(r, c.tp);
    if (std::isfinite(x) && std::isfinite(y)) pts.emplace_back(x, y);
  }
  pts.emplace_back(0, 0);
  return pts;
}

void DrawRocData(SvgDoc& doc, const Plot& p, const Data& d, const std::vector<Group>& groups,
                 const RocColumns& c, int cutCol) {
  // The clip reaches 2 px beyond the frame, so a curve running along an edge keeps its full
  // stroke.
  doc.Open("data", "clip-path=\"" + doc.ClipRect(p.x - 2, p.y - 2, p.w + 4, p.h + 4) + "\"");
  // The diagonal in data coordinates; under overridden axes it is clipped with the data.
  doc.Line(p.Px(0), p.Py(0), p.Px(1), p.Py(1), "#777777", 1.2, "refline", "5 4");
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    DrawCurve(doc, p, RocPoints(d, groups[gi], c, cutCol), groups[gi], gi);
  }
  doc.Close();
}

struct RocData {
  int idCol = -1;
  int labelCol = -1;
  int cutCol = -1;
  std::vector<Group> groups;
};

// ID, Source and Cutoff are each optional and looked up by exact name only.
RocData LoadRocGroups(const Data& d) {
  RocData r;
  r.idCol = d.Optional("ID");
  r.labelCol = d.Optional("Source");
  r.cutCol = d.Optional("Cutoff");
  r.groups = MakeGroups(d, r.idCol, r.labelCol);
  return r;
}

// A given _MultiCurves decides alone (legend only when 1); otherwise the legend shows for more
// than one group.
bool ShowLegend(const Vars& v, std::size_t groups) {
  const auto multi = v.Integer("_MultiCurves");
  return multi ? *multi == 1 : groups > 1;
}

// Inset n of the single ROC plot: a framed box in a corner of the plot area with a header
// line and one "label  value" line per source.
void DrawInsets(SvgDoc& doc, const Plot& p, const Vars& v, const std::vector<Group>& groups) {
  struct Entry {
    std::string label, value;
    std::size_t style;
  };
  std::vector<Entry> entries;
  // Entries come from _LABEL1, _LABEL2, … up to the first missing number. Each entry's style
  // defaults to k - 1 but follows the group whose numeric id equals k, so swatch and curve colours
  // agree after sorting.
  for (int k = 1; k < 10000; ++k) {
    const auto label = v.Text("_LABEL" + std::to_string(k));
    if (!label) break;
    Entry e{CollapseBlanks(*label), Trim(v.TextOr("_VALUE" + std::to_string(k), "")),
            static_cast<std::size_t>(k - 1)};
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      if (groups[gi].id == k) e.style = gi;
    }
    entries.push_back(std::move(e));
  }
  for (int n = 1; n <= 9; ++n) {
    const std::string pre = "_I" + std::to_string(n) + "_";
    // Up to nine insets, each enabled by _INSETn = 1, and all show the same entries. Upper-casing
    // makes the alignment words case-free; unknown words fall to right and bottom.
    if (v.Integer("_INSET" + std::to_string(n)).value_or(0) != 1) continue;
    const std::string header = v.TextOr(pre + "HEADER", "");
    std::string valign = v.TextOr(pre + "VALIGN", "BOTTOM");
    std::string halign = v.TextOr(pre + "HALIGN", "RIGHT");
    for (char& ch : valign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (char& ch : halign) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Swatches are drawn only with more than one entry, where they are needed to tell sources
    // apart.
    const bool swatches = entries.size() > 1;
    const double sw = swatches ? 24 : 0;
    double labelW = 0, valueW = 0;
    for (const Entry& e : entries) {
      labelW = std::max(labelW, TextWidth(e.label, kLegendSize));
      valueW = std::max(valueW, TextWidth(e.value, kLegendSize));
    }
    // The wider of the header (plus 10% slack) and a line of swatch, label, 16 px gap and value,
    // plus 10 px padding on each side.
    const double boxW =
        std::max(TextWidth(header, kLegendSize) * 1.1, sw + labelW + 16 + valueW) + 20;
    const double boxH = (header.empty() ? 0 : 18) + 18 * static_cast<double>(entries.size()) + 12;
    const double bx = halign == "LEFT"     ? p.x + 10
                      : halign == "CENTER" ? p.x + (p.w - boxW) / 2
                                           : p.x + p.w - boxW - 10;
    const double by = valign == "TOP"      ? p.y + 10
                      : valign == "CENTER" ? p.y + (p.h - boxH) / 2
                                           : p.y + p.h - boxH - 10;
    doc.Open("inset", "data-inset=\"" + std::to_string(n) + "\"");
    // A slightly translucent white box, so curves beneath still show faintly.
    doc.Rect(bx, by, boxW, boxH, "#ffffff", "#999999", "inset-box", 0.92);
    double y = by + 6;
    if (!header.empty()) {
      y += 14;
      doc.Text(bx + boxW / 2, y, header, kLegendSize, "middle", "inset-header", true);
    }
    for (const Entry& e : entries) {
      y += 18;
      if (swatches) {
        const GroupStyle s = StyleOf(e.style);
        doc.Line(bx + 10, y - 4, bx + 10 + sw - 6, y - 4, s.colour, 2.5, "swatch", s.dash);
      }
      doc.Text(bx + 10 + sw, y, e.label, kLegendSize, "start", "inset-text");
      doc.Text(bx + boxW - 10, y, e.value, kLegendSize, "end", "inset-text");
    }
    doc.Close();
  }
}

std::string RenderRocPlot(const GraphRequest& req, const Vars& v, const Data& d) {
  // FN and TP are resolved by name, header group or label, and must be numeric.
  RocColumns c{d.Required("FN"), d.Required("TP")};
  d.RequireNumeric(c.fn, {});
  d.RequireNumeric(c.tp, {});
  const PlotOptions& o = req.options;
  RocData rd = LoadRocGroups(d);
  ApplyLabels(rd.groups, o);
  const std::string title = v.TextOr("_MainTitle", d.table().title);
  Plot p;
  // Both axes span 0 to 1 unless options override them.
  p.xs = RangeScale(FixedScale(0, 1), o.xMin, o.xMax);
  p.ys = RangeScale(FixedScale(0, 1), o.yMin, o.yMax);
  p.w = p.h = 400;
  const std::string xLabel = !o.xLabel.empty() ? o.xLabel : v.TextOr("_xName", d.Header(c.fn));
  const std::string yLabel = !o.yLabel.empty() ? o.yLabel : v.TextOr("_yName", d.Header(c.tp));
  const double left = 16 + LeftRoom(p.ys, true);
  const double width = std::max(left + p.w + 28, TitlesWidth({title}) + 32);
  p.x = left + (width - left - p.w - 28) / 2;
  SvgDoc doc(req.idPrefix);
  p.y = DrawTitles(doc, width / 2, 8, {title});
  DrawAxes(doc, p, {true, true, false, xLabel, yLabel});
  DrawRocData(doc, p, d, rd.groups, c, rd.cutCol);
  // Insets are drawn after the data group, so they lie over the curves.
  DrawInsets(doc, p, v, rd.groups);
  double y = p.y + p.h + 48;
  if (ShowLegend(v, rd.groups.size())) {
    const std::string legendTitle = v.TextOr("_curveLegend", "");
    const LegendLayout l = MeasureLegend(rd.groups, width - 40, legendTitle);
    DrawLegend(doc, rd.groups, l, p.x + p.w / 2, y, legendTitle);
    y += l.Height();
  }
  return doc.Finish(width, y + 12, title.empty() ? req.graphName : title);
}

// Panels: one cell per time point k of the wide layout (columns FNk, TPk, Atk).
std::string RenderRocPanel(const GraphRequest& req, const Vars& v, const Data& d, bool lattice) {
  std::vector<RocColumns> cells;
  // Pairs FNk and TPk are collected from k = 1 until both are absent; a pair with one half missing
  // is an error.
  for (int k = 1;; ++k) {
    const int fn = d.Optional("FN" + std::to_string(k));
    const int tp = d.Optional("TP" + std::to_string(k));
    if (fn < 0 && tp < 0) break;
    if (fn < 0 || tp < 0) {
      throw GraphError{d.What() + " has " + (fn < 0 ? "TP" : "FN") + std::to_string(k) +
                       " but no " + (fn < 0 ? "FN" : "TP") + std::to_string(k) + " column"};
    }
    d.RequireNumeric(fn, {});
    d.RequireNumeric(tp, {});
    cells.push_back({fn, tp});
  }
  if (cells.empty()) {
    throw GraphError{d.What() + " has no column 'FN1' (a panel needs the wide layout with "
                                "FNk and TPk columns per time point)"};
  }
  const long long nCells = static_cast<long long>(cells.size());
  // Default layout: one cell is 1 × 1, two are 2 × 1, and more are 2 × 3.
  const long long defRows = nCells == 1 ? 1 : 2, defCols = nCells <= 2 ? 1 : 3;
  const long long cols = v.Integer("_nColumns").value_or(defCols);
  long long rows = v.Integer("_nRows").value_or(defRows);
  if (rows < 1 || cols < 1 || rows > 50 || cols > 50) {
    throw GraphError{"the panel layout " + std::to_string(rows) + " x " + std::to_string(cols) +
                     " (_nRows x _nColumns) needs 1 to 50 rows and columns"};
  }
  // Enough rows for every time point (more than _nRows when the table holds more); trailing
  // rows left empty (the last panel of a series) are not drawn: cells keep their size and
  // place, and the picture has no blank band.
  rows = (nCells + cols - 1) / cols;

  RocData rd = LoadRocGroups(d);
  ApplyLabels(rd.groups, req.options);
  // The table title is preferred here, and _MainTitle only fills in when it is blank.
  const std::string title = Trim(d.table().title).empty() ? v.TextOr("_MainTitle", "")
                                                          : Trim(d.table().title);
  std::vector<std::string> cellTitles;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    // Precedence: _AtTimek, then the first row of column Atk, then "Time point k".
    std::string t = v.TextOr("_AtTime" + n, "");
    if (t.empty()) {
      const int at = d.Optional("At" + n);
      if (at >= 0 && d.table().rowCount > 0) t = Trim(d.Text(0, at));
    }
    if (t.empty()) t = "Time point " + n;
    cellTitles.push_back(t);
  }
  // Axis labels come from the headers of the first cell's columns.
  const std::string xLabel = req.options.xLabel.empty() ? d.Header(cells[0].fn) : req.options.xLabel;
  const std::string yLabel = req.options.yLabel.empty() ? d.Header(cells[0].tp) : req.options.yLabel;
  const AxisScale unit = FixedScale(0, 1);
  const auto nr = static_cast<std::size_t>(rows), nc = static_cast<std::size_t>(cols);
  // Columns holding a cell: a single short row (the last panel of a series) is drawn only as
  // wide as its cells.
  const std::size_t usedCols = std::min(nc, cells.size());
  const bool legend = ShowLegend(v, rd.groups.size());
  const std::string legendTitle = v.TextOr("_curveLegend", "");

  SvgDoc doc(req.idPrefix);
  const double size = lattice ? (nc <= 2 ? 240 : 200) : (nc <= 2 ? 260 : 220);
  double gridW = 0, left = 16, cellW = 0, cellH = 0, stripH = 0, gridH = 0;
  // In the lattice, cells abut: one shared left margin, a 20 px strip above each plot and 48 px
  // below the grid for the shared x label. Separate panels give each cell its own label room, 24
  // px above, 52 px below and 24 px right.
  if (lattice) {
    stripH = 20;
    left += LeftRoom(unit, true);
    cellW = size;
    cellH = stripH + size;
    gridW = static_cast<double>(usedCols) * cellW;
    gridH = static_cast<double>(nr) * cellH + 48;
  } else {
    cellW = LeftRoom(unit, true) + size + 24;
    cellH = 24 + size + 52;
    gridW = static_cast<double>(usedCols) * cellW;
    gridH = static_cast<double>(nr) * cellH;
  }
  double width = std::max(left + gridW + 16, TitlesWidth({title}) + 32);
  // Centres the grid, together with the lattice's shared left margin. x0 is the left edge of the
  // first column's plot in the lattice, and of the first cell in separate panels.
  const double x0 = (width - gridW - (lattice ? left : 0)) / 2 + (lattice ? left : 0);
  const double y0 = DrawTitles(doc, width / 2, 8, {title});
  // True when the grid position (r, c) holds a cell, filled row by row.
  auto filled = [&](std::size_t r, std::size_t c) { return r * nc + c < cells.size(); };

  for (std::size_t k = 0; k < cells.size(); ++k) {
    const std::size_t r = k / nc, c = k % nc;
    doc.Open("cell", "data-cell=\"" + std::to_string(k + 1) + "\" data-row=\"" +
                         std::to_string(r + 1) + "\" data-column=\"" + std::to_string(c + 1) +
                         "\"");
    Plot p;
    p.xs = unit;
    p.ys = unit;
    p.w = p.h = size;
    AxisOptions o;
    if (lattice) {
      p.x = x0 + static_cast<double>(c) * cellW;
      const double top = y0 + static_cast<double>(r) * cellH;
      p.y = top + stripH;
      doc.Rect(p.x, top, p.w, stripH, "#e8eef6", "#333333", "strip");
      doc.Text(p.x + p.w / 2, top + 14, cellTitles[k], kLegendSize, "middle", "cell-title");
      o.yTickLabels = c == 0;
      // The y tick labels go only in the left column, and the x tick labels only in the lowest
      // filled cell of each column, so no labels run into a neighbouring cell.
      o.xTickLabels = !filled(r + 1, c);
      o.skipFirstXLabel = c > 0;
    } else {
      p.x = x0 + static_cast<double>(c) * cellW + LeftRoom(unit, true);
      p.y = y0 + static_cast<double>(r) * cellH + 24;
      doc.Text(p.x + p.w / 2, p.y - 8, cellTitles[k], kSubtitleSize, "middle", "cell-title",
               true);
      o.xLabel = xLabel;
      o.yLabel = yLabel;
    }
    DrawAxes(doc, p, o);
    DrawRocData(doc, p, d, rd.groups, cells[k], rd.cutCol);
    doc.Close();
  }
  double y = y0 + gridH;
  if (lattice) {
    // The shared x label sits in the extra 48 px below the grid.
    doc.Text(x0 + gridW / 2, y - 12, xLabel, kAxisLabelSize, "middle", "axis-label");
    // The shared y label is centred on the cells, leaving out the bottom margin.
    const double ly = y0 + (gridH - 48) / 2;
    doc.Text(x0 - LeftRoom(unit, true) + 14, ly, yLabel, kAxisLabelSize, "middle", "axis-label",
             false, -90);
  }
  if (legend) {
    const LegendLayout l = MeasureLegend(rd.groups, width - 40, legendTitle);
    DrawLegend(doc, rd.groups, l, width / 2, y, legendTitle);
    y += l.Height();
  }
  return doc.Finish(width, y + 12, title.empty() ? req.graphName : title);
}

}  // namespace

bool IsGraphTemplate(std::string_view name) {
  // The names are compared with NamesEqual, the same comparison used for variable names.
  for (std::string_view t : {"AUCPlot", "ROCPlot", "ROCPanel", "ROCPanel2"}) {
    if (NamesEqual(name, t)) return true;
  }
  return false;
}

// Never lets a GraphError escape. Failures go to out.error, prefixed with the graph and template
// names, and leave svg empty.
GraphOutcome RenderGraphTemplate(const GraphRequest& req) {
  GraphOutcome out;
  const std::string what = "graph " + (req.graphName.empty() ? req.templateName : req.graphName) +
                           " (template " + req.templateName + "): ";
  if (!IsGraphTemplate(req.templateName)) {
    out.error = what + "unknown template; the templates are AUCPlot, ROCPlot, ROCPanel and "
                       "ROCPanel2";
    return out;
  }
  if (req.data == nullptr) {
    out.error = what + "no data table was routed before the graph";
    return out;
  }
  try {
    const Vars v(req.vars);
    const Data d(*req.data);
    if (NamesEqual(req.templateName, "AUCPlot")) {
      out.svg = RenderAucPlot(req, v, d);
    } else if (NamesEqual(req.templateName, "ROCPlot")) {
      out.svg = RenderRocPlot(req, v, d);
    } else {
      // After the check above, the only other names are ROCPanel and ROCPanel2, and only ROCPanel2
      // draws the lattice.
      out.svg = RenderRocPanel(req, v, d, NamesEqual(req.templateName, "ROCPanel2"));
    }
  } catch (const GraphError& e) {
    out.error = what + e.message;
    out.svg.clear();
  }
  return out;
}

}  // namespace kav::runtime
