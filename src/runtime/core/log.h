// The host log: every message the step or the host writes, kept in order for the listing,
// the log file, stderr (warnings and errors) and the JSON document.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::runtime {

enum class Severity { Note, Warning, Error };

struct LogEntry {
  int catalog = 0;      // 0 for free text (e.g. %PUT)
  int number = 0;
  Severity severity = Severity::Note;
  std::string text;     // the message with its arguments substituted, without the prefix
  int step = 0;         // 1-based number of the step that wrote it; 0 outside any step
};

// Echoed names and values can be anything a script or a file holds: a run of more than 120
// bytes without a blank keeps its first 100 and says how long it was, and a whole message
// keeps its first 2000 bytes. UTF-8 sequences are never split.
std::string CutForLog(std::string_view text);

// Formats an entry as it appears in the log: "WARNING: (1054-105) The time ...".
std::string FormatLogLine(const LogEntry& e);

class Log {
 public:
  void Add(LogEntry e);
  const std::vector<LogEntry>& Entries() const { return entries_; }
  // Called for every new entry (the CLI echoes warnings and errors to stderr as they come).
  void SetListener(std::function<void(const LogEntry&)> f) { listener_ = std::move(f); }
  void SetStep(int step) { step_ = step; }
  int Step() const { return step_; }
  // Error entries so far: a step that logs an error has failed, whatever it returns.
  std::int64_t ErrorCount() const { return errors_; }

 private:
  std::vector<LogEntry> entries_;
  std::function<void(const LogEntry&)> listener_;
  int step_ = 0;
  std::int64_t errors_ = 0;
};

}  // namespace kav::runtime
