// The survival view of a BY group too large for memory. When the in-memory view of a group
// would take more than the memory limit (OPTIONS MEMLIMIT=), the data pass keeps the same block
// order in sorted utility files instead (which spill to WORK past MEMSIZE=): per source, a sweep
// file with one record per observation in block order (frequency, predictor rank, event and
// first-of-block flags) and a file with the weight of each distinct value in ascending order.
// Estimators that sweep the blocks once in ascending time (Harrell's pair counts and its
// delta-method standard error, Uno's pair sums) read them block by block through the same
// ViewBlock as the in-memory view; the others need the in-memory view and say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host.h"
#include "records/proc_context.h"

namespace kav {

struct AnalysisData;

// One block of a view: the observations of one distinct time, events first. A sweep may read
// ranks past the block up to aheadEnd (the next blocks' ranks) to prefetch tree cells.
struct ViewBlock {
  double time = 0;  // the block's time
  const std::int32_t* rank = nullptr;
  const std::uint8_t* event = nullptr;
  const double* freq = nullptr;
  std::size_t size = 0;
  const std::int32_t* aheadEnd = nullptr;
};

// A record of a sweep file.
struct SweepRecord {
  double time;
  double freq;
  std::int32_t rank;
  std::uint32_t flags;  // kSweepEvent, kSweepFirstOfBlock
};
static_assert(sizeof(SweepRecord) == 24);
inline constexpr std::uint32_t kSweepEvent = 1;
inline constexpr std::uint32_t kSweepFirstOfBlock = 2;

// The files of the view; the group's counts (observations, blocks, total weight, distinct values
// per source) are those of its AnalysisData.
struct StreamedView {
  double firstEventTime = 0;  // NaN when the group has no event
  std::vector<host::UtilFile*> sweep;        // per source: recordCount SweepRecords in block order
  std::vector<host::UtilFile*> valueWeight;  // per source: valueCounts[k] doubles, ascending values
};

// Reads one source's sweep file block by block; holds one block (13 bytes per observation of
// the largest block).
class SweepBlockReader {
 public:
  // Rewinds the file, which holds n records.
  SweepBlockReader(host::UtilFile* file, std::int64_t n);
  // The next block; false at the end, or when the file could not be read (Failed()).
  bool Next(ViewBlock* block);
  bool Failed() const { return failed_; }

 private:
  bool Read(SweepRecord* r);

  host::UtilFile* file_;
  std::int64_t left_;
  SweepRecord pending_{};
  double time_ = 0;
  bool hasPending_ = false;
  bool failed_ = false;
  std::vector<std::int32_t> rank_;
  std::vector<std::uint8_t> event_;
  std::vector<double> freq_;
};

// The megabytes (rounded up) that the group's in-memory view and its build take: (120 + 8S)
// bytes per observation for S sources, the estimate the memory limit is held against.
long long InMemoryViewMegabytes(const AnalysisData* ad);

// True when the group's in-memory view would pass the memory limit (OPTIONS MEMLIMIT=, read
// from the host; none when the host has no limit).
bool ViewPassesMemoryLimit(const AnalysisData* ad);

// Builds the group's streamed view from the analysis file: a host sort of the records by time
// (events first), and per source a host sort of (value, position, frequency) that gives the
// ranks, held by position (4 bytes per observation) while the sweep file is written.
// The group's analysis data (ctx->analysisData) gets streamedView, valueCounts and the counts of
// the group. 0, or a status after a message.
[[nodiscard]] int BuildStreamedView(ProcContext* ctx);

// Closes the streamed view's files and deletes it.
void ReleaseStreamedView(AnalysisData* ad);

// Reads the weights of source k's distinct values in ascending order, one at a time.
class ValueWeightReader {
 public:
  ValueWeightReader(const StreamedView& v, std::int32_t k);  // rewinds the file
  // The next weight; 0 once the file could not be read (Failed()).
  double Next();
  bool Failed() const { return failed_; }

 private:
  host::UtilFile* file_;
  bool failed_ = false;
};

}  // namespace kav
