// Display texts of report values: fixed decimals, p-values, BEST, column-level choices, text
// wrapping and UTF-8 repair.
#include "runtime/report/render_format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace kav::runtime {

// Prints v with a fixed number of decimals, clamped to 0..30. The 400-byte buffer holds even the
// largest double in %f form, with its 309 integer digits, plus 30 decimals.
std::string FormatFixed(double v, int decimals) {
  decimals = std::clamp(decimals, 0, 30);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  std::string s = buf;
  // A negative value that rounds to zero would print as "-0.00" (for example -0.001 with 2
  // decimals); dropping the sign gives "0.00".
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  return s;
}

// Values below 10^-decimals print as a bound rather than as zero: with 4 decimals, 0.00003 gives
// "<." plus three zeros plus "1", that is "<.0001".
std::string FormatPValue(double v, int decimals) {
  if (std::isnan(v)) return ".";
  decimals = std::clamp(decimals, 1, 15);
  if (v < std::pow(10.0, -decimals)) return "<." + std::string(static_cast<std::size_t>(decimals - 1), '0') + "1";
  return FormatFixed(v, decimals);
}

namespace {

// ASCII prefix test that ignores case; the casts keep bytes above 127 from reaching toupper as
// negative values.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) !=
        std::toupper(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace


// Decides by format or by name: a PVALUE format, a name that starts with Prob in any case, or Pr
// followed by an upper-case letter, '<', '>' or '_'. So ProbChiSq and Pr>F qualify, and Price does
// not.
bool IsPValueColumn(const ReportColumn& c) {
  if (c.type == ColumnType::Character) return false;
  if (c.format.name == "PVALUE") return true;
  const std::string& n = c.name;
  if (StartsWithNoCase(n, "Prob")) return true;
  if (n.size() > 2 && (n[0] == 'P' || n[0] == 'p') && (n[1] == 'r' || n[1] == 'R')) {
    const char c2 = n[2];
    return std::isupper(static_cast<unsigned char>(c2)) || c2 == '>' || c2 == '<' || c2 == '_';
  }
  return false;
}

// Builds the display text of every row of one column. Character columns pass through unchanged;
// numeric values each take the first rule that applies, in the order below.
std::vector<std::string> FormatColumn(const ReportTable& t, std::size_t col,
                                      const RenderOptions& opts) {
  const ReportColumn& c = t.columns[col];
  const std::size_t n = t.rowCount;
  std::vector<std::string> out;
  out.reserve(n);
  if (c.type == ColumnType::Character) {
    for (std::size_t r = 0; r < n; ++r) out.push_back(t.Text(r, col));
    return out;
  }
  const std::vector<double>& v = t.data[col].numbers;
  const ColumnFormat& f = c.format;
  const bool builtinBest = f.name == "BEST" || (f.name.empty() && f.decimals < 0);
  const bool fixed = f.name.empty() && f.decimals >= 0;
  const bool pvalue = IsPValueColumn(c);
  // A named format that the renderer does not handle itself goes first to opts.formatNumber. When
  // that callback is unset or returns nothing, the value falls through to the built-in rules.
  const bool custom = !f.name.empty() && f.name != "BEST" && f.name != "PVALUE" &&
                      f.name != "F" && !pvalue;

  // Example: {0, 1, 1, 0} is all whole but never above 1, so it prints as 1.0000, like an
  // estimate. {0, 3} or {0, 0} prints as whole numbers.
  bool wholeNumbers = c.type == ColumnType::Integer;
  if (!wholeNumbers) {
    // Counts held in double columns: every value whole, and either one above 1 or all zero
    // (a count column of one BY group may hold only zeros; an estimate column is rarely so).
    bool all = true, someAboveOne = false, allZero = true;
    for (double x : v) {
      if (std::isnan(x)) continue;
      if (std::isinf(x) || x != std::floor(x) || std::fabs(x) >= 1e12) {
        all = false;
        break;
      }
      if (std::fabs(x) > 1) someAboveOne = true;
      if (x != 0) allZero = false;
    }
    wholeNumbers = all && (someAboveOne || (allZero && !v.empty()));
  }

  for (double x : v) {
    if (std::isnan(x)) {
      out.push_back(".");
      continue;
    }
    if (custom && opts.formatNumber) {
      if (std::optional<std::string> s = opts.formatNumber(f, x)) {
        out.push_back(std::move(*s));
        continue;
      }
    }
    if (pvalue) {
      // P-value columns use 4 decimals when the format gives none.
      out.push_back(FormatPValue(x, f.decimals > 0 ? f.decimals : 4));
    } else if (c.type == ColumnType::Integer) {
      out.push_back(FormatFixed(x, 0));
    } else if (fixed || (f.name == "F" && f.decimals >= 0)) {
      // A w.d format whose fixed text is wider than w falls back to FormatBest at that width. For
      // F5.2 and 1234.5, "1234.50" has 7 characters, so FormatBest(1234.5, 5) is used.
      std::string s = FormatFixed(x, f.decimals);
      out.push_back(f.width > 0 && static_cast<int>(s.size()) > f.width ? FormatBest(x, f.width)
                                                                        : std::move(s));
    } else if (!f.empty() && builtinBest && f.width > 0) {
      out.push_back(FormatBest(x, f.width));
    } else if (wholeNumbers) {
      out.push_back(FormatFixed(x, 0));
    } else if (std::fabs(x) >= 1e12 || (x != 0 && std::fabs(x) < 5e-5)) {
      out.push_back(FormatBest(x, 10));
    } else {
      out.push_back(FormatFixed(x, 4));
    }
  }
  return out;
}

// Greedy word wrap at blanks. Runs of blanks collapse, a word longer than width is cut into
// width-sized pieces, and widths count bytes. Example, width 4: "abcdefghij" gives abcd, efgh, ij.
std::vector<std::string> WrapText(std::string_view text, int width) {
  width = std::max(width, 1);
  const auto w = static_cast<std::size_t>(width);
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (i == j) break;
    std::string_view word = text.substr(i, j - i);
    i = j;
    while (!word.empty()) {
      // On a line that already has text, one byte of room is kept for the blank before the next
      // word.
      const std::size_t room = line.empty() ? w : (line.size() + 1 < w ? w - line.size() - 1 : 0);
      if (word.size() <= room) {
        if (!line.empty()) line.push_back(' ');
        line.append(word);
        word = {};
      } else if (!line.empty()) {
        lines.push_back(std::move(line));
        line.clear();
      } else {
        line.append(word.substr(0, w));
        word.remove_prefix(w);
        lines.push_back(std::move(line));
        line.clear();
      }
    }
  }
  // Empty or blank text still yields one empty line, so callers always get at least one line.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

// Copies well-formed UTF-8. Each byte that does not start a valid sequence is replaced with
// U+FFFD, and scanning resumes at the next byte, so the bytes C0 80 (an overlong zero) become two
// replacement characters.
std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07u;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are invalid too.
    if (ok) {
      ok = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
             (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Tables marked as graph data are shown only when opts.showGraphData asks for them; every other
// table is always shown.
bool ShowTable(const ReportTable& t, const RenderOptions& opts) {
  return opts.showGraphData || !t.graphData;
}

}  // namespace kav::runtime
