// Data sets whose columns live in a host program's memory (a Python data frame, numpy
// arrays): numeric columns are read in place, character columns are held as text columns. A
// library member registered this way is read by every procedure exactly as a CSV member is:
// the same variable-name rules, missing values (NaN, and "" for text), BY groups and messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/data/dataset.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

struct MemoryColumn {
  std::string name;                  // as the program names it
  bool numeric = true;
  const double* values = nullptr;    // numeric: `rows` doubles, never written
  std::shared_ptr<const void> owner; // keeps `values` alive; null when the caller does
  TextColumn text;                   // character: the values ("" is missing)
};

class MemoryDataSet {
 public:
  // Adds a column. Throws DataError when its row count differs from the columns before it or
  // when a column of the same name (exactly as written) is already there.
  void AddNumeric(std::string name, const double* values, std::int64_t rows,
                  std::shared_ptr<const void> owner);
  void AddText(std::string name, TextColumn values);

  std::int64_t Rows() const { return rows_; }
  const std::vector<MemoryColumn>& Columns() const { return columns_; }

  // The data set as a step reads it: names made valid under `names` and unique as for a CSV
  // header, numeric columns as views of the program's arrays, text columns copied.
  std::shared_ptr<DataTable> Table(const std::string& displayName, ValidVarName names) const;

 private:
  void Check(const std::string& name, std::int64_t rows);

  std::vector<MemoryColumn> columns_;
  std::int64_t rows_ = 0;
};

}  // namespace kav::runtime
