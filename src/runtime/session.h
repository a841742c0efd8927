// A script run: reads the script unit by unit, executes global statements (LIBNAME, OPTIONS,
// TITLE, %LET, %PUT), runs DATA steps, defines user formats (PROC FORMAT) and hands every
// other PROC step to the procedure registered for its name. A step that fails ends only itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "host/report.h"
#include "runtime/data/by_groups.h"
#include "runtime/data/formats.h"
#include "runtime/core/host_runtime.h"
#include "runtime/data/library.h"
#include "runtime/language/script_ast.h"

namespace kav::runtime {

// An error in a step's statements that the step driver finds (an unknown option, a variable
// that does not exist, an impossible value): logged with its position, the step does not run.
class StepError : public std::runtime_error {
 public:
  StepError(SourcePos p, const std::string& message) : std::runtime_error(message), pos(p) {}
  SourcePos pos;
};

class Session;

// The file of the item store `name` ("lib.name" or "name"): dir/name.kst of the library, spelled
// as MemberFile says. False with a message for an unassigned library, an invalid name, or
// writing a read-only library; throws AmbiguousMemberError when several files match the name.
bool ResolveStorePath(Libraries& libs, std::string_view name, bool write, std::string* path,
                      std::string* error);
// Runs one step; returns the step's highest return code (0 fine, 4 warnings, 8 and above
// failed). Throws StepError, DataError or host::HostExit to end the step.
using ProcHandler = std::function<int(Session&, const ProcStep&)>;
// Checks a step's options and statements before the script runs, without data: throws
// StepError for an unknown option or an impossible value. Steps whose options hold an
// unresolved macro reference are not checked here (they are when they run).
using ProcChecker = std::function<void(Session&, const ProcStep&)>;

// Exit statuses of a script run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStepFailed = 1;
inline constexpr int kExitUsage = 2;

// Return codes at or above this level mean the step failed.
inline constexpr int kErrorLevel = 8;

class Session {
 public:
  // sampleDir: the directory of the read-only KAVHELP library ("" for none).
  explicit Session(const std::string& sampleDir);
  ~Session();

  void RegisterProc(const std::string& upperName, ProcHandler handler, ProcChecker check = {});

  // Runs a whole script; returns kExitOk, kExitStepFailed or kExitUsage (syntax errors and
  // errors the procedures' checkers find). The whole script is checked before anything runs.
  // A UTF-8 byte-order mark at the start of the text is skipped. Out of memory in a step ends
  // that step (message 505-72); out of memory outside the steps ends the run (2-30) with
  // kExitStepFailed.
  int Run(const std::string& text);
  // Logs 2-30, out of memory while `doing` ("writing the reports"); without allocating when
  // even the message does not fit.
  void OutOfMemory(const std::string& doing);

  HostRuntime& runtime() { return rt_; }
  Libraries& libraries() { return libs_; }
  FormatCatalog& formats() { return formats_; }
  Log& log() { return rt_.log(); }
  int StepNumber() const { return step_; }

  // Logs an error/warning/note line of the host (catalog 2).
  void Error(const std::string& text);
  void Warning(const std::string& text);
  void Note(const std::string& text);

  // Called before and after each step (the report service keeps titles and BY state).
  std::function<void(const ProcStep&)> onStepStart;
  std::function<void(const ProcStep&, int rc)> onStepEnd;
  // Called by step drivers before each BY group (null groups: a step without BY groups).
  std::function<void(const ByGroups*, const DataView*)> onByGroup;
  // The report handle step drivers put into the procedure's report context (null: no reports).
  host::ReportObject* reportHandle = nullptr;

 private:
  int RunScript(const std::string& text);
  void Execute(const GlobalStatement& g);
  void RunStep(const ProcStep& step);
  void RunDataStep(const DataStep& step);
  // The frame of every step: its global statements, the log's step number, errors caught and
  // logged, outputs of a failed step discarded, the closing note.
  void RunUnit(const std::vector<GlobalStatement>& globals, const ProcStep* proc, const DataStep* data,
               const std::function<int()>& body);
  void DefineFormats(const ProcStep& step);

  HostRuntime rt_;
  Libraries libs_;
  FormatCatalog formats_;
  std::map<std::string, ProcHandler> procs_;
  std::map<std::string, ProcChecker> checks_;
  int step_ = 0;
  bool failed_ = false;
};

}  // namespace kav::runtime
