// The BY-group entries of the host table: BY line, BY variables and BY values of the input's
// current group.
#include <algorithm>

#include "runtime/data/host_data_ops.h"

namespace kav::runtime {

namespace {

// Returns the BY line of the current group, or an empty string when the data set is null or has no
// BY groups.
std::string ByLineOp(host::DataSet* ds) { return HostByLine(ds); }

// Copies at most `max` signed variable numbers but returns the full count, so a result above `max`
// tells the caller its buffer was short: three BY variables with max 2 fill two slots and return
// 3.
int ByVarsOp(host::DataSet* ds, int* numbers, int max) {
  const std::vector<int> vars = HostByVars(ds);
  const int n = static_cast<int>(vars.size());
  for (int k = 0; k < std::min(n, max); ++k) numbers[k] = vars[static_cast<std::size_t>(k)];
  return n;
}

// `k` is a 0-based index into the BY variables of the current grouping.
bool HasBy(const host::DataSet* ds, int k) {
  return ds != nullptr && ds->groups != nullptr && k >= 0 && k < ds->groups->ByCount();
}

double ByNumValueOp(host::DataSet* ds, int k) {
  // NaN, not the host's missing value, is what a caller gets for an out-of-range or ungrouped BY
  // index.
  return HasBy(ds, k) ? ds->groups->NumValue(k) : std::numeric_limits<double>::quiet_NaN();
}

int ByTextValueOp(host::DataSet* ds, int k, const char** text, int* len) {
  // On failure *text and *len are left as they were.
  if (!HasBy(ds, k)) return 1;
  const std::string_view v = ds->groups->TextValue(k);
  *text = v.data();
  *len = static_cast<int>(v.size());
  return 0;
}

}  // namespace

void FillByOps(host::HostOps& ops) {
  ops.byLine = ByLineOp;
  ops.byVars = ByVarsOp;
  ops.byNumValue = ByNumValueOp;
  ops.byTextValue = ByTextValueOp;
}

}  // namespace kav::runtime
