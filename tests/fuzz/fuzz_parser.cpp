// Fuzz harness of the statement parser: the check of a whole script, then the unit-by-unit
// reader with macro references resolved (a %LET is executed as the session would). Any
// SyntaxError is an expected outcome; a crash, a hang or a sanitizer report is a finding.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "runtime/language/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> macros;
  kav::runtime::MacroLookup lookup = [&macros](const std::string& name) -> std::optional<std::string> {
    auto it = macros.find(name);
    if (it == macros.end()) return std::nullopt;
    return it->second;
  };
  (void)kav::runtime::CheckScript(text, lookup);
  kav::runtime::ScriptReader reader(text, lookup);
  for (int units = 0; units < 10000; ++units) {
    try {
      auto unit = reader.Next();
      if (!unit) break;
      if (const auto* let = std::get_if<kav::runtime::LetStatement>(&*unit)) {
        std::string name = let->name;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        macros[name] = let->value;
      }
    } catch (const kav::runtime::SyntaxError&) {
      // the reader stands after the failed unit and goes on
    }
  }
  return 0;
}
