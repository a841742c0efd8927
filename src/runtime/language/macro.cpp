// Macro reference substitution over one statement's source text.
#include "runtime/language/macro.h"

namespace kav::runtime {

// Walks the statement once and tracks the current quote, so comments are removed and references
// expanded only where allowed. Each appended byte records where it came from; every byte of a
// substituted value gets the position of its '&'.
ExpandedText ExpandMacros(std::string_view text, std::size_t begin, std::size_t end,
                          const LineIndex& lines, const MacroLookup& lookup, MacroMode mode,
                          std::vector<ParseWarning>& warnings) {
  ExpandedText out;
  out.text.reserve(end - begin);
  out.origin.reserve(end - begin);
  char quote = 0;  // quote character of the string we are in
  // A running total over all references of this statement, so many small values together also
  // reach kMaxMacroExpansion.
  std::size_t added = 0;  // characters the references have brought in so far
  std::size_t i = begin;
  while (i < end) {
    char c = text[i];
    SourcePos here = lines.At(i);
    // A comment outside quotes becomes one blank, so the tokens on its two sides stay apart. A
    // comment with no close inside the statement swallows the rest of it.
    if (quote == 0 && c == '/' && i + 1 < end && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      i = (close == std::string_view::npos || close + 2 > end) ? end : close + 2;
      out.Append(' ', here);
      continue;
    }
    if (c == '\'' || c == '"') {
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        // Both quotes are copied so the quote state stays correct; Tokenize collapses the pair
        // later.
        if (i + 1 < end && text[i + 1] == quote) {  // doubled quote stays inside the string
          out.Append(c, here);
          out.Append(c, lines.At(i + 1));
          i += 2;
          continue;
        }
        quote = 0;
      }
      out.Append(c, here);
      ++i;
      continue;
    }
    // Expands outside quotes and inside double quotes, never inside single quotes. An '&' not
    // followed by a name start, as in "a & b", stays literal text.
    if (c == '&' && quote != '\'' && i + 1 < end && IsNameStart(text[i + 1]) &&
        text[i + 1] != kMacroPlaceholder) {
      std::size_t j = i + 1;
      while (j < end && IsNameChar(text[j]) && text[j] != kMacroPlaceholder) ++j;
      std::string name(text.substr(i + 1, j - i - 1));
      // In "&x.y" the dot is dropped, so the value of X is followed directly by y.
      if (j < end && text[j] == '.') ++j;  // the dot ends the reference and is dropped
      std::optional<std::string> value;
      if (lookup) value = lookup(ToUpper(name));
      if (value) {
        added += value->size();
        if (added > kMaxMacroExpansion) {
          throw SyntaxError(here, "&" + name,
                            "the macro references of this statement expand to more than " +
                                std::to_string(kMaxMacroExpansion) + " characters");
        }
        for (char v : *value) out.Append(v, here);
      } else if (mode == MacroMode::Check) {
        if (quote == 0) {
          out.Append(kMacroPlaceholder, here);
        } else {
          for (std::size_t k = i; k < j; ++k) out.Append(text[k], lines.At(k));
        }
      } else {
        warnings.push_back(
            {here, "Apparent symbolic reference " + ToUpper(name) + " not resolved."});
        for (std::size_t k = i; k < j; ++k) out.Append(text[k], lines.At(k));
      }
      i = j;
      continue;
    }
    // A 0x01 byte written in the source outside quotes would be mistaken for a check-time
    // placeholder, so it is refused.
    if (c == kMacroPlaceholder && quote == 0)  // reserved for check-time placeholders
      throw SyntaxError(here, "0x01", "unexpected control byte outside a quoted string");
    out.Append(c, here);
    ++i;
  }
  return out;
}

}  // namespace kav::runtime
