// The survival block view of one BY group: the observations in block order (ascending time;
// within a time events first, then observation number) with every source's predictor ranks,
// each source's distinct values, and the censoring survival before each block. The data pass
// builds its core; the parts only some estimators read (the censoring survival, the maps by
// observation, the weights of the distinct values) are added on first request. Read by the
// concordance and ROC/AUC estimators alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/analysis_data.h"
#include "data/streamed_view.h"

namespace kav {

// Parts of the view beyond its core, built on request (bit flags).
inline constexpr unsigned kViewCensoring = 1;        // censG
inline constexpr unsigned kViewObservationMaps = 2;  // blockOf, recordFreq
inline constexpr unsigned kViewValueWeights = 4;     // pw, cum
inline constexpr unsigned kViewAll = kViewCensoring | kViewObservationMaps | kViewValueWeights;

struct SurvivalView {
  std::int32_t S = 0;
  std::int64_t n = 0;  // observations (records)
  double W = 0;        // total frequency weight
  std::int64_t blocks = 0;
  unsigned parts = 0;  // the optional parts built so far
  // Core: per block and per position (the data pass fills these).
  std::vector<std::int64_t> blockStart;  // blocks + 1 offsets into the per-position arrays
  std::vector<double> blockTime, blockTotal, blockCensored;
  std::vector<std::int64_t> obs;     // observation number (= analysis-file record) of each position
  std::vector<std::uint8_t> event;   // 1 when the status is exactly 1
  std::vector<double> freq;          // frequency (a whole number) of each position
  std::vector<std::vector<std::int32_t>> rank;  // rank[k][pos]
  std::vector<std::int64_t> D;                  // distinct values of each source
  std::vector<std::vector<double>> value;       // value[k][r]: the r-th smallest value
  // kViewObservationMaps.
  std::vector<std::int64_t> blockOf;  // block of each position
  std::vector<double> recordFreq;     // frequency by observation number
  // kViewValueWeights.
  std::vector<std::vector<double>> pw;   // relative weight of the value
  std::vector<std::vector<double>> cum;  // cumulative relative weight (values <= it)
  // kViewCensoring.
  std::vector<double> censG;  // censG[b]: censoring survival G(t_b-) before block b (blocks + 1)

  double BlockEvents(std::int64_t b) const {
    return blockTotal[static_cast<std::size_t>(b)] - blockCensored[static_cast<std::size_t>(b)];
  }
};

// The Kaplan-Meier estimate of the censoring distribution over blocks: G[b] = prod over blocks
// a < b of (1 - censored_a / R_a), R_a the weight still at risk at block a (atRisk less the
// totals of the blocks before it); a block without weight at risk leaves G as it is. G holds
// blocks + 1 values; G[0] = 1.
void CensoringSurvival(const double* blockTotal, const double* blockCensored, std::int64_t blocks,
                       double atRisk, std::vector<double>* G);

// Adds the requested optional parts (kView* flags) that the view does not hold yet. 0, or 1
// after message 505/72.
[[nodiscard]] int CompleteSurvivalView(SurvivalView* v, unsigned parts);

// Error 1054/249: an analysis needs the in-memory view of a group that has the streamed one.
void LogViewNeedsMemory(const AnalysisData* ad);

// Whether the data pass made a view of the group, in memory or streamed.
bool HasGroupView(const AnalysisData* ad);
// The first event time of the group, NaN when it has no event or no view.
double FirstEventTime(const AnalysisData* ad);

// Sizes `tree` for source k's distinct values and gives each its weight (tree->Assign, ranks in
// ascending order): summed from the in-memory view, or read one at a time from the streamed
// view's file. 0, or 1 after a message (1054/100, 505/72).
template <typename Tree>
[[nodiscard]] int AssignValueWeights(const AnalysisData* ad, std::int32_t k, Tree* tree);

// Calls visit(const ViewBlock&) for every block of source k in ascending time, from the
// group's in-memory view or its streamed one. 0, or 1 after a message (1054/100 when the group
// has no view or a file cannot be read, 505/72).
template <typename Visit>
[[nodiscard]] int ForEachBlock(const AnalysisData* ad, std::int32_t k, Visit&& visit);

// A complete copy of the BY group's view (every part). 0, or 1 after a message (505/72, or
// 1054/100 when the data pass made no view).
[[nodiscard]] int BuildSurvivalView(const AnalysisData* ad, SurvivalView* v);

// The BY group's view made by the data pass, with at least the requested parts (kViewAll
// unless fewer are asked for); owned by the data pass results (released by
// ReleaseAnalysisResults). Null after a message (505/72 or 1054/100). Adding parts writes to the
// view: call it from the step's thread before handing the view to worker threads.
[[nodiscard]] const SurvivalView* GroupSurvivalView(AnalysisData* ad, unsigned parts = kViewAll);

template <typename Tree>
int AssignValueWeights(const AnalysisData* ad, std::int32_t k, Tree* tree) {
  const auto ku = static_cast<std::size_t>(k);
  try {
    if (const StreamedView* sv = ad->streamedView; sv != nullptr) {
      ValueWeightReader reader(*sv, k);
      tree->Assign(ad->valueCounts[ku], [&reader] { return reader.Next(); });
      if (!reader.Failed()) return 0;
    } else if (const SurvivalView* v = ad->survivalView; v != nullptr) {
      std::vector<double> w(static_cast<std::size_t>(v->D[ku]), 0.0);
      const std::vector<std::int32_t>& rank = v->rank[ku];
      for (std::size_t p = 0; p < static_cast<std::size_t>(v->n); ++p) w[static_cast<std::size_t>(rank[p])] += v->freq[p];
      std::size_t r = 0;
      tree->Assign(v->D[ku], [&] { return w[r++]; });
      return 0;
    }
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  host::xpmlog(host::kProcCatalog, 100);
  return 1;
}

template <typename Visit>
int ForEachBlock(const AnalysisData* ad, std::int32_t k, Visit&& visit) {
  if (const SurvivalView* v = ad->survivalView; v != nullptr) {
    const std::int32_t* rank = v->rank[static_cast<std::size_t>(k)].data();
    const auto n = static_cast<std::size_t>(v->n);
    for (std::int64_t b = 0; b < v->blocks; ++b) {
      const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
      const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
      visit(ViewBlock{v->blockTime[static_cast<std::size_t>(b)], rank + lo, v->event.data() + lo,
                      v->freq.data() + lo, hi - lo, rank + n});
    }
    return 0;
  }
  if (const StreamedView* v = ad->streamedView; v != nullptr) {
    SweepBlockReader reader(v->sweep[static_cast<std::size_t>(k)], ad->recordCount);
    ViewBlock block;
    while (reader.Next(&block)) visit(block);
    if (reader.Failed()) {
      host::xpmlog(host::kProcCatalog, 100);
      return 1;
    }
    return 0;
  }
  host::xpmlog(host::kProcCatalog, 100);
  return 1;
}

}  // namespace kav
