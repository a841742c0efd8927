// A script run for a host program (the Python module): the same session, procedures and
// report wiring as the kav executable, with data sets handed over in memory, and everything
// the run produced (tables, graphs, log, output data sets, the rendered reports) returned as
// values instead of written to files and terminals.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/data/dataset.h"
#include "runtime/core/log.h"
#include "runtime/data/memory_dataset.h"
#include "runtime/report/report_store.h"
#include "runtime/session.h"

namespace kav::python {

struct ScriptRequest {
  std::string script;
  // Library members read from memory: ("lung" or "lib.name", the data).
  std::vector<std::pair<std::string, std::shared_ptr<const runtime::MemoryDataSet>>> members;
  std::string sampleDir;  // the KAVHELP library ("" for none)
  // OPTIONS THREADS/NOTHREADS and CPUCOUNT= in force when the script starts (-1: as default).
  int threads = -1;
  int cpuCount = -1;
  // Set from another thread to stop the run: the step under way ends with an error at its next
  // check and no later step runs.
  const std::atomic<bool>* interrupt = nullptr;
  // Procedures of this run beside the product's (upper-case name, handler): the host program's
  // own steps, which no script of the kav executable can name.
  std::vector<std::pair<std::string, runtime::ProcHandler>> procedures;
};

struct OutputData {
  std::string name;                            // "WORK.AUC"
  std::shared_ptr<runtime::DataTable> table;   // read back from the committed file
};

struct ScriptResult {
  int status = 0;                     // as the kav executable's exit status: 0, 1 or 2
  bool interrupted = false;
  std::vector<runtime::LogEntry> log;
  runtime::ReportStore reports;
  std::string listing, html, json;
  std::vector<OutputData> outputs;    // the last version of each output data set, in order
};

// Runs `request`. Runs are serialized (the host's state is per process). Throws
// runtime::DataError when a member cannot be registered (a name that does not resolve).
ScriptResult RunScript(const ScriptRequest& request);

}  // namespace kav::python
