// Data sets: variables (name, type, length, label, format, number) and columns (numeric
// columns as double vectors in memory or mapped from files in WORK, character columns as one
// text buffer with offsets), plus DataView, a step's view of a data set carrying the step's
// FORMAT and LABEL attributes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/data/column_file.h"
#include "runtime/data/formats.h"

namespace kav::runtime {

inline constexpr int kNumeric = 1;
inline constexpr int kCharacter = 2;

// Allocator of column storage: blocks of 4 MB and more are 2 MB aligned and advised as huge
// pages, which makes filling a million-row column fault a few pages instead of thousands.
template <typename T>
struct ColumnAllocator {
  using value_type = T;
  static constexpr std::size_t kBig = std::size_t{1} << 22;
  ColumnAllocator() = default;
  template <typename U>
  ColumnAllocator(const ColumnAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kBig) return static_cast<T*>(::operator new(bytes));
    void* p = nullptr;
    if (::posix_memalign(&p, std::size_t{1} << 21, bytes) != 0) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kBig) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }
  template <typename U>
  bool operator==(const ColumnAllocator<U>&) const { return true; }
};

using NumColumnData = std::vector<double, ColumnAllocator<double>>;

// The values of a numeric column, owned by a vector in memory or by a file mapping, or
// borrowed from a host program's array (an in-memory data set); readers see the same
// contiguous doubles either way.
class NumericColumn {
 public:
  explicit NumericColumn(NumColumnData values)
      : memory_(std::move(values)), data_(memory_.data()), size_(static_cast<std::int64_t>(memory_.size())) {}
  explicit NumericColumn(MappedColumn file)
      : file_(std::move(file)), data_(file_.data()), size_(file_.size()) {}
  // A view of `size` doubles owned elsewhere; `owner` (may be null) keeps them alive, else the
  // caller guarantees they outlive every table holding the view. Nothing is copied.
  NumericColumn(const double* values, std::int64_t size, std::shared_ptr<const void> owner)
      : owner_(std::move(owner)), data_(values), size_(size) {}

  const double* data() const { return data_; }
  std::int64_t size() const { return size_; }
  double operator[](std::int64_t row) const { return data_[row]; }
  bool FileBacked() const { return file_.data() != nullptr; }
  // Hands back the pages of a file-backed column before `row`; nothing for one in memory.
  void ReleaseBefore(std::int64_t row) const { file_.ReleaseBefore(row); }

 private:
  // Moving a vector or a mapping keeps its storage where it is, so data_ stays valid when
  // the column moves.
  NumColumnData memory_;
  MappedColumn file_;
  std::shared_ptr<const void> owner_;
  const double* data_;
  std::int64_t size_;
};

struct Variable {
  std::string name;
  int type = kNumeric;  // kNumeric or kCharacter
  int length = 8;       // 8 for numeric; the widest text (at least 1) for character
  std::string label;
  FormatSpec format;    // empty: none attached
  int number = 0;       // 1-based position
  // For a character column read from a file: the line of its first value that is not a
  // number, and that value (cut to 40 bytes), so that "must be numeric" can say where the
  // text is. 0 when unknown.
  std::int64_t firstTextLine = 0;
  std::string firstText;
};

// A character column: value i is text[offsets[i] .. offsets[i+1]). A missing value is "".
struct TextColumn {
  std::string text;
  std::vector<std::uint64_t, ColumnAllocator<std::uint64_t>> offsets{0};
  void Append(std::string_view v) {
    text.append(v);
    offsets.push_back(text.size());
  }
  std::string_view At(std::int64_t row) const {
    const auto i = static_cast<std::size_t>(row);
    return std::string_view(text).substr(offsets[i], offsets[i + 1] - offsets[i]);
  }
  std::int64_t Size() const { return static_cast<std::int64_t>(offsets.size()) - 1; }
};

class DataTable {
 public:
  DataTable() = default;
  DataTable(std::string displayName, std::string path)
      : name_(std::move(displayName)), path_(std::move(path)) {}

