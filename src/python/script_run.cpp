// A script run for a host program: session, procedures, report wiring, members in memory.
#include "python/script_run.h"

#include <mutex>

#include "procs/survroc.h"
#include "runtime/data/data_error.h"
#include "runtime/report_run.h"
#include "runtime/session.h"

namespace kav::python {

namespace {

std::mutex& RunLock() {
  static std::mutex m;
  return m;
}

}  // namespace

ScriptResult RunScript(const ScriptRequest& request) {
  std::lock_guard<std::mutex> lock(RunLock());
  ScriptResult result;
  runtime::Session session(request.sampleDir);
  procs::RegisterProcedures(session);
  for (const auto& [name, handler] : request.procedures) session.RegisterProc(name, handler);
  runtime::ReportRun reports(session);
  session.runtime().SetInterruptFlag(request.interrupt);
  if (request.threads >= 0) session.runtime().options().threads = request.threads != 0;
  if (request.cpuCount > 0) session.runtime().options().cpuCount = request.cpuCount;
  for (const auto& [name, data] : request.members) session.libraries().AddMemoryMember(name, data);
  result.status = session.Run(request.script);
  result.interrupted = session.runtime().Interrupted();
  result.log = session.log().Entries();
  result.reports = reports.Store();
  result.listing = reports.Listing();
  result.html = reports.Html();
  result.json = reports.Json();
  // Output data sets are read back from their files (WORK goes with the session), the last
  // version of each; a member in memory that a step replaced is read from its file.
  std::vector<runtime::MemberRef> seen;
  const auto& written = session.libraries().Written();
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    bool again = false;
    for (const auto& s : seen) again = again || s.path == it->path;
    if (again) continue;
    seen.push_back(*it);
  }
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    try {
      result.outputs.push_back({it->displayName, session.libraries().Read(*it, runtime::ValidVarName::Any)});
    } catch (const runtime::DataError& e) {
      session.Error(e.what());
      result.log = session.log().Entries();
      result.status = std::max(result.status, runtime::kExitStepFailed);
    }
  }
  return result;
}

}  // namespace kav::python
