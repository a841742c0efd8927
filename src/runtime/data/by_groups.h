// BY-group processing: runs of equal BY values in a data set, with DESCENDING per variable and
// NOTSORTED; unsorted data is an error naming the first observation out of order. BY values
// are available raw and formatted, and as the BY line "sex=Male ph_ecog=1".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/data/dataset.h"

namespace kav::runtime {

struct ByVariable {
  std::string name;
  bool descending = false;
};

struct BySpec {
  std::vector<ByVariable> vars;
  bool notSorted = false;
};

class ByGroups {
 public:
  // Checks the BY variables (DataError for a variable not in the data set) and, unless
  // NOTSORTED, that the data are sorted by them (DataError naming the first observation out
  // of order). Without BY variables the whole data set is one group. O(n * BY variables).
  ByGroups(const DataView& view, BySpec spec, const FormatCatalog* catalog);

  // Moves to the next group; false after the last one. The first call gives group 1.
  bool Next();
  void Restart() { group_ = 0; first_ = end_ = 0; }

  std::int64_t GroupNumber() const { return group_; }     // 1-based
  std::int64_t GroupCount() const { return static_cast<std::int64_t>(starts_.size()); }
  std::int64_t FirstRow() const { return first_; }         // 0-based, inclusive
  std::int64_t EndRow() const { return end_; }             // exclusive

  int ByCount() const { return static_cast<int>(index_.size()); }
  // 0-based variable indices of the BY variables, and their DESCENDING flags.
  const std::vector<int>& VarIndices() const { return index_; }
  const BySpec& Spec() const { return spec_; }

  // Raw BY value k of the current group (numeric: NaN when missing; character: text).
  double NumValue(int k) const;
  std::string_view TextValue(int k) const;
  // Formatted BY value k: with the variable's format, else BEST12. / the text.
  std::string FormattedValue(int k) const;
  // "sex=1 ph_ecog=0"; names that are not V7 names are written as name literals.
  std::string ByLine() const;

 private:
  // Compares rows a and b on the BY variables: <0, 0, >0 in BY order (DESCENDING reversed);
  // `which` gets the first BY variable that differs.
  int Compare(std::int64_t a, std::int64_t b, int& which) const;
  std::string RowValues(std::int64_t row) const;

  const DataView& view_;
  BySpec spec_;
  const FormatCatalog* catalog_;
  std::vector<int> index_;
  std::vector<std::int64_t> starts_;  // first row of each group
  std::int64_t group_ = 0;
  std::int64_t first_ = 0;
  std::int64_t end_ = 0;
};

// Compares two numeric BY values: missing values sort lowest; all NaNs are equal.
int CompareNumbers(double a, double b);
// Compares two texts bytewise, trailing blanks ignored.
int CompareTexts(std::string_view a, std::string_view b);

}  // namespace kav::runtime
