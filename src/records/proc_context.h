// The procedure's shared records: the per-step ProcContext and what hangs off it (model
// components, parameter objects, the option block, the request list, source nodes and ROC
// statement records). Every operation of the procedure receives the ProcContext.
//
// The records sit below every folder of the module (target kav_records, header only), so the
// analysis folders (data, concordance, roc, store) share them without reaching up to the frame
// that drives them.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "records/codes.h"
#include "records/model_kind.h"
#include "records/status.h"

namespace kav {

namespace lev {
struct LevContext;  // lev/lev.h
struct LevModel;
}  // namespace lev
using lev::LevContext;
using lev::LevModel;

struct AnalysisData;  // data/analysis_data.h
struct ProcContext;

// A counted vector of doubles with an ownership flag (estimates: kind 2, covariance: kind 3).
struct ParmObject {
  double* data;
  std::uint64_t count;
  std::uint32_t word;  // zeroed for covariance objects
  std::uint8_t owned;  // 1 when the procedure must release data
};

// The block that moves estimates and covariance between the host, the store reader and the
// procedure.
struct ParmBlock {
  std::uint32_t type;  // 2 = object block (the only type accepted)
  std::uint32_t kind;  // 2 estimates, 3 covariance
  const char* name;    // store name
  std::int32_t nameLen;
  std::uint8_t hostFlag;
  std::int64_t count;
  std::int64_t elemSize;
  std::int16_t hostField;
  std::int16_t copy;  // 1: copy the data into procedure-owned memory
  double* data;
  double* altData;  // wins over data when set
  std::uint64_t altCount;
};

// The current model's parts as the store reader and the per-source loaders leave them.
struct ModelComponents {
  ParmObject* estObject;
  ParmObject* covObject;
  double* estimates;
  double* covariance;  // packed lower triangle by rows
  host::DataSet* inputData;
  LevContext* model;
  std::int32_t distribution;  // the stored model code of the AFT distribution (fit/aft_distribution.h)
  double distScale;
  double distShape;  // GAMMA: the fitted shape q (0 for the other distributions)
  std::uint8_t logTime;
  std::int32_t hazOption;  // Cox ties: 1 Breslow, 2 Efron, larger: other methods
  std::int16_t noCurrentModel;
};

struct MethodLabel {
  char name[32];
  char text[256];
  std::int32_t nameLen;
  std::int32_t textLen;
};

// Requested time points of the option block.
struct RocTimes {
  const char* label;  // becomes the context's modelLabel when set
  std::int32_t count;
  double* values;
};

// The option block filled by the host parser.
struct RocInfo {
  std::uint32_t rocFlags;  // bit 0 ROC curves, bit 1 AUC graph, bit 2 AUC-difference graph,
                           // bit 3 curve flag of the curve request
  std::uint32_t curveOption;
  double timeLimit;  // negative: none
  std::uint32_t concType;  // kConcNone, kConcHarrell, kConcUno (records/codes.h)
  std::int64_t concSeed;
  std::int32_t concSamples;
  std::int16_t concStdErr;
  std::int16_t concDiff;
  double concAlpha;
  std::int16_t concOption;
  void* curveOut;  // output data set of ROC curve points (host output handle)
  void* aucOut;    // output data set of AUC values
  std::int16_t aucTable;
  std::int16_t aucDiffTable;
  std::int16_t iaucTable;
  std::int16_t rocStdErr;
  std::uint16_t hlpOption;
  std::uint32_t hzOption;
  std::uint32_t method;  // kRocNone, kRocRecursive .. kRocHz (records/codes.h)
  std::int64_t rocSeed;
  std::int32_t rocSamples;
  double rocAlpha;
  double span;
  std::uint32_t hzCount;
  std::int16_t rocOption;
  RocTimes* times;
  // Competing risks (EVENTCODE=): the controls of AUC(t), kControlsEventFree (0, the default:
  // free of any event at t) or kControlsNoEventOfInterest (also those with a competing event
  // by t). CONTROLS= in ROCOPTIONS.
  std::int16_t controls;
  // The IPCW estimators' tie convention, kTimeTiesInclusive (0, the default) or
  // kTimeTiesStrict. TIMETIES= in ROCOPTIONS.
  std::int16_t timeTies;
};

// One analysis request of the ordered request list.
struct AnalysisRequest {
  std::uint32_t kind;  // 1-2 concordance, 3-8 ROC/AUC
  std::uint32_t concType;
  std::uint32_t method;
  std::int16_t concStdErr;
  std::int16_t rocStdErr;
  std::int16_t hlpOption;
  std::int16_t usesTimes;
  std::int16_t curveFlag;
  std::int16_t isAuc;
  std::int16_t isDiff;
  std::int16_t asGraph;
  std::int16_t curveOption;
  std::int16_t option;
  std::int16_t isIauc;
  void* outData;
  std::int64_t seed;
  std::int32_t samples;
  std::uint32_t hzCount;
  double alpha;
  double span;
  double timeLimit;
  std::int32_t timeCount;
  double* timeValues;
  std::uint32_t hzOption;
  std::int16_t controls;  // RocInfo::controls
  std::int16_t timeTies;  // RocInfo::timeTies
  AnalysisRequest* next;
};

// AFT distribution routines (censoring code, z, parameter block, output) -> status: derivFn
// fills the nine-double derivative record, nllFn writes the negative log-likelihood.
using AftRoutine = int (*)(int code, const double* z, const double* parms, double* out);

// One predictor source.
struct SourceNode {
  SourceNode* next;
  SourceNode* prev;
  std::int16_t isCurrentModel;
  std::int16_t isRocStatement;
  std::int16_t unusable;
  std::int16_t fromSourceStmt;
  void* store;  // open store reader
  std::int32_t storeIndex;
  void* group;   // BY-group state
  void* levels;  // level information
  std::int32_t column;
  std::int32_t kind;  // ModelKind: kModelCox, kModelAft, kModelOther
  const char* label;
  std::int32_t labelLen;
  LevContext* model;
  ParmObject* estObject;
  ParmObject* covObject;
  double* designRows;
  double* designRow;
  double* scoreRows;
  double distScale;
  double distShape;  // GAMMA: the shape q handed to derivFn
  AftRoutine derivFn;
  AftRoutine nllFn;
  std::uint32_t logTime;
  std::int32_t hazOption;
};

// The label shown in the "Source" column; laid out as the host's variable description.
using SourceLabel = host::VarDesc;

// A ROC statement naming a predictor variable.
struct RocVariable {
  RocVariable* next;
  host::VarDesc varInfo;
  const char* label;
  std::int32_t labelLen;
  std::int32_t negate;  // NEGATE: the data pass reads -value (lower values mean higher risk)
};

// A ROC statement naming effects of the current model (a sub-model).
struct RocStatement {
  RocStatement* next;
  LevModel* subModel;
  std::int32_t effectCount;
  std::int32_t* effects;
  double* estimates;
  double* covariance;
  std::int32_t notFound;
  std::int32_t failed;
  const char* parmMask;
  std::int32_t maskLength;
  const char* label;
  std::int32_t labelLen;
  SourceNode* source;
  host::Statement* statement;
  double distScale;  // an AFT sub-model's own scale (the host fills it with the estimates)
};

// The report context the host fills: its report handle and the two parts of the report path;
// the second part also names the procedure that fitted the current model.
struct ReportContext {
  void* report;
  const char* part1;
  std::int32_t part1Len;
  const char* part2;
  std::int32_t part2Len;
};

// The nine operation slots, in slot order.
enum OpSlot : int {
  kSlotTerminate = 0,
  kSlotParmBlock = 1,
  kSlotRegister = 2,
  kSlotFreeObject = 3,
  kSlotReset = 4,
  kSlotReadSources = 5,
  kSlotReadRoc = 6,
  kSlotRun = 7,
  kSlotResetPsm = 8,
};
using AnyOp = void (*)();
struct OperationsVector {
  AnyOp slot[9];
};

// Takes, for an OUTPUT statement, the linear predictor x'beta of each model source for every
// observation the data pass reads (with the estimates' own sign; NaN where the source cannot
// score the observation). `obs` is the observation's 1-based number in the input.
struct ScoreSink {
  void* user;
  void (*take)(void* user, std::int64_t obs, const SourceNode* node, double xbeta);
};

struct ProcContext {
  std::int16_t byGroups;
  std::int16_t noTables;
  std::int16_t scoreFlagA;
  std::int16_t scoreFlagB;
  std::int16_t modelFlag;
  std::int16_t concNoStdErr;
  std::uint8_t hostFlag1;
  std::uint8_t hostFlag2;
  std::int16_t noPrint;
  std::int32_t maxReturnCode;
  host::Pool* permPool;
  host::Pool* objectPool;
  host::Pool* scorePool;
  std::int64_t memUsedKb;
  std::int64_t memCapKb;
  std::uint8_t byMismatch;
  const char* modelLabel;
  std::uint32_t freqVar;
  ModelComponents* components;
  OperationsVector* ops;
  AnalysisData* analysisData;
  RocStatement* rocStmtHead;
  RocStatement* rocStmtTail;
  RocInfo* rocInfo;
  ReportContext* reportCtx;
  AnalysisRequest* requests;
  void* levThreads;
  void* graphCtx;
  void* rocOutCtx;
  void* lastAlloc;
  std::int32_t scoreWork[3];
  void* scoreWorkPtr[5];
  void* curLevels;
  void* curViews;
  void* curGroup;
  void* curStore;
  LevContext* curModel;
  std::uint32_t curSourceIndex;
  RocVariable* rocVarHead;
  RocVariable* rocVarTail;
  SourceNode* sourceHead;
  SourceNode* sourceTail;
  SourceNode* currentSource;
  std::int32_t rocVarCount;
  std::int32_t storeSourceCount;
  std::int32_t rocStmtCount;
  std::int64_t reserved[2];
  MethodLabel* methodLabel;
  ScoreSink* scoreSink;  // null unless the step writes the scored linear predictors
};

// Raises the step's highest return code.
inline void RaiseReturnCode(ProcContext* ctx, std::int32_t level) {
  if (ctx->maxReturnCode < level) ctx->maxReturnCode = level;
}

// The largest double: the "no time limit" value.
inline constexpr double kNoTimeLimit = 1.7976931348623157e308;

}  // namespace kav
