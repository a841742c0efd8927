// BY groups over a data view: one pass to find group starts and check the sort order.
#include "runtime/data/by_groups.h"

#include <cmath>

#include "numeric/missing.h"
#include "runtime/data/data_error.h"
#include "runtime/data/var_names.h"

namespace kav::runtime {

// Splits the rows of a data view into BY groups. The constructor resolves the BY names to variable
// indices, then compares each row with the row before it, recording a group start wherever the BY
// values change and refusing a decrease unless NOTSORTED is set. Next() then walks those starts,
// setting the current range [first_, end_), and the value accessors read the BY values from that
// range's first row. A missing number sorts before every other number, and two missings are equal.
int CompareNumbers(double a, double b) {
  const bool ma = std::isnan(a), mb = std::isnan(b);
  if (ma || mb) return ma == mb ? 0 : (ma ? -1 : 1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareTexts(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  while (!b.empty() && b.back() == ' ') b.remove_suffix(1);
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

ByGroups::ByGroups(const DataView& view, BySpec spec, const FormatCatalog* catalog)
    : view_(view), spec_(std::move(spec)), catalog_(catalog) {
  for (const auto& bv : spec_.vars) {
    const int i = view_.Find(bv.name);
    if (i < 0) {
      throw DataError("BY variable " + NameLiteral(bv.name) + " is not in data set " +
                      view_.Table().Name() + ".");
    }
    index_.push_back(i);
  }
  const std::int64_t n = view_.Table().Rows();
  // With no BY variables the whole table is one group starting at row 0, even when the table has
  // no rows.
  if (index_.empty()) {
    starts_.push_back(0);
    return;
  }
  for (std::int64_t r = 0; r < n; ++r) {
    if (r == 0) {
      starts_.push_back(0);
      continue;
    }
    int which = -1;
    // Each row is compared only with the row before it; `which` receives the first BY variable
    // that differs, and the error message names it.
    const int c = Compare(r - 1, r, which);
    if (c == 0) continue;
    // With NOTSORTED a decrease only starts a new group, so equal values split by other values
    // form separate groups.
    if (c > 0 && !spec_.notSorted) {
      const auto& bv = spec_.vars[static_cast<std::size_t>(which)];
      throw DataError("Data set " + view_.Table().Name() + " is not sorted by " +
                      (bv.descending ? "DESCENDING " : "") + NameLiteral(view_.Var(index_[static_cast<std::size_t>(which)]).name) +
                      ": observation " + std::to_string(r + 1) + " (" + RowValues(r) +
                      ") follows observation " + std::to_string(r) + " (" + RowValues(r - 1) +
                      "). Sort the data or use BY ... NOTSORTED.");
    }
    // For example, BY values 1,1,2,2,2 give starts_ {0,2}.
    starts_.push_back(r);
  }
}

int ByGroups::Compare(std::int64_t a, std::int64_t b, int& which) const {
  const DataTable& t = view_.Table();
  for (std::size_t k = 0; k < index_.size(); ++k) {
    const int i = index_[k];
    const int c = t.Var(i).type == kNumeric ? CompareNumbers(t.Num(i, a), t.Num(i, b))
                                            : CompareTexts(t.Text(i, a), t.Text(i, b));
    if (c != 0) {
      which = static_cast<int>(k);
      // A DESCENDING variable flips the sign, so a decrease in the data counts as sorted order.
      return spec_.vars[k].descending ? -c : c;
    }
  }
  return 0;
}

std::string ByGroups::RowValues(std::int64_t row) const {
  std::string out;
  for (std::size_t k = 0; k < index_.size(); ++k) {
    if (k > 0) out += " ";
    out += NameLiteral(view_.Var(index_[k]).name) + "=" + view_.Formatted(index_[k], row, catalog_);
  }
  return out;
}

bool ByGroups::Next() {
  if (group_ >= GroupCount()) return false;
  const std::int64_t n = view_.Table().Rows();
  first_ = starts_[static_cast<std::size_t>(group_)];
  ++group_;
  // The last group ends at the row count: starts {0,2} over 5 rows give the groups [0,2) and
  // [2,5).
  end_ = group_ < GroupCount() ? starts_[static_cast<std::size_t>(group_)] : n;
  return true;
}

double ByGroups::NumValue(int k) const {
  const int i = index_[static_cast<std::size_t>(k)];
  // An empty group, or a variable of the other type, yields a missing value instead of reading a
  // row.
  return view_.Table().Var(i).type == kNumeric && first_ < end_ ? view_.Table().Num(i, first_)
                                                                : MissingValue();
}

std::string_view ByGroups::TextValue(int k) const {
  const int i = index_[static_cast<std::size_t>(k)];
  return view_.Table().Var(i).type == kCharacter && first_ < end_ ? view_.Table().Text(i, first_)
                                                                  : std::string_view();
}

std::string ByGroups::FormattedValue(int k) const {
  if (first_ >= end_) return "";
  return view_.Formatted(index_[static_cast<std::size_t>(k)], first_, catalog_);
}

std::string ByGroups::ByLine() const {
  if (first_ >= end_ || index_.empty()) return "";
  return RowValues(first_);
}

}  // namespace kav::runtime
