// Fuzz harness of the CSV reader: the whole input is a file, read under VALIDVARNAME=V7 and
// ANY and with a semicolon separator; then every value is touched. DataError is an expected
// outcome; a crash, a hang or a sanitizer report is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/csv_reader.h"
#include "runtime/data_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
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
