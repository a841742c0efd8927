// The per-run results of the data pass: the analysis file of scored observations, the counts
// of distinct values and times, and the survival block view that the concordance and ROC/AUC
// drivers read.
#pragma once

#include <cstdint>

#include <string>
#include <vector>

#include "records/proc_context.h"
#include "host/host.h"

namespace kav {

struct TableBuilder;
struct SurvivalView;  // data/survival_view.h
struct StreamedView;  // data/streamed_view.h

// The status of an analysis-file record: 0 censored, 1 the event (of interest), and with
// EVENTCODE= this value for a competing event.
inline constexpr double kRecordEvent = 1.0;
inline constexpr double kRecordCompeting = 2.0;

// MODEL (start, stop) and STRATA: the start time and the stratum of every analysis-file
// record (by record number), for the estimators that compare rows within explicit risk sets.
struct RiskSetColumns {
  host::VarDesc* entryVar = nullptr;  // null without (start, stop]
  std::vector<int> strataVars;        // empty without STRATA
  std::string strataNames;            // the STRATA variables, blank-separated
  std::vector<double> start;          // per record (empty without entryVar)
  std::vector<std::int64_t> stratum;  // per record: the number of its stratum (empty without STRATA)
  std::int64_t strataCount = 0;       // strata of the group
  std::int64_t exclusions = 0;        // observations left out for a missing start or stratum value
  bool HasStart() const { return entryVar != nullptr; }
  bool HasStrata() const { return !strataVars.empty(); }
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
  // The event codes of EVENTCODE= (eventCodeCount 0: none, no competing events): a status in
  // this list is the event of interest, any other non-censoring status a competing event.
  std::int32_t eventCodeCount;
  double* eventCodes;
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
  std::int64_t blockCountB;
  std::int64_t maxTies;  // the largest number of observations sharing one time
  // The distinct values of column k in ascending order (valueCounts[k] of them; they live in
  // the survival view), the ordered container that gives each value its rank.
  double** distinctValues;
  // Exclusion counts of the last data pass (messages 218 and 219).
  std::int64_t missingPredictorExclusions;
  std::int64_t analysisValueExclusions;
  // Warning 245 (a time point without controls) was logged for this group: the AUC requests of
  // one step share their time points, so it is said once per group, not once per request.
  std::int16_t noControlWarned;
  // The time of the warning that a listed time lies after the last event time (105), and of
  // the one that it lies before the first (106), as logged for this group (missing: none). The
  // time-based requests of a step share one list of times, so each is said once per group.
  double afterLastWarned;
  double beforeFirstWarned;
  // The survival block view of the group, made by the data pass (the time-ordered blocks with
  // every record's ranks, and the block times and counts); owned here.
  SurvivalView* survivalView;
  // Instead of survivalView when the in-memory view would pass the memory limit: the same block
  // order in sorted utility files (data/streamed_view.h); owned here.
  StreamedView* streamedView;
  // MODEL (start, stop) or STRATA (null with neither); owned here.
  RiskSetColumns* riskSet;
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

// What the group's MODEL (start, stop) and STRATA make of the data, for messages: "(start, stop]
// rows (START)", "strata (STRATA A B)" or both joined by "and"; "" with neither.
std::string RiskSetText(const AnalysisData* ad);

// Closes the analysis file and deletes the survival view of the data pass (the rest lives in
// the results pool, which the caller deletes).
void ReleaseAnalysisResults(AnalysisData* ad);
// Clears every field the data pass fills.
void ClearAnalysisResults(AnalysisData* ad);
// Deletes the group's survival block view (survival_view.cpp).
void ReleaseSurvivalView(AnalysisData* ad);

}  // namespace kav
