// Variable-name rules of the data layer: V7 validation and repair, uniqueness, name literals.
#include "runtime/data/var_names.h"

#include <unordered_set>

namespace kav::runtime {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Strips only spaces and tabs at both ends. Other whitespace, such as a newline, stays in the
// name, and the V7 form then turns it into '_'.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string DefaultName(int column) { return "VAR" + std::to_string(column); }

}  // namespace

bool IsValidV7Name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || IsDigit(name[0])) return false;
  for (char c : name) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

std::string MakeV7Name(std::string_view raw, int column) {
  raw = TrimBlanks(raw);
  if (raw.empty()) return DefaultName(column);
  std::string out;
  // A leading digit gets a '_' in front, so "1st" becomes "_1st". The prefix counts toward the 32
  // characters, so a 32-character raw name starting with a digit loses its last character.
  if (IsDigit(raw[0])) out.push_back('_');
  for (char c : raw) {
    // The cut is measured on the output, after each character has been kept or replaced one for
    // one, so "ph ecog" becomes "ph_ecog".
    if (out.size() == kMaxNameLength) break;
    out.push_back(IsAlpha(c) || IsDigit(c) ? c : '_');
  }
  return out;
}

std::string MakeAnyName(std::string_view raw, int column) {
  raw = TrimBlanks(raw);
  if (raw.empty()) return DefaultName(column);
  return std::string(raw.substr(0, kMaxNameLength));
}

void MakeNamesUnique(std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  // `seen` holds every original name upper-cased, so a generated name never takes a name that
  // appears anywhere in the list, even further down. With "age", "AGE" and "age_2", the second
  // becomes "AGE_3" and the third keeps "age_2".
  for (const auto& n : names) seen.insert(UpperName(n));
  std::unordered_set<std::string> used;
  for (auto& n : names) {
    std::string key = UpperName(n);
    if (used.insert(key).second) continue;
    for (int k = 2;; ++k) {
      const std::string suffix = "_" + std::to_string(k);
      // The base is cut so that base plus suffix fits in 32 characters. A 32-character name with
      // "_2" keeps its first 30 characters; with "_10" it keeps 29.
      std::string candidate = n.substr(0, kMaxNameLength - suffix.size()) + suffix;
      std::string ckey = UpperName(candidate);
      if (seen.count(ckey) == 0 && used.count(ckey) == 0) {
        n = candidate;
        used.insert(ckey);
        break;
      }
    }
  }
}

std::string NameLiteral(std::string_view name) {
  if (IsValidV7Name(name)) return std::string(name);
  std::string out = "'";
  for (char c : name) {
    out.push_back(c);
    // Each quote inside is doubled, so o'k is written 'o''k'n.
    if (c == '\'') out.push_back('\'');
  }
  out += "'n";
  return out;
}

// Only trailing spaces are ignored here, not tabs or leading blanks.
bool NamesEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

std::string UpperName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = Upper(c);
  return out;
}

}  // namespace kav::runtime
