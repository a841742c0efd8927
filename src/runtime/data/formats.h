// Formats: the built-in BESTw., w.d, $w. and DATETIMEw., and user value formats defined by
// PROC FORMAT VALUE statements, kept in a FormatCatalog. Formatting turns a number or a text
// into its display text (never padded: callers align).
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::runtime {

// A format reference as attached to a variable: name without width ("BEST", "" for w.d,
// "$", "DATETIME", "SEXFMT", "$GRP"), width and decimals (0 = the format's default).
struct FormatSpec {
  std::string name;
  int width = 0;
  int decimals = 0;
  bool empty() const { return name.empty() && width == 0 && decimals == 0; }
  bool IsCharacter() const { return !name.empty() && name[0] == '$'; }
  // "BEST12.", "8.2", "$10.", "SEXFMT."
  std::string ToString() const;
};

// Parses a format as written in a FORMAT statement: "best12.", "8.2", "$10.", "$.", "datetime.",
// "sexfmt.", "f8.2". The trailing period is required. Names are kept upper case.
FormatSpec ParseFormatSpec(std::string_view text);

// One range of a user value format. Numeric formats use low/high (LOW and HIGH are -inf and
// +inf; a missing value is matched only by a range whose low and high are both NaN, written
// `. = 'label'`); character formats use lowText/highText compared bytewise with trailing blanks
// ignored (a single value has lowText == highText). The exclusion flags give the '<' forms
// (`low-<5`, `1<-high`). `isOther` marks the OTHER range, which catches everything else,
// missing values included.
struct ValueRange {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
  std::string lowText;
  std::string highText;
  bool lowExcl = false;
  bool highExcl = false;
  bool isOther = false;
  std::string label;
};

// A user value format as the parser hands it over. Names of character formats start with '$'.
struct ValueFormatDef {
  std::string name;
  bool isChar = false;
  std::vector<ValueRange> ranges;
};

// The user formats of a session. Lookups are case-insensitive.
class FormatCatalog {
 public:
  // Defines or replaces a format. Throws DataError for an invalid name (empty, longer than 32,
  // ending in a digit, a '$' that does not match isChar, the name of a built-in format), for a
  // range whose low lies above its high, or for more than one OTHER range.
  void Define(ValueFormatDef def);
  const ValueFormatDef* Find(std::string_view name) const;
  bool Remove(std::string_view name);
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, ValueFormatDef> formats_;  // key: upper-case name
};

// True for the built-in format names: BEST, F (and "" for w.d), $, $CHAR, DATETIME.
bool IsBuiltinFormat(std::string_view name);

// The width a format uses when none is given: BEST 12, w.d 12, DATETIME 16, $ the text length
// (0 here), a user format its longest label.
int DefaultFormatWidth(const FormatSpec& spec, const FormatCatalog* catalog);

// Formats a number. An empty spec means BEST12. A character format applied to a number formats
// it with BEST of the same width. Throws DataError for an unknown format name or an invalid
// width (BEST 1..32, w.d 1..32 with d < w, DATETIME 7..40).
std::string FormatNumber(const FormatSpec& spec, double value, const FormatCatalog* catalog);

// Formats a text. An empty spec or $ without width gives the text without trailing blanks;
// $w. cuts it to w characters. A numeric user format applied to a text gives the text.
std::string FormatText(const FormatSpec& spec, std::string_view text,
                       const FormatCatalog* catalog);

// The built-in formatters, for direct use.
std::string FormatBest(double value, int width);
std::string FormatFixed(double value, int width, int decimals);
std::string FormatDatetime(double seconds, int width, int decimals);

}  // namespace kav::runtime
