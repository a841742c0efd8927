// The host runtime's state for one script run: log, pools, macro variables, options and
// titles, and the operation table the procedure reaches them through.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "host/host.h"
#include "runtime/core/log.h"
#include "runtime/core/pools.h"

namespace kav::runtime {

struct Options {
  bool threads = true;
  int cpuCount = 2;
  int validVarName = 0;  // 0 V7, 1 ANY
  int lineSize = 100;
  int memSizeMb = 32;     // MEMSIZE=: megabytes the utility files may hold in memory
  // MEMLIMIT=: megabytes a step may hold for in-memory data (numeric columns of CSV data
  // sets, the survival view of a BY group); 0 until set, when HostRuntime::MemLimitMb()
  // gives the default.
  int memLimitMb = 0;
};

// Macro variables; names are case-insensitive.
class MacroTable {
 public:
  void Set(std::string_view name, std::string_view value);
  std::optional<std::string> Get(std::string_view name) const;
  const std::map<std::string, std::string>& All() const { return vars_; }

 private:
  std::map<std::string, std::string> vars_;  // upper-case name -> value
};

class HostRuntime {
 public:
  HostRuntime();
  ~HostRuntime();
  HostRuntime(const HostRuntime&) = delete;
  HostRuntime& operator=(const HostRuntime&) = delete;

  // The runtime whose operations the table reaches; set while a script runs.
  static HostRuntime* Current();
  void MakeCurrent();

  Log& log() { return log_; }
  PoolSet& pools() { return pools_; }
  MacroTable& macros() { return macros_; }
  Options& options() { return options_; }
  std::array<std::string, 10>& titles() { return titles_; }
  // OPTIONS MEMLIMIT= in megabytes: the value set, else half the memory available to the
  // process (DefaultMemLimitMb, computed once per runtime).
  int MemLimitMb();

  // The operation table; the data, report and output entries are filled by their services.
  host::HostOps& ops() { return ops_; }
  // The control block handed to mcn_main; its process block carries the step's statements.
  host::ControlBlock& controlBlock() { return cb_; }
  host::ProcessBlock& processBlock() { return pb_; }

  // The flag a host program sets to stop the run (null: never); the procedure polls it through
  // HostOps::interruptRequested, the session between statements and steps.
  void SetInterruptFlag(const std::atomic<bool>* flag) { interrupt_ = flag; }
  bool Interrupted() const { return interrupt_ != nullptr && interrupt_->load(); }

  // Logs a catalog message through the same path the procedure uses.
  void Message(int catalog, int number, std::initializer_list<host::MsgArg> args = {});

 private:
  Log log_;
  PoolSet pools_;
  MacroTable macros_;
  Options options_;
  std::array<std::string, 10> titles_;
  int defaultMemLimitMb_ = 0;  // 0 until first asked
  const std::atomic<bool>* interrupt_ = nullptr;
  host::HostOps ops_{};
  host::ControlBlock cb_{};
  host::ProcessBlock pb_{};
};

}  // namespace kav::runtime
