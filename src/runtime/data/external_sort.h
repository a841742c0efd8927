// The host sort: a utility file sorted by keys into a new utility file. Stable. In memory when
// the records fit the input's budget; otherwise sorted runs of one budget each are written to a
// scratch file and merged k-way (one pass, a heap over the run heads).
#pragma once

#include <memory>
#include <vector>

#include "host/host.h"
#include "runtime/data/util_file.h"

namespace kav::runtime {

// Keys: type 1 is a double of length 8 (NaN, i.e. missing, is the smallest value: first in
// ascending, last in descending order; -0 equals 0), type 2 compares `length` bytes unsigned.
// Order 1 ascending, 2 descending. Throws DataError for a key outside the record, a double
// key whose length is not 8, or an unknown type or order.
void CheckSortKeys(const std::vector<host::SortKey>& keys, std::int64_t recordBytes);

// Sorts all records of `in` (read from its start; `in` is left rewound) into a new utility
// file with the same record length, budget and directory. O(n log n) comparisons; memory
// within the budget plus 8 bytes per record of a run.
std::unique_ptr<UtilFile> SortUtilFile(UtilFile& in, const std::vector<host::SortKey>& keys);

// Compares two records by the keys: <0, 0, >0.
int CompareRecords(const char* a, const char* b, const std::vector<host::SortKey>& keys);

}  // namespace kav::runtime
