// The codes of the option block and the request list: time-dependent ROC methods and
// concordance types (RocInfo::method and ::concType, AnalysisRequest::method and ::concType),
// the kinds of the requests (AnalysisRequest::kind), the kinds of parameter objects and the
// return-code levels of a step. These values are the host's contract: they keep their numbers.
#pragma once

#include <cstdint>

namespace kav {

// ROC/AUC estimation methods; 0 requests none. roc/roc_methods.cpp maps each code to its
// estimator (name, label, entry points); a method added there takes the next free code.
inline constexpr std::uint32_t kRocNone = 0;
inline constexpr std::uint32_t kRocRecursive = 1;
inline constexpr std::uint32_t kRocIpcw = 2;
inline constexpr std::uint32_t kRocKm = 3;  // Kaplan-Meier
inline constexpr std::uint32_t kRocNne = 4;  // nearest neighbour
inline constexpr std::uint32_t kRocHz = 5;  // hazard-based

// The controls of a cause-specific AUC(t) under competing risks (RocInfo::controls): free of
// any event at t, or without the event of interest by t (competing events before t included).
inline constexpr std::int16_t kControlsEventFree = 0;
inline constexpr std::int16_t kControlsNoEventOfInterest = 1;

// How the IPCW AUC(t) treats a time tied with t or with another time (RocInfo::timeTies).
// Inclusive: a failure at exactly t is a case at t, and the censoring Kaplan-Meier keeps the
// subjects failing at u in its risk set at u. Strict: a failure at exactly t is neither case
// nor control, and failures at u leave the censoring risk set before the censorings at u.
inline constexpr std::int16_t kTimeTiesInclusive = 0;
inline constexpr std::int16_t kTimeTiesStrict = 1;

// Concordance types; 0 requests none.
inline constexpr std::uint32_t kConcNone = 0;
inline constexpr std::uint32_t kConcHarrell = 1;
inline constexpr std::uint32_t kConcUno = 2;

// The bits of RocInfo::rocFlags (PLOTS=): ROC curves, the AUC graph, the AUC-difference graph,
// and the curve flag of the curve request (PLOTS=ROC(PANEL2)).
inline constexpr std::uint32_t kRocFlagCurves = 1u << 0;
inline constexpr std::uint32_t kRocFlagAucGraph = 1u << 1;
inline constexpr std::uint32_t kRocFlagAucDiffGraph = 1u << 2;
inline constexpr std::uint32_t kRocFlagPanel2 = 1u << 3;

// Cox ties methods (ModelComponents::hazOption, SourceNode::hazOption); the codes above
// kTiesEfron (DISCRETE, EXACT) have no influence rows, so no perturbation standard errors.
inline constexpr std::int32_t kTiesBreslow = 1;
inline constexpr std::int32_t kTiesEfron = 2;

// The kinds of the requests of the request list (AnalysisRequest::kind), as TranslateROCINFO
// builds them from the option block.
inline constexpr std::uint32_t kRequestConcordance = 1;      // the Concordance table
inline constexpr std::uint32_t kRequestConcordanceDiff = 2;  // ... with its differences
inline constexpr std::uint32_t kRequestAuc = 3;              // AUC(t): table or graph
inline constexpr std::uint32_t kRequestAucOut = 4;           // AUC(t) into OUTAUC=
inline constexpr std::uint32_t kRequestAucDiff = 5;          // AUC differences: table or graph
inline constexpr std::uint32_t kRequestRocCurves = 6;        // ROC curves at the AT= times: graphs
inline constexpr std::uint32_t kRequestRocOut = 7;           // ROC curves into OUTROC=
inline constexpr std::uint32_t kRequestIauc = 8;             // integrated AUC

inline constexpr bool IsConcordanceRequest(std::uint32_t kind) {
  return kind == kRequestConcordance || kind == kRequestConcordanceDiff;
}
inline constexpr bool IsRocRequest(std::uint32_t kind) {
  return kind >= kRequestAuc && kind <= kRequestIauc;
}

// Parameter objects (ParmObject, ParmBlock::kind) and the one block type the procedure
// accepts (ParmBlock::type).
inline constexpr int kParmEstimates = 2;
inline constexpr int kParmCovariance = 3;
inline constexpr std::uint32_t kParmBlockObject = 2;

// How zrskreg takes the registered data: a copy into procedure-owned memory, or the data
// itself, handed over for the procedure to release.
inline constexpr int kRegisterCopy = 1;
inline constexpr int kRegisterHandOver = 'L';

// Return-code levels of a step (ProcContext::maxReturnCode, RaiseReturnCode): a warning, and
// an error, from which on the step's output data sets are discarded.
inline constexpr std::int32_t kReturnWarning = 4;
inline constexpr std::int32_t kReturnError = 8;
// A severe error: the statement or source cannot be used at all (damage, an impossible model).
inline constexpr std::int32_t kReturnSevere = 1012;

}  // namespace kav
