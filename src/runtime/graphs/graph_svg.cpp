// SVG building blocks of the graph templates: escaping, tick scales, group styles and the
// document builder.
#include "runtime/graphs/graph_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/report/render_format.h"
#include "runtime/report/render_html.h"

namespace kav::runtime {

// Delegates to the report's HTML escaper, so SVG texts and attribute values are escaped the same
// way as the HTML report.
std::string XmlEscape(std::string_view s) { return HtmlEscape(s); }

// Only space and tab count as blanks. A run of them sets a flag, and one space is emitted only
// when a later character follows and output already holds text. So leading and trailing runs
// vanish: "  A -\tB " gives "A - B".
std::string CollapseBlanks(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

double TextWidth(std::string_view text, double size) {
  // Average advance of a sans-serif face: narrow letters and digits about 0.55 em, capitals
  // wider. Counting code points, not bytes.
  double em = 0;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence, so skipping them counts each code
    // point once; every non-ASCII character gets the 0.56 default. Example: "Ab" at size 12 gives
    // (0.68 + 0.56) × 12 = 14.88.
    if ((u & 0xC0) == 0x80) continue;
    if (c >= 'A' && c <= 'Z') {
      em += 0.68;
    } else if (c == ' ' || c == '.' || c == ',' || c == ':' || c == 'i' || c == 'l') {
      em += 0.3;
    } else {
      em += 0.56;
    }
  }
  return em * size;
}

double NiceStep(double range, int target) {
  const double raw = range / std::max(1, target);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  const double norm = raw / mag;
  double nice = 10;
  if (norm < 1.5) {
    nice = 1;
  } else if (norm < 3) {
    nice = 2;
  } else if (norm < 7) {
    nice = 5;
  }
  return nice * mag;
}

namespace {

int DecimalsFor(double step) {
  // Enough digits to tell neighbouring ticks apart: 0.2 -> 1, 0.05 -> 2, 5 -> 0.
  const double l = std::log10(step);
  // The 1e-9 nudge keeps a logarithm that lands a hair below an integer from gaining an extra
  // digit.
  return std::max(0, static_cast<int>(-std::floor(l + 1e-9)));
}

AxisScale MakeScale(double lo, double hi, double step) {
  AxisScale s;
  s.lo = lo;
  s.hi = hi;
  s.step = step;
  s.decimals = DecimalsFor(step);
  const double eps = step * 1e-6;
  const double first = std::ceil((lo - eps) / step);
  for (double k = first;; k += 1) {
    double v = k * step;
    if (v > hi + eps) break;
    // A tick that is zero up to rounding is stored as exactly 0, so its label is not "-0.0".
    if (std::fabs(v) < eps) v = 0;
    s.ticks.push_back(v);
    // The loop stops after 101 ticks, whatever the range.
    if (s.ticks.size() > 100) break;
  }
  return s;
}

}  // namespace

std::string AxisScale::Label(double v) const { return FormatFixed(v, decimals); }

AxisScale FixedScale(double lo, double hi, int target) {
  // An empty, inverted or NaN range becomes [lo, lo + 1], so NiceStep gets a positive range.
  if (!(hi > lo)) hi = lo + 1;
  return MakeScale(lo, hi, NiceStep(hi - lo, target));
}

AxisScale DataScale(double lo, double hi, int target) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    lo = 0;
    hi = 1;
  }
  // A zero or negligible range, such as the single value 0.7, is widened to [0.2, 1.2] before a
  // step is chosen.
  if (hi - lo <= std::fabs(hi) * 1e-12) {
    lo -= 0.5;
    hi += 0.5;
  }
  const double step = NiceStep(hi - lo, target);
  const double eps = step * 1e-6;
  // Both ends are rounded outwards to multiples of the step; eps keeps an end already on a
  // multiple where it is. Data 0.53 to 0.91 with target 6 gives step 0.05 and a scale from 0.5 to
  // 0.95.
  return MakeScale(std::floor((lo + eps) / step) * step, std::ceil((hi - eps) / step) * step,
                   step);
}

GroupStyle StyleOf(std::size_t group) {
  // A palette of eight colours that stay distinct for common colour-vision deficiencies.
  static const char* const kColours[] = {"#1f5fa8", "#d1495b", "#2a9d5c", "#e39b1b",
                                         "#7b4fa0", "#1aa3b8", "#8c5a2b", "#d35fb7"};
  static const char* const kDashes[] = {"", "8 4", "2 3", "10 3 2 3"};
  // The colour repeats every 8 groups and the dash every 4. Because 4 divides 8, group 8 looks
  // like group 0. Group 5 gets the sixth colour with dash "8 4".
  return {kColours[group % 8], kDashes[group % 4]};
}

