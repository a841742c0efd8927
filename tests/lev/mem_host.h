// Test fixture: a small in-memory host for the levelization tests. Data sets are built from
// columns (or read from a CSV file), numbers are formatted BEST12.-style (right-aligned in 12
// columns), user value formats map numbers to labels, pools are simple arenas, and log
// messages are recorded for inspection. One MemHost is installed at a time.
#pragma once

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"

namespace kav::lev::test {

inline double Miss() { return std::nan(""); }

struct MemColumn {
  std::string name;
  int type = 1;                   // 1 numeric, 2 character
  std::vector<double> num;
  std::vector<std::string> text;
  std::string format;             // attached format name ("" = none)
  int fmtWidth = 0;
  std::string label;
  int length = 8;
};

class MemData {
 public:
  MemData& Num(const std::string& name, std::vector<double> values, const std::string& format = "",
               int fmtWidth = 0);
  MemData& Text(const std::string& name, std::vector<std::string> values);
  MemData& Label(const std::string& label);  // label of the last column added

  host::DataSet* Handle() { return reinterpret_cast<host::DataSet*>(this); }
  static MemData* From(host::DataSet* ds) { return reinterpret_cast<MemData*>(ds); }

  std::size_t Rows() const;
  const MemColumn* Find(const std::string& name) const;

  std::vector<MemColumn> cols;
  std::int64_t cursor = -1;
};

// Reads a CSV file with a header row of (optionally quoted) names and numeric columns; empty
// fields are missing. Names are made valid the V7 way ('.' becomes '_').
bool ReadCsv(const std::string& path, MemData* out, std::string* error);

struct LoggedMessage {
  int catalog;
  int number;
  std::vector<std::string> args;
};

class MemHost {
 public:
  MemHost();
  ~MemHost();
  MemHost(const MemHost&) = delete;
  MemHost& operator=(const MemHost&) = delete;

  host::Pool* NewPool();

  // User value format for numbers: value -> label; other values use BEST12.
  void AddValueFormat(const std::string& name, std::map<double, std::string> labels);

  std::map<std::string, int> options{{"THREADS", 0}, {"CPUCOUNT", 1}, {"VALIDVARNAME", 0}};
  std::map<std::string, std::string> macros;
  std::vector<LoggedMessage> messages;
  std::vector<std::string> texts;

  bool Logged(int catalog, int number) const;

  // Formatting used by the table (exposed for the benchmark and oracles).
  static std::string Best(double v, int width);
  std::string FormatNumber(const std::string& fmt, int width, double v) const;

  std::map<std::string, std::map<double, std::string>> valueFormats;

 private:
  host::HostOps ops_{};
  std::vector<std::unique_ptr<struct MemPool>> pools_;
  friend struct MemHostAccess;
};

}  // namespace kav::lev::test
