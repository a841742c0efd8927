// Macro variable references in statement text: `&name` and `&name.` are replaced by the value
// the caller's macro table holds at the moment the statement is read, outside quotes and inside
// double-quoted strings (never inside single quotes).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/language/lexer.h"

namespace kav::runtime {

// The caller's macro table. Receives the variable name in upper case; returns its value, or
// nothing when the variable does not exist.
using MacroLookup = std::function<std::optional<std::string>(const std::string& upperName)>;

struct ParseWarning {
  SourcePos pos;
  std::string text;  // "Apparent symbolic reference X not resolved."
};

enum class MacroMode {
  Run,    // unresolved references stay as text and give a warning
  Check,  // unresolved references become kMacroPlaceholder (outside strings) silently
};

// The bounds of macro text, so that a value that doubles itself (`%let a=&a&a;` repeated) ends
// in a syntax error at its line rather than in exhausted memory. A %LET value holds at most
// kMaxMacroValueLength characters; the references of one statement add at most
// kMaxMacroExpansion characters to it (each expanded character also keeps its source position,
// about 9 bytes in all).
inline constexpr std::size_t kMaxMacroValueLength = 65534;
inline constexpr std::size_t kMaxMacroExpansion = std::size_t{1} << 22;

// Expands text[begin, end) of the script: removes /* */ comments (each becomes one blank) and
// substitutes macro references. Values are not rescanned for further references (a %LET value
// is resolved when it is assigned). Appends unresolved-reference warnings to `warnings`.
// Throws SyntaxError for a kMacroPlaceholder byte in the source outside quotes, and for
// references that add more than kMaxMacroExpansion characters.
ExpandedText ExpandMacros(std::string_view text, std::size_t begin, std::size_t end,
                          const LineIndex& lines, const MacroLookup& lookup, MacroMode mode,
                          std::vector<ParseWarning>& warnings);

}  // namespace kav::runtime
