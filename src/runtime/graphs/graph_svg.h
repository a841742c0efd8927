// Drawing primitives of the graph templates: an SVG document builder with XML-escaped texts,
// "nice" axis ticks, the colour and line-style palette of curve groups, and a rough text-width
// estimate used for layout (no font metrics are available when the SVG is written).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kav::runtime {

// Text escaped for XML content and attribute values: & < > " ' as entities, bytes that are not
// valid UTF-8 as U+FFFD, and control characters XML 1.0 forbids dropped (tab and newline kept).
std::string XmlEscape(std::string_view s);

// Leading/trailing blanks removed and inner runs of blanks collapsed to one ("  A -   B " is
// "A - B"): source names arrive padded to a field width.
std::string CollapseBlanks(std::string_view s);

// Estimated width in pixels of `text` in a sans-serif font of `size` pixels.
double TextWidth(std::string_view text, double size);

// An axis scale: the value range shown and the tick values within it, labelled with `decimals`
// fractional digits.
struct AxisScale {
  double lo = 0;
  double hi = 1;
  double step = 0.2;
  int decimals = 1;
  std::vector<double> ticks;
  std::string Label(double v) const;
};

// A "nice" tick step (1, 2 or 5 times a power of ten) giving about `target` intervals over
// `range` (> 0).
double NiceStep(double range, int target);
// Ticks for a fixed range [lo, hi]: the multiples of a nice step inside it (ends included when
// they fall on a multiple).
AxisScale FixedScale(double lo, double hi, int target = 5);
// A scale covering the data range [lo, hi], widened outwards to multiples of a nice step; a
// single value gets a unit-wide range around it.
AxisScale DataScale(double lo, double hi, int target = 6);

// The style of curve group i (0-based): one of 8 colours, combined with one of 4 dash patterns
// so that neighbouring groups also differ in print.
struct GroupStyle {
  std::string colour;
  std::string dash;  // stroke-dasharray value, empty for a solid line
};
GroupStyle StyleOf(std::size_t group);

// An SVG document under construction. Coordinates are pixels, y downwards; numbers are written
// with at most two decimals.
class SvgDoc {
 public:
  // idPrefix makes element ids (clip paths) unique when several graphs share an HTML page.
  explicit SvgDoc(std::string idPrefix) : idPrefix_(std::move(idPrefix)) {}

  static std::string Num(double v);

  void Line(double x1, double y1, double x2, double y2, std::string_view stroke, double width,
            std::string_view cls, std::string_view dash = {});
  void Rect(double x, double y, double w, double h, std::string_view fill,
            std::string_view stroke, std::string_view cls, double fillOpacity = 1);
  // anchor: "start", "middle" or "end"; rotate: degrees about (x, y).
  void Text(double x, double y, std::string_view text, double size, std::string_view anchor,
            std::string_view cls, bool bold = false, double rotate = 0, bool italic = false);
  // Opens a group with a class and extra raw attributes (already escaped); Close ends it.
  void Open(std::string_view cls, std::string_view attrs = {});
  void Close();
  // A clip rectangle; returns the value for a clip-path attribute ("url(#id)").
  std::string ClipRect(double x, double y, double w, double h);
  void Raw(std::string_view markup) { body_ += markup; }

  // The complete <svg> element of the given size, with `title` as its accessible name.
  std::string Finish(double width, double height, std::string_view title) const;

 private:
  std::string idPrefix_;
  std::string defs_;
  std::string body_;
  int clips_ = 0;
};

// Path data "M x y L x y ..." of the points, starting a new sub-path after each break (a point
// pair with a NaN coordinate).
std::string PathData(const std::vector<std::pair<double, double>>& points);

}  // namespace kav::runtime
