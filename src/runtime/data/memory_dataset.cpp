// In-memory data sets: the columns of a host program, turned into the data table a step reads.
#include "runtime/data/memory_dataset.h"

#include "runtime/data/data_error.h"

namespace kav::runtime {

// Check runs before the column is pushed, so a rejected column leaves the data set unchanged;
// names are compared exactly as written, so "Age" and "age" both pass here.
void MemoryDataSet::Check(const std::string& name, std::int64_t rows) {
  for (const MemoryColumn& c : columns_) {
    if (c.name == name) throw DataError("The data has two columns named '" + name + "'.");
  }
  // The first column fixes the row count for the rest. For example, a first column of 10 rows
  // followed by one of 9 throws, naming 9 and 10.
  if (!columns_.empty() && rows != rows_) {
    throw DataError("The column '" + name + "' has " + std::to_string(rows) +
                    " rows where the columns before it have " + std::to_string(rows_) + ".");
  }
  rows_ = rows;
}

void MemoryDataSet::AddNumeric(std::string name, const double* values, std::int64_t rows,
                               std::shared_ptr<const void> owner) {
  Check(name, rows);
  MemoryColumn c;
  c.name = std::move(name);
  c.numeric = true;
  c.values = values;
  c.owner = std::move(owner);
  columns_.push_back(std::move(c));
}

void MemoryDataSet::AddText(std::string name, TextColumn values) {
  Check(name, values.Size());
  MemoryColumn c;
  c.name = std::move(name);
  c.numeric = false;
  c.text = std::move(values);
  columns_.push_back(std::move(c));
}

std::shared_ptr<DataTable> MemoryDataSet::Table(const std::string& displayName,
                                                ValidVarName names) const {
  std::vector<std::string> varNames;
  int col = 0;
  for (const MemoryColumn& c : columns_) {
    ++col;
    // col is the column's 1-based position, passed to the name makers along with the program's
    // name.
    varNames.push_back(names == ValidVarName::V7 ? MakeV7Name(c.name, col) : MakeAnyName(c.name, col));
  }
  // Names that were distinct as written can coincide once made valid, so they are made unique
  // here; varNames stays index-aligned with columns_.
  MakeNamesUnique(varNames);
  auto t = std::make_shared<DataTable>(displayName, std::string());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const MemoryColumn& c = columns_[i];
    Variable v;
    v.name = varNames[i];
    if (c.numeric) {
      // The view shares the program's array and its owner, so the table keeps that owner alive as
      // long as it needs the values.
      t->AddNumericView(std::move(v), c.values, rows_, c.owner);
    } else {
      v.length = 0;  // the widest value
      t->AddText(std::move(v), c.text);
    }
  }
  return t;
}

}  // namespace kav::runtime
