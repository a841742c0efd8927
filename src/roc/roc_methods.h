// The ROC/AUC estimators as a table: one record per method of the option block (METHOD=), with
// its name, its label, what it computes and its entry points. The driver (auc.cpp), the
// resampling and the output look a request's method up here instead of testing codes; the
// option parser and the module entry find keywords and labels here too. Each estimator defines
// its record in its own file (recursive.cpp, ipcw.cpp, km.cpp, nne.cpp); roc_methods.cpp lists
// them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "records/proc_context.h"

namespace kav {

struct AucWork;   // roc/auc_work.h
struct RocCells;  // roc/auc_work.h

// What a request computes from its method's estimates (AucWork::product): AUC(t) of every
// source, the differences AUC_i(t) - AUC_j(t) of every pair of sources, or the ROC curves at
// the listed times.
enum class AucProduct : std::uint8_t { kAuc, kDifferences, kCurves };

// What a method computes, as bits of RocMethod::computes.
enum RocComputes : std::uint32_t {
  kComputesAuc = 1u << 0,          // AUC(t) into the slots: needs estimate
  kComputesCurves = 1u << 1,       // ROC curves into the cells: needs estimate
  kComputesDifferences = 1u << 2,  // differences, formed by the driver from the AUCs
  kComputesStdErrors = 1u << 3,    // standard errors (CL=): needs resample
};

struct RocMethod {
  std::uint32_t code;   // RocInfo::method, AnalysisRequest::method (records/codes.h)
  const char* keyword;  // the METHOD= keyword, upper case; also the method's name in messages
  const char* name;     // its name in the context's method label
  int label;            // its label: a note of catalog 1054
  std::uint32_t computes;  // RocComputes bits; 0: the method has options but no estimator
  // The method's settings from the request (span, ...); null when it has none.
  void (*configure)(const AnalysisRequest& request, AucWork* w);
  // AUC(t) of every source at every time point into slot[3k] of each time point, and, when
  // cells is given, the curve of every source at every time point (cells->Sens(i, k)). 0, or 1
  // when a source has no estimate (the request is abandoned).
  int (*estimate)(AucWork* w, RocCells* cells);
  // Standard errors of the estimates of `what` (kAuc: slot[3k + 2], kDifferences: the pair
  // arrays) over the request's samples; 0, or 1 after a message (the request is abandoned).
  int (*resample)(ProcContext* ctx, AucWork* w, AucProduct what);
};

// Every method, in the order of their codes.
std::span<const RocMethod* const> RocMethods();
// The method of a code, or null for a code that names none.
const RocMethod* FindRocMethod(std::uint32_t code);
// The method of an upper-case METHOD= keyword, or null.
const RocMethod* FindRocMethodByKeyword(std::string_view keyword);
// The keywords for a message: "RECURSIVE, IPCW, KM, NNE or HZ".
std::string RocMethodKeywords();

inline bool Computes(const RocMethod& m, std::uint32_t what) { return (m.computes & what) == what; }
// The RocComputes bit that a product needs.
std::uint32_t ComputesBit(AucProduct product);

}  // namespace kav
