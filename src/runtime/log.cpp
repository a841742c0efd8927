// The host log: ordered entries, their printed form, and the listener the CLI uses.
#include "runtime/log.h"

namespace kav::runtime {

std::string FormatLogLine(const LogEntry& e) {
  std::string line;
  switch (e.severity) {
    case Severity::Note: line = e.catalog != 0 ? "NOTE: " : ""; break;
    case Severity::Warning: line = "WARNING: "; break;
    case Severity::Error: line = "ERROR: "; break;
  }
  if (e.catalog != 0) {
    line += "(" + std::to_string(e.catalog) + "-" + std::to_string(e.number) + ") ";
  }
  line += e.text;
  return line;
}

void Log::Add(LogEntry e) {
  if (e.step == 0) e.step = step_;
  entries_.push_back(std::move(e));
  if (listener_) listener_(entries_.back());
}

}  // namespace kav::runtime
