// Variable names of data sets: the VALIDVARNAME rules (V7 makes a name valid, ANY keeps it),
// unique names, name literals, and the case-insensitive comparison every name lookup uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kav::runtime {

enum class ValidVarName { V7, Any };

inline constexpr std::size_t kMaxNameLength = 32;

// True when `name` is a valid V7 name: 1..32 characters, letters, digits and '_', not starting
// with a digit.
bool IsValidV7Name(std::string_view name);

// The V7 form of a raw column name: every character other than a letter, digit or '_' becomes
// '_', a leading digit gets a '_' prefix, the result is cut to 32 characters, case is kept.
// An empty (or all-blank) name becomes "VAR<column>" with the 1-based column number.
std::string MakeV7Name(std::string_view raw, int column);

// The ANY form: the name as written, surrounding blanks removed, cut to 32 bytes; empty names
// become "VAR<column>".
std::string MakeAnyName(std::string_view raw, int column);

// Makes names unique without regard to case, in place: a later duplicate of "age" becomes
// "age_2" (then "age_3", ...), cut so the result stays within 32 characters.
void MakeNamesUnique(std::vector<std::string>& names);

// How a name is written in a script: the name itself when it is a valid V7 name, otherwise a
// name literal 'ph.ecog'n (quotes inside doubled).
std::string NameLiteral(std::string_view name);

// Case-insensitive (ASCII) equality; trailing blanks never make two names differ.
bool NamesEqual(std::string_view a, std::string_view b);

// Upper-case copy (ASCII).
std::string UpperName(std::string_view name);

}  // namespace kav::runtime
