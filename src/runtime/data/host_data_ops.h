// The data-set, format and utility-file entries of the host operation table, and the host's
// view of an input data set (kav::host::DataSet): a step's DataView positioned on a BY group.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "runtime/data/by_groups.h"
#include "runtime/data/data_services.h"
#include "runtime/data/dataset.h"
#include "runtime/data/formats.h"

namespace kav::host {

// An input data set as the procedure reaches it: the step's view, the rows of the current BY
// group [first, end), and the current row (first - 1 before the first nextObs).
struct DataSet {
  const runtime::DataView* view = nullptr;
  const runtime::FormatCatalog* formats = nullptr;  // user formats for formattedValue
  const runtime::ByGroups* groups = nullptr;        // the BY groups, when positioned by them
  std::int64_t first = 0;
  std::int64_t end = 0;
  std::int64_t row = -1;
};

}  // namespace kav::host

namespace kav::runtime {

// Fills varCount .. obsNumber, formatNumber, formatText and utilOpen .. utilSort of `ops`,
// and `ops.output` (DataOutputOps). The other entries are left as they are.
void FillDataOps(host::HostOps& ops);
// Fills the BY-group entries of a host table (host_by_ops.cpp).
void FillByOps(host::HostOps& ops);

// A host data set over `view` (which must outlive it), positioned on all rows.
std::unique_ptr<host::DataSet> MakeHostDataSet(const DataView& view, const FormatCatalog* formats);
// Positions on the current group of `groups` (after groups.Next()), before its first row.
void PositionOnGroup(host::DataSet& ds, const ByGroups& groups);
// Positions on rows [first, end), before the first.
void PositionOnRows(host::DataSet& ds, std::int64_t first, std::int64_t end);

// BY information of a host data set positioned by ByGroups (empty without BY groups):
// the BY line of the current group, and the BY variables as signed 1-based variable numbers
// (negative for DESCENDING). Ready to back host entries for the BY line and BY variables.
std::string HostByLine(const host::DataSet* ds);
std::vector<int> HostByVars(const host::DataSet* ds);

}  // namespace kav::runtime
