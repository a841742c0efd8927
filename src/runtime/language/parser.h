// Statement parser: reads a script one top-level unit at a time (a global statement or a whole
// PROC step), resolving macro references against the macro table as it is when the unit is
// read, and a syntax check of a whole script before anything runs.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/language/lexer.h"
#include "runtime/language/macro.h"
#include "runtime/language/script_ast.h"

namespace kav::runtime {

// The procedures the parser knows, with the statements each accepts (upper case).
const std::map<std::string, std::vector<std::string>>& ProcedureStatements();

// Incremental reader over a whole script. Next() returns the next unit and executes nothing:
// the caller executes it (%LET sets the variable, a step runs, ...) before asking for the next
// one, so a later reference sees the values that earlier units produced.
//
// Within a step, %LET statements take effect for the rest of the step's text at once (they
// are also returned in ProcStep::globals for the caller to execute).
//
// Next() throws SyntaxError for a unit that does not parse; the reader then stands after that
// unit (after the whole step, for an error inside a step) and may be asked for the next one.
class ScriptReader {
 public:
  ScriptReader(std::string text, MacroLookup lookup, MacroMode mode = MacroMode::Run);
  ScriptReader(const ScriptReader&) = delete;
  ScriptReader& operator=(const ScriptReader&) = delete;

  std::optional<ScriptUnit> Next();
  // Unresolved-reference warnings of the units read so far (cleared by the call).
  std::vector<ParseWarning> TakeWarnings();

 private:
  struct Stmt;
  bool AtEof();
  std::optional<SourcePos> PeekStepEnd();  // position of the PROC that starts the next statement
  Stmt ReadStatement();
  // A %LET or %PUT met inside a step: its value takes effect for the rest of the reading, and
  // it is kept in the step's globals for the caller to execute. False for any other statement.
  bool TakeGlobal(const Stmt& s, std::vector<GlobalStatement>& globals);
  ProcStep ParseStep(const std::vector<Token>& procTokens);
  DataStep ParseDataStep(const std::vector<Token>& dataTokens);
  void SkipRestOfStep();
  std::optional<std::string> Resolve(const std::string& upperName) const;

  std::string text_;
  LineIndex lines_;
  std::size_t offset_ = 0;
  MacroLookup lookup_;
  MacroLookup resolver_;
  MacroMode mode_;
  std::map<std::string, std::string> overlay_;  // %LET values not yet executed by the caller
  std::vector<ParseWarning> warnings_;
  std::vector<std::vector<Token>> pending_;  // statements split off by a ';' a macro produced
};

// Parses the whole script without executing anything. %LET values seen so far are used;
// references that cannot be resolved yet (no %LET before them and unknown to `lookup`) stand
// for a neutral placeholder accepted wherever a name or value may appear, without warnings.
// Returns every syntax error found (parsing resumes after each failed unit).
std::vector<SyntaxError> CheckScript(std::string_view text, MacroLookup lookup = {});

// The effect list of a text outside a script ("age sex*ph_ecog", "b(a)"), by the grammar of
// MODEL and ROC statements, for effects described in code or read from a store. Positions are
// within the text (line 1, column = byte + 1); no macro substitution. Throws SyntaxError when the
// text is not an effect list; an empty text is an empty list.
std::vector<EffectTerm> ParseEffectList(std::string_view text);

}  // namespace kav::runtime
