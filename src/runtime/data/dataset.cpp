// Data sets and the step view that carries FORMAT and LABEL attributes.
#include "runtime/data/dataset.h"

#include <algorithm>

#include "runtime/data/data_error.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

namespace {

// The lookup key of a name: upper case without trailing blanks, so that equal keys are
// exactly the names NamesEqual holds equal.
std::string NameKey(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  // Trims only trailing blanks before upper-casing, so "age  " and "AGE" give the same key "AGE"
  // while a leading blank keeps a name distinct.
  return UpperName(name);
}

}  // namespace

int DataTable::Find(std::string_view name) const {
  auto it = index_.find(NameKey(name));
  return it == index_.end() ? -1 : it->second;
}

// The row check comes before the name check, and both come before any change, so a rejected column
// leaves rows_, index_ and vars_ as they were. The first column sets the row count for all later
// ones.
void DataTable::AddVar(Variable& v, std::int64_t rows) {
  if (!vars_.empty() && rows != rows_) {
    throw DataError("Data set " + name_ + ": column " + v.name + " has " + std::to_string(rows) +
                    " rows where the others have " + std::to_string(rows_) + ".");
  }
  // The index stored is vars_.size() before the push, which is the new variable's 0-based
  // position; emplace fails on a duplicate key, so names differing only by case or trailing blanks
  // are refused.
  if (!index_.emplace(NameKey(v.name), static_cast<int>(vars_.size())).second) {
    throw DataError("Data set " + name_ + " already has a variable " + v.name + ".");
  }
  rows_ = rows;
  // Numbers are 1-based: the third variable added has index 2 and number 3.
  v.number = static_cast<int>(vars_.size()) + 1;
  vars_.push_back(v);
}

void DataTable::AddNumeric(Variable v, NumColumnData values) {
  AddNumericColumn(std::move(v), NumericColumn(std::move(values)));
}

void DataTable::AddNumeric(Variable v, MappedColumn values) {
  AddNumericColumn(std::move(v), NumericColumn(std::move(values)));
}

void DataTable::AddNumericView(Variable v, const double* values, std::int64_t rows,
                               std::shared_ptr<const void> owner) {
  AddNumericColumn(std::move(v), NumericColumn(values, rows, std::move(owner)));
}

// Type and length are forced here, so callers' values are ignored; slot_ maps the variable's index
// to its position in numeric_, which Num and NumColumn go through.
void DataTable::AddNumericColumn(Variable v, NumericColumn values) {
  v.type = kNumeric;
  v.length = 8;
  AddVar(v, values.size());
  slot_.push_back(static_cast<int>(numeric_.size()));
  numeric_.push_back(std::move(values));
}

bool DataTable::HasFileBackedColumns() const {
  return std::any_of(numeric_.begin(), numeric_.end(), [](const NumericColumn& c) { return c.FileBacked(); });
}

// Only file-backed columns drop pages; in-memory columns ignore the call.
void DataTable::ReleaseRowsBefore(std::int64_t row) const {
  for (const NumericColumn& c : numeric_) c.ReleaseBefore(row);
}

void DataTable::AddText(Variable v, TextColumn values) {
  v.type = kCharacter;
  // A length below 1 means the widest value decides: values "a" and "abc" give 3, and a column
  // with no rows or only empty values gives 1.
  if (v.length < 1) {
    std::int64_t w = 1;
    for (std::int64_t r = 0; r < values.Size(); ++r) {
      w = std::max(w, static_cast<std::int64_t>(values.At(r).size()));
    }
    v.length = static_cast<int>(w);
  }
  AddVar(v, values.Size());
  slot_.push_back(static_cast<int>(text_.size()));
  text_.push_back(std::move(values));
}

// The view copies the table's variables, so SetFormat and SetLabel change only this copy while
// indexes stay the same as the table's.
DataView::DataView(std::shared_ptr<const DataTable> table)
    : table_(std::move(table)), vars_(table_->Vars()) {}

int DataView::Require(std::string_view varName, const char* statement) const {
  const int i = table_->Find(varName);
  if (i < 0) {
    throw DataError(std::string(statement) + " statement: variable " + NameLiteral(varName) +
                    " is not in data set " + table_->Name() + ".");
  }
  return i;
}

void DataView::SetFormat(std::string_view varName, const FormatSpec& format,
                         const FormatCatalog* catalog) {
  const int i = Require(varName, "FORMAT");
  Variable& v = vars_[static_cast<std::size_t>(i)];
  // An empty spec skips both checks and clears the attached format.
  if (!format.empty()) {
    const bool charFormat = format.IsCharacter();
    if (charFormat != (v.type == kCharacter)) {
      throw DataError("FORMAT statement: the " + std::string(charFormat ? "character" : "numeric") +
                      " format " + format.ToString() + " cannot be attached to the " +
                      (v.type == kCharacter ? "character" : "numeric") + " variable " + v.name + ".");
    }
    if (catalog != nullptr && !IsBuiltinFormat(format.name) && catalog->Find(format.name) == nullptr) {
      throw DataError("FORMAT statement: the format " + format.name + " is not defined.");
    }
  }
  v.format = format;
}

void DataView::SetLabel(std::string_view varName, std::string label) {
  const int i = Require(varName, "LABEL");
  vars_[static_cast<std::size_t>(i)].label = std::move(label);
}

// Uses the view's variable, so the step's FORMAT applies, while the value comes from the shared
// table at the same index.
std::string DataView::Formatted(int index, std::int64_t row, const FormatCatalog* catalog) const {
  const Variable& v = Var(index);
  if (v.type == kNumeric) return FormatNumber(v.format, table_->Num(index, row), catalog);
  return FormatText(v.format, table_->Text(index, row), catalog);
}

}  // namespace kav::runtime
