// The per-run results of the data pass: the analysis file of scored observations, the
// per-predictor value trees, the time-block file and the time tree. Read by the concordance
// and ROC/AUC drivers.
#pragma once

#include <cstdint>

#include <string>

#include "records/proc_context.h"
#include "host/host.h"

namespace kav {

struct TableBuilder;
struct SurvivalView;  // data/survival_view.h

// Value-tree node: one distinct value of one predictor.
struct ValueNode {
  char link[16];       // reserved for the tree
  double key;          // the predictor value (at byte 16)
  std::int32_t rank;   // 0-based rank in ascending value order
  double weight;       // frequency of the value / total frequency
  double cumWeight;    // running sum of weight in ascending order
  char pad[16];
};

// Time-tree node: one distinct time.
struct TimeNode {
  char link[16];
  double key;  // the time (at byte 16)
  double time;
  std::int64_t total;
  std::int64_t events;
  std::int64_t censored;
  char pad[16];
};

struct AnalysisData {
  TableBuilder* tableBuilder;
  host::Pool* resultsPool;
  const host::TreeExtension* treeExt;
  std::int16_t* loadedFlags;  // [0] covariance loaded, [1] estimates loaded
  double* estData;
  double* covData;
  LevContext* analysisLev;
  std::int32_t hasCensor;
  std::int32_t censorCount;
  std::int32_t labelCount;  // number of predictor columns S
  double* censorValues;
  host::VarDesc* timeVar;
  host::VarDesc* censorVar;
  host::VarDesc* freqVar;
  SourceLabel* labels;
  std::int32_t labelWidth;
  std::int32_t analysisVarCount;
  host::UtilFile* analysisFile;
  std::int64_t analysisRecBytes;
  std::int64_t recordCount;
  std::int64_t totalWeight;
  std::int64_t blockCountA;
  std::int64_t* valueCounts;
  host::UtilFile* timeBlockFile;
  std::int64_t blockCountB;
  std::int64_t blockLen;
  std::int64_t maxTies;
  std::int64_t rankOffset;
  std::int64_t obsNoOffset;
  std::int64_t statusOffset;
  std::int64_t weightOffset;
  std::int64_t blockBytes;
  host::Tree** valueTrees;
  host::Tree* timeTree;

  // Kept beside the trees for the statistics: the distinct values of column k in ascending
  // order (valueCounts[k] of them), so that rank look-ups are a binary search.
  double** distinctValues;
  // Exclusion counts of the last data pass (messages 218 and 219).
  std::int64_t missingPredictorExclusions;
  std::int64_t analysisValueExclusions;
  // The survival block view of the group, built on first use (GroupSurvivalView); owned here.
  SurvivalView* survivalView;
};

// The source node of predictor column k: only usable nodes carry a column, and the columns of
// ROC variables (the first rocVarCount) have none; null when no node has it.
SourceNode* NodeOfColumn(const ProcContext* ctx, std::int32_t k);
// The label of predictor column k, "" when there is none.
std::string SourceName(const AnalysisData* ad, std::int32_t k);

// The notes of a request with perturbation standard errors on the sources whose coefficients
// are not perturbed: one note (103) naming every predictor variable together, and one (104)
// per model source without coefficient-influence data.
void NoteUnperturbedSources(const ProcContext* ctx, const AnalysisData* ad);

// Closes the utility files and destroys the trees the data pass made (their memory lives in
// the results pool, which the caller deletes).
void ReleaseAnalysisResults(AnalysisData* ad);
// Clears every field the data pass fills.
void ClearAnalysisResults(AnalysisData* ad);
// Deletes the group's survival block view (survival_view.cpp).
void ReleaseSurvivalView(AnalysisData* ad);

}  // namespace kav