  // "LIB.NAME" as the user knows it (a quoted path for DATA='file.csv').
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }
  void SetName(std::string n) { name_ = std::move(n); }

  std::int64_t Rows() const { return rows_; }
  int VarCount() const { return static_cast<int>(vars_.size()); }
  const std::vector<Variable>& Vars() const { return vars_; }
  const Variable& Var(int index) const { return vars_[static_cast<std::size_t>(index)]; }

  // 0-based index of the variable named `name` (case-insensitive), or -1. A hash lookup, so
  // building a table of k columns costs O(k), not O(k^2).
  int Find(std::string_view name) const;

  // Adds a column; every column must have the same number of rows (checked: DataError).
  void AddNumeric(Variable v, NumColumnData values);
  void AddNumeric(Variable v, MappedColumn values);
  // A column read in place from `rows` doubles owned elsewhere (see NumericColumn).
  void AddNumericView(Variable v, const double* values, std::int64_t rows,
                      std::shared_ptr<const void> owner);
  void AddText(Variable v, TextColumn values);
  // The label and format of variable `index` (attributes a step gave it when it wrote the data).
  void SetAttributes(int index, std::string label, FormatSpec format) {
    Variable& v = vars_[static_cast<std::size_t>(index)];
    v.label = std::move(label);
    v.format = std::move(format);
  }

  double Num(int index, std::int64_t row) const {
    return numeric_[static_cast<std::size_t>(slot_[static_cast<std::size_t>(index)])][row];
  }
  std::string_view Text(int index, std::int64_t row) const {
    return text_[static_cast<std::size_t>(slot_[static_cast<std::size_t>(index)])].At(row);
  }
  std::span<const double> NumColumn(int index) const {
    const NumericColumn& c = numeric_[static_cast<std::size_t>(slot_[static_cast<std::size_t>(index)])];
    return {c.data(), static_cast<std::size_t>(c.size())};
  }
  // True when some numeric column lives in a file mapping rather than in memory.
  bool HasFileBackedColumns() const;
  // For a reader going through the rows in order: hands back to the system the pages of the
  // file-backed columns before `row` (they come back from the file if read again). A no-op
  // for columns in memory.
  void ReleaseRowsBefore(std::int64_t row) const;

 private:
  void AddVar(Variable& v, std::int64_t rows);
  void AddNumericColumn(Variable v, NumericColumn values);

  std::string name_;
  std::string path_;
  std::int64_t rows_ = 0;
  std::vector<Variable> vars_;
  std::unordered_map<std::string, int> index_;  // NameKey(name) -> index into vars_
  std::vector<int> slot_;  // per variable: index into numeric_ or text_
  std::vector<NumericColumn> numeric_;
  std::vector<TextColumn> text_;
};

// A step's view of a data set: the shared data plus the step's own variable attributes. FORMAT
// and LABEL statements of the step change the view, never the data set.
class DataView {
 public:
  explicit DataView(std::shared_ptr<const DataTable> table);

  const DataTable& Table() const { return *table_; }
  std::shared_ptr<const DataTable> SharedTable() const { return table_; }
  int VarCount() const { return static_cast<int>(vars_.size()); }
  const Variable& Var(int index) const { return vars_[static_cast<std::size_t>(index)]; }
  int Find(std::string_view name) const { return table_->Find(name); }

  // FORMAT statement: attaches `format` to the variable (an empty spec removes the format).
  // Throws DataError when the variable does not exist, when a character format meets a
  // numeric variable or the reverse, or when a user format is not in `catalog` (checked only
  // when a catalog is given).
  void SetFormat(std::string_view varName, const FormatSpec& format,
                 const FormatCatalog* catalog = nullptr);
  // LABEL statement. Throws DataError when the variable does not exist.
  void SetLabel(std::string_view varName, std::string label);

  // The value of variable `index` at `row`, formatted with its attached format (BEST12. for
  // numbers and the text itself when none is attached).
  std::string Formatted(int index, std::int64_t row, const FormatCatalog* catalog) const;

 private:
  int Require(std::string_view varName, const char* statement) const;

  std::shared_ptr<const DataTable> table_;
  std::vector<Variable> vars_;
};

}  // namespace kav::runtime