// Non-finite values are written as 0. After "%.2f", trailing zeros and then a bare point are
// stripped, and the point stops the loop before integer zeros: 3.10 gives "3.1", 100.00 gives
// "100", and -0.001 gives "-0.00", then "-0", then "0".
std::string SvgDoc::Num(double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

void SvgDoc::Line(double x1, double y1, double x2, double y2, std::string_view stroke,
                  double width, std::string_view cls, std::string_view dash) {
  // Class, stroke and dash are copied without escaping, so callers pass literal, markup-free
  // values.
  body_ += "<line class=\"" + std::string(cls) + "\" x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) +
           "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" stroke=\"" + std::string(stroke) +
           "\" stroke-width=\"" + Num(width) + "\"";
  if (!dash.empty()) body_ += " stroke-dasharray=\"" + std::string(dash) + "\"";
  body_ += "/>\n";
}

void SvgDoc::Rect(double x, double y, double w, double h, std::string_view fill,
                  std::string_view stroke, std::string_view cls, double fillOpacity) {
  body_ += "<rect class=\"" + std::string(cls) + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) +
           "\" width=\"" + Num(w) + "\" height=\"" + Num(h) + "\" fill=\"" + std::string(fill) +
           "\"";
  // The default opacity 1 is left out, and an empty stroke omits the attribute.
  if (fillOpacity < 1) body_ += " fill-opacity=\"" + Num(fillOpacity) + "\"";
  if (!stroke.empty()) body_ += " stroke=\"" + std::string(stroke) + "\"";
  body_ += "/>\n";
}

void SvgDoc::Text(double x, double y, std::string_view text, double size,
                  std::string_view anchor, std::string_view cls, bool bold, double rotate,
                  bool italic) {
  body_ += "<text class=\"" + std::string(cls) + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) +
           "\" font-size=\"" + Num(size) + "\"";
  if (anchor != "start") body_ += " text-anchor=\"" + std::string(anchor) + "\"";
  if (bold) body_ += " font-weight=\"bold\"";
  if (italic) body_ += " font-style=\"italic\"";
  if (rotate != 0) {
    // The rotation is about the text's own anchor point, so a -90 degree label turns in place.
    body_ += " transform=\"rotate(" + Num(rotate) + " " + Num(x) + " " + Num(y) + ")\"";
  }
  body_ += ">" + XmlEscape(text) + "</text>\n";
}

// attrs is inserted raw. Each Open needs a matching Close, or the group is still open when Finish
// wraps the body.
void SvgDoc::Open(std::string_view cls, std::string_view attrs) {
  body_ += "<g class=\"" + std::string(cls) + "\"";
  if (!attrs.empty()) body_ += " " + std::string(attrs);
  body_ += ">\n";
}

void SvgDoc::Close() { body_ += "</g>\n"; }

std::string SvgDoc::ClipRect(double x, double y, double w, double h) {
  // The counter is incremented first, so the first clip is "<prefix>-clip1". Ids are unique within
  // one document, and the prefix keeps documents on one page apart.
  const std::string id = idPrefix_ + "-clip" + std::to_string(++clips_);
  defs_ += "<clipPath id=\"" + id + "\"><rect x=\"" + Num(x) + "\" y=\"" + Num(y) +
           "\" width=\"" + Num(w) + "\" height=\"" + Num(h) + "\"/></clipPath>\n";
  return "url(#" + id + ")";
}

std::string SvgDoc::Finish(double width, double height, std::string_view title) const {
  // Sizes are rounded up to whole pixels and reused as the viewBox, so one user unit is one pixel
  // and no edge is cut off.
  const std::string w = Num(std::ceil(width)), h = Num(std::ceil(height));
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" +
                    h + "\" viewBox=\"0 0 " + w + " " + h +
                    "\" role=\"img\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\" "
                    "fill=\"#1a1a1a\">\n";
  out += "<title>" + XmlEscape(title) + "</title>\n";
  // Clip paths collected by ClipRect come before the body that refers to them. Without any, no
  // defs element is written.
  if (!defs_.empty()) out += "<defs>\n" + defs_ + "</defs>\n";
  // The white background precedes the body, so it lies beneath every drawn element.
  out += "<rect class=\"background\" x=\"0\" y=\"0\" width=\"" + w + "\" height=\"" + h +
         "\" fill=\"#ffffff\"/>\n";
  out += body_;
  out += "</svg>";
  return out;
}

std::string PathData(const std::vector<std::pair<double, double>>& points) {
  std::string d;
  // A non-finite coordinate lifts the pen, so the next valid point starts a new sub-path with M.
  // Points (0,0), (1,NaN), (2,2), (3,3) give "M0 0 M2 2 L3 3"; no valid points give "".
  bool pen = false;
  for (const auto& [x, y] : points) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      pen = false;
      continue;
    }
    if (!d.empty()) d += ' ';
    d += pen ? "L" : "M";
    d += SvgDoc::Num(x) + " " + SvgDoc::Num(y);
    pen = true;
  }
  return d;
}

}  // namespace kav::runtime
