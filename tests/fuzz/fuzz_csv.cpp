// Fuzz harness of the CSV reader: the whole input is a file, read under VALIDVARNAME=V7 and
// ANY and with a semicolon separator; then every value is touched. DataError is an expected
// outcome; a crash, a hang or a sanitizer report is a finding. The first reading is repeated
// with the numeric columns in WORK files: the two must agree value for value (bits), type for
// type and error for error, else the harness traps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/data/csv_reader.h"
#include "runtime/data/data_error.h"

namespace {

// The table, or the error's text.
struct Reading {
  std::shared_ptr<kav::runtime::DataTable> table;
  std::string error;
};

Reading Read(std::string_view text, const kav::runtime::CsvOptions& options) {
  Reading r;
  try {
    r.table = kav::runtime::ReadCsvText(text, "fuzz.csv", options);
  } catch (const kav::runtime::DataError& e) {
    r.error = e.what();
  }
  return r;
}

void CheckSame(const Reading& a, const Reading& b) {
  if (a.error != b.error || (a.table == nullptr) != (b.table == nullptr)) __builtin_trap();
  if (a.table == nullptr) return;
  const auto& x = *a.table;
  const auto& y = *b.table;
  if (x.VarCount() != y.VarCount() || x.Rows() != y.Rows()) __builtin_trap();
  for (int v = 0; v < x.VarCount(); ++v) {
    if (x.Var(v).name != y.Var(v).name || x.Var(v).type != y.Var(v).type) __builtin_trap();
    for (std::int64_t r = 0; r < x.Rows(); ++r) {
      if (x.Var(v).type == kav::runtime::kNumeric) {
        const double p = x.Num(v, r), q = y.Num(v, r);
        if (std::memcmp(&p, &q, sizeof p) != 0) __builtin_trap();
      } else if (x.Text(v, r) != y.Text(v, r)) {
        __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    kav::runtime::CsvOptions inMemory;
    kav::runtime::CsvOptions inFiles;
    inFiles.numericFilesAbove = 0;
    const char* tmp = std::getenv("TMPDIR");
    inFiles.workDirectory = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    CheckSame(Read(text, inMemory), Read(text, inFiles));
  }
  for (int variant = 0; variant < 3; ++variant) {
    kav::runtime::CsvOptions options;
    options.names = variant == 1 ? kav::runtime::ValidVarName::Any : kav::runtime::ValidVarName::V7;
    options.separator = variant == 2 ? ';' : ',';
    try {
      auto table = kav::runtime::ReadCsvText(text, "fuzz.csv", options);
      double sum = 0;
      std::size_t chars = 0;
      for (int v = 0; v < table->VarCount(); ++v) {
        (void)table->Find(table->Var(v).name);
        for (std::int64_t r = 0; r < table->Rows(); ++r) {
          if (table->Var(v).type == kav::runtime::kNumeric) {
            sum += table->Num(v, r);
          } else {
            chars += table->Text(v, r).size();
          }
        }
      }
      (void)sum;
      (void)chars;
    } catch (const kav::runtime::DataError&) {
    }
  }
  return 0;
}
