// Display texts of report values shared by the listing and HTML renderers: estimates to four
// decimals, integers plain, p-values as "<.0001", missing as ".", and the formats a column
// may carry (BESTw., w.d, PVALUEw.d, or a user format through a hook).
#pragma once

#include "runtime/data/formats.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/report/report_store.h"

namespace kav::runtime {

struct RenderOptions {
  int lineSize = 100;          // listing line width (the LINESIZE option)
  bool showGraphData = false;  // also print tables routed as graph data only
  // Formats a number with a format the renderers do not know themselves (user value formats,
  // DATETIME, ...). Returns nullopt to fall back to the default display.
  std::function<std::optional<std::string>(const ColumnFormat&, double)> formatNumber;
};

// "%.*f", without a minus sign on a value that rounds to zero.
std::string FormatFixed(double v, int decimals);
// A p-value: below 10^-decimals as "<.0001" (for 4 decimals), else fixed; missing as ".".
std::string FormatPValue(double v, int decimals = 4);
// The most precise text of at most `width` characters (integers plain, else %g-style with an
// upper-case exponent); asterisks when nothing fits.


// Columns of p-values: a name starting with "Prob" or "Pr" followed by an upper-case letter,
// '>', '<' or '_' ("ProbChiSq", "PrChiSq", "Pr>ChiSq"), or a PVALUE format.
bool IsPValueColumn(const ReportColumn& c);

// The display text of every row of column `col`. Without a format, a double column whose values
// are all whole numbers (some above 1 in magnitude, none beyond 10^12) shows them as integers
// (counts); otherwise four decimals, with tiny non-zero values in BEST form.
std::vector<std::string> FormatColumn(const ReportTable& t, std::size_t col,
                                      const RenderOptions& opts);

// Word wrap at blanks into lines of at most `width` characters (longer words are cut).
std::vector<std::string> WrapText(std::string_view text, int width);

// Replaces bytes that are not valid UTF-8 with U+FFFD, so HTML and JSON stay well formed.
std::string ValidUtf8(std::string_view s);

// The tables a renderer prints: all, or all but graph data.
bool ShowTable(const ReportTable& t, const RenderOptions& opts);

}  // namespace kav::runtime
