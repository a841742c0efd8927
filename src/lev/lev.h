// Levelization records and entry points: the description of a model's classification variables,
// continuous variables, effects and constructed effect variables, and the routines that order
// levels, build design rows, name parameters and levelize a model from data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "host/host.h"

namespace kav::lev {

using host::VarDesc;

// ---------------------------------------------------------------------------------------------
// Flag bits.

// LevModel::flags
inline constexpr std::uint8_t kNoNames = 0x01;        // do not build names and labels
inline constexpr std::uint8_t kAcrossBy = 0x02;       // levelize across BY groups
inline constexpr std::uint8_t kNoOrderNote = 0x04;    // suppress the order note
inline constexpr std::uint8_t kNoRespBuffers = 0x08;  // combination pass needs no y/w/f buffers
inline constexpr std::uint8_t kFullRank = 0x10;       // code classes by their parameterization
inline constexpr std::uint8_t kNoStandardize = 0x20;  // continuous values used as they are
inline constexpr std::uint8_t kNoIntercept = 0x40;    // first class member of effect 0: all levels

// LevModel::flags2
inline constexpr std::uint8_t kZeroWeightValid = 0x10;  // only negative weight/frequency invalid
inline constexpr std::uint8_t kKeepMissing = 0x40;      // missing values judged per effect
inline constexpr std::uint8_t kNamesChanged = 0x80;     // names were made unique

// Observation status bits returned by zlevrgd.
enum ObsStatus : std::int32_t {
  kObsBadWeight = 1,       // weight or frequency missing or not valid
  kObsExplMissing = 2,     // an explanatory value is missing or unknown
  kObsRespMissing = 4,     // a response value is missing (or its class level unknown)
  kObsUnknownLevel = 8,    // a class variable's formatted value is not one of its levels
  kObsContMissing = 16,    // a continuous variable is missing
  kObsEffectFailed = 32,   // an effect cannot be computed for this observation
  kObsAllMissingOk = 64,   // an effect variable with all members missing was accepted
};

// Parameterization codes (LevClassVar::param).
enum ParamCode : std::int32_t {
  kParamEffect = 0,
  kParamOrthEffect = 1,
  kParamReference = 2,
  kParamOrthReference = 3,
  kParamPolynomial = 4,
  kParamOrthPolynomial = 5,
  kParamNone = 6,
  kParamOrdinal = 7,
  kParamOrthOrdinal = 8,
  kParamStep = 9,
  kParamOrthStep = 10,
};

// Level order codes (LevClassVar::order, LevModel::defaultOrder, ClassSpec::order): the letters
// the records keep.
enum LevelOrder : char {
  kOrderData = 'D',           // order of first appearance
  kOrderFreq = 'F',           // descending frequency
  kOrderInternal = 'I',       // unformatted values
  kOrderFormatted = 'M',      // formatted values
  kOrderFreqFormatted = 'X',  // descending frequency, ties by formatted value
  kOrderFreqData = 'Y',       // descending frequency, ties by first appearance
  kOrderFreqInternal = 'Z',   // descending frequency, ties by unformatted value
  kOrderUnset = 'U',          // not given: the model's default order
};

// How zlevror walks a class variable's level tree: by level or in tree order (the same
// sequence here, both being the tree's key order).
enum LevelWalk : char { kWalkLevels = 'L', kWalkTree = 'T' };

// Spline basis (SplineControl::bspline; LevEffectStmt::basis, where 0 asks for the default).
enum SplineBasis : std::int32_t { kBasisDefault = 0, kBasisBSpline = 1, kBasisTruncatedPower = 2 };

// Polynomial part of a truncated power or restricted cubic basis (SplineControl::linear).
enum SplineLinear : std::int32_t {
  kLinearNone = 0,        // NOPOWERS: no polynomial part
  kLinearNoConstant = 1,  // NOINT: powers without the constant column
  kLinearFull = 2,        // constant and powers
};

// How percentile knots are asked for (percentileKind).
enum PercentileKind : std::int32_t { kPercentileList = 1, kPercentileCount = 2 };

// Types of a host variable (VarDesc::type) as the levelization reads them.
inline constexpr int kVarNumeric = 1;
inline constexpr int kVarCharacter = 2;

// Reference level requests (LevClassVar::refLevel before levelization).
inline constexpr std::int32_t kRefFirst = -1;
inline constexpr std::int32_t kRefLast = -2;
inline constexpr std::int32_t kRefText = -3;

// Effect variable types (LevEftVar::type).
enum EftVarType : std::int32_t {
  kEftMultimember = 1,
  kEftCollection = 2,
  kEftSpline = 3,
  kEftPolynomial = 4,
  kEftLag = 5,
};

// zlevrgi results.
inline constexpr int kRgiReady = 0;
inline constexpr int kRgiNoLevels = 1;      // a class variable without level or a continuous
                                            // variable without a non-missing value
inline constexpr int kRgiRefNotFound = 2;   // reference text matches no level
inline constexpr int kRgiEftFailed = 6;     // effect-term preparation failed
inline constexpr int kRgiTooLarge = 7;      // the model's columns need more memory than
                                            // OPTIONS MEMLIMIT= allows (172-406..408 logged)

// zlevseci results.
inline constexpr int kSeciReady = 0;
inline constexpr int kSeciNoModel = 1;
inline constexpr int kSeciNotBuilt = 2;  // an effect variable of an unknown type (no columns)

// Message numbers of the levelization catalog (172) and the effect catalog (174).
inline constexpr int kCatLev = host::kLevCatalog;
inline constexpr int kCatEff = host::kEffectCatalog;
inline constexpr int kMsgWidthTruncated = 14;    // (172, 14) formatted width > fmtLen
inline constexpr int kMsgRefNotFound = 394;      // (172, 394) reference text matches no level
inline constexpr int kMsgCodingTooLarge = 405;   // (172, 405) coding matrix too large
inline constexpr int kMsgDesignTooLarge = 406;   // (172, 406) design rows and fit past MEMLIMIT=
inline constexpr int kMsgTablesTooLarge = 407;   // (172, 407) names and tables past MEMLIMIT=
inline constexpr int kMsgTooManyColumns = 408;   // (172, 408) more columns than a model can have
inline constexpr int kMsgMixedMissingLevel = 85; // (174, 85) multimember members disagree
// An effect variable whose type has no column computation; the text names it. (172, 900).
inline constexpr int kMsgTermNotBuilt = 900;
// EFFECT statements and effect-term preparation (catalog 174).
inline constexpr int kMsgMmWeights = 23;       // weights do not match the members
inline constexpr int kMsgMmNotClass = 24;      // multimember member not a class variable
inline constexpr int kMsgTpfMultiscale = 26;   // truncated power basis: multiscale becomes equal
inline constexpr int kMsgTpfBoundary = 27;     // truncated power basis: outer knots ignored
inline constexpr int kMsgTpfDataBoundary = 28; // truncated power basis: DATABOUNDARY ignored
inline constexpr int kMsgBsBoundaryBoth = 29;  // DATABOUNDARY with outer knots: outer knots dropped
inline constexpr int kMsgSplineBadList = 60;   // truncated power basis: boundary list becomes a list
inline constexpr int kMsgBoundaryTooShort = 61;
inline constexpr int kMsgKnotRepeatsCut = 62;
inline constexpr int kMsgKnotOutside = 63;
inline constexpr int kMsgNoVariables = 67;
inline constexpr int kMsgBoundaryListAndOuter = 68;
inline constexpr int kMsgBadEffectOption = 25;  // (174, 25) not an EFFECT statement type or option
inline constexpr int kMsgPolyClass = 69;
inline constexpr int kMsgPolyScaleZero = 70;
inline constexpr int kMsgPolyNoValues = 71;
inline constexpr int kMsgSplineNoCols = 73;
inline constexpr int kMsgLagNotClass = 74;
inline constexpr int kMsgLagNoSubject = 75;
inline constexpr int kMsgLagNoTime = 76;
inline constexpr int kMsgLagCellTwice = 77;
inline constexpr int kMsgMultiscaleLevels = 81;
inline constexpr int kMsgRcsTwoKnots = 86;
inline constexpr int kMsgNaturalDegree = 87;
inline constexpr int kMsgNaturalBspline = 88;
inline constexpr int kMsgRcsRepeatedKnot = 89;
inline constexpr int kMsgRcsListRepeat = 90;
inline constexpr int kMsgBoundaryListOutside = 91;
inline constexpr int kMsgPercentileEmpty = 95;
inline constexpr int kMsgPercentileRange = 96;
inline constexpr int kMsgPercentileNoData = 97;  // no non-missing value to place percentile knots
inline constexpr int kMsgRangeFraction = 98;     // a range fraction outside 0 to 1
inline constexpr int kMsgOuterKnotOrder = 99;    // LOWERKNOT= above UPPERKNOT=
inline constexpr int kMsgKnotNotFinite = 100;    // a knot value that is not a finite number
inline constexpr int kMsgOuterKnotInside = 101;  // an outer knot within the values of the data

// ---------------------------------------------------------------------------------------------
// Records.

// Raw value of one level: a double for numeric variables, the raw bytes for character ones.
struct LevelValue {
  double num;
  const char* raw;
  std::int32_t rawLen;
};

struct LevClassVar {
  VarDesc* var;               // host variable; null for a slot without a variable
  std::int32_t nLevels;       // 0 = not yet levelized
  char** levelText;           // [nLevels] fmtLen bytes each, blank padded, level order
  char** sortedText;          // [nLevels] level texts sorted bytewise
  std::uint32_t* sortedToLevel;  // [nLevels] level index of each sorted text
  std::int32_t fmtLen;        // formatted length (0 = 16, -1 = format width or length)
  std::int32_t labelWidth;
  std::int32_t maxRawLen;
  std::int32_t offset;        // offset of this variable's text in a concatenated buffer
  std::int32_t order;         // LevelOrder code; any other value: the model's default
  std::int32_t keepJustify;   // 0 = formatted values are left-justified before use
  std::int32_t orderNote;     // internal order differs from formatted order
  std::int32_t widthWarned;
  std::int32_t widthMsg[2];   // (catalog, number) of the width warning; (0,0) = (172, 14)
  std::int32_t param;         // parameterization code
  std::int32_t missingLevel;  // missing values form a level
  std::int32_t missingIgnored;  // missing values neither form a level nor exclude
  char* refText;              // reference level text (refLevel = kRefText)
  std::int32_t refTextLen;
  std::int32_t refLevel;      // kRefFirst, kRefLast, kRefText, or a 0-based level index;
                              // 0 before levelization means "not set" (becomes kRefLast)
  std::int32_t refRequested;  // the request as first given
  std::int32_t keepOrder;     // 1 = LTFR reference level is not moved to the end
  std::int32_t descending;
  double* codingMatrix;       // [nLevels x (nLevels-1)] orthogonal coding, row per level
  LevelValue* levelValues;    // [nLevels]
};

// What the levelization pass has seen of a continuous variable (LevContVar::status).
inline constexpr std::int32_t kContUnseen = 0;    // no non-missing value yet
inline constexpr std::int32_t kContConstant = 1;  // one value
inline constexpr std::int32_t kContVarying = 2;   // at least two values

struct LevContVar {
  VarDesc* var;
  std::int32_t status;  // kContUnseen, kContConstant or kContVarying
  double centre;
  double scale;
};

struct LevEffect {
  const char* name;
  std::int32_t nameLen;
  std::int32_t firstCol;
  std::int32_t nCols;
  std::int32_t nClassCols;    // columns of the class part
  std::int32_t nContIn;
  std::int32_t* contList;     // continuous variable indexes
  std::int32_t nCrossed;
  std::int32_t* crossedList;  // class variable indexes, in the effect's order
  std::int32_t nNested;
  std::int32_t* nestedList;   // class variable indexes of the nesting
  std::int32_t nEftIn;
  std::int32_t* eftList;      // effect variable indexes
  std::int32_t nClassIn;      // nCrossed + nNested
  std::int32_t nCombos;       // occurring level combinations (less-than-full-rank)
  std::int32_t* combos;       // [nCombos x nClassIn] crossed levels then nested levels
  std::int32_t* columnLevels; // full rank: [nClassCols x nClassIn] level of each class member
  std::int32_t* allLevels;    // [nCols x allLevelsWidth] per design column (for names)
  std::int32_t allLevelsWidth;
  std::uint8_t allMissing;    // the all-missing rule accepted this observation
};

struct SplineControl {
  std::uint8_t natural;
  std::uint8_t splitMembers;
  std::uint8_t knotMethod;
  std::uint8_t bspline;
  std::uint8_t linear;
  std::uint8_t dataBoundary;
  std::uint8_t aliasMembers;
  std::int32_t levelFirst, levelLast;
  std::int32_t nKnotsRequested;
  std::int32_t totalKnots;
  std::int32_t* nKnots;
  std::int32_t* multiLevel;
  std::int32_t degree;
  std::int32_t colsPerVar;
  double* basisWork;
  double lowerBoundary, upperBoundary;
  double* knotValList;
  double* bsplineWork;
  double** knots;
  std::int32_t percentileKind;
  std::int32_t nPercentiles;
  double* percentiles;
};

struct PolyControl {
  std::uint8_t standardize;  // 0 none, 1 centre, 2 scale, 3 both
  std::int32_t degree;
  double* means;
  double* scales;
  std::int32_t* termEnd;
  std::int32_t* termStart;
  double* work;
};

struct LagSubjectTable {
  std::int32_t nSubjects;
  std::int32_t* table;  // [nSubjects x nTimes] level index + 1 of the lagged variable
  void* tree;           // LagSubjectKeys: subject key tuples (several subject variables)
};

// Subject keys of a lag with several subject variables: the occurring tuples of their level
// indexes, sorted (lexicographic on signed 32-bit values); the subject index is the row.
struct LagSubjectKeys {
  std::int32_t n;
  std::int32_t width;
  std::int32_t* rows;  // [n x width]
};

struct LagControl {
  std::int32_t lag;
  std::int32_t nSubjectVars;
  std::int32_t* subjectVars;
  std::int32_t timeVar;
  std::int32_t laggedVar;
  std::int32_t nTimes;
  std::int32_t switchVar;
  LagSubjectTable* primary;
  LagSubjectTable* alternate;
  std::uint8_t invalid;
  std::int32_t current;
};

struct LevEftVar {
  const char* name;
  std::int32_t nameLen;
  const char* primaryName;
  std::int32_t primaryNameLen;
  std::int32_t type;            // EftVarType
  std::int32_t nContMembers;
  std::int32_t* contMembers;    // multimember: one weight variable per member, or none
  std::int32_t nClassMembers;
  std::int32_t* classMembers;
  std::int32_t nCols;
  std::int32_t bufLen;
  std::int32_t** levelToCol;    // multimember: per member, the column of each of its levels
  char** colLabels;             // multimember column labels
  std::int32_t* colLabelLen;
  std::int32_t maxLabelLen;
  std::int32_t aliasOf;
  std::uint8_t isAlias;
  std::uint8_t computed;
  std::uint8_t setUpFromData;
  std::uint8_t allowAllMissing;
  std::uint8_t normalizeWeights;
  double* colVal;               // [bufLen]
  double weightSum;
  SplineControl* spline;
  PolyControl* poly;
  LagControl* lag;
};

// Optional member selection: when sw is '1', members marked '0' are skipped.
struct LevUsed {
  char sw;
  char* effects;
  char* eftVars;
  char* cont;
  char* cls;
};

// Accumulators of a standardization block (filled by the effect-term preparation).
struct LevStdBlock {
  std::int32_t nVars;
  std::int32_t* vars;
  double* sum;
  double* sumSq;
  double weightSum;
};

struct LevEffVal {
  double value;
  std::int64_t comboIndex;
};

struct LevModel {
  std::int32_t nParm;
  std::uint8_t flags;
  std::uint8_t flags2;
  std::int32_t nClass;
  LevClassVar* classVars;
  std::int32_t nCont;
  LevContVar* contVars;
  VarDesc* freqVar;
  std::int32_t nEftVar;
  LevEftVar* eftVars;
  std::int32_t nEffect;
  LevEffect* effects;
  LevEffVal* effVal;             // [nEffect]
  std::int32_t defaultOrder;
  char** parmName;               // [nParm] NUL-terminated
  char** parmLabel;              // [nParm] NUL-terminated
  std::int32_t maxNameLen, maxLabelLen;
  const char* labelSep;          // separator of label components (null = " * ")
  std::int32_t labelSepLen;
  std::int32_t fmtLenOption;     // -1 format width (or length), 0 = 16
  std::int32_t maxFmtLen, sumFmtLen;
  LevUsed* used;
  std::uint8_t keepNames;
  std::uint8_t hasLagTerms;
  std::int32_t highestLevel;     // largest return-code level reached
  LevStdBlock* stdBlock[2];
  // Set by the effect-model processing.
  std::int32_t nameLimit;
  std::uint8_t skipEffectStatements;  // 1 = no EFFECT statement is read: effect-statement codes
                                      // of the effects name the model's own effect variables
  std::int32_t classDefaults[4];  // order, param, missing-as-level, reference
  std::int32_t descendingDefault;
};

// ---------------------------------------------------------------------------------------------
// Scoring context.

struct LevContext;
using LevGetInitFn = int (*)(LevContext* ctx);
using LevGetNextFn = int (*)(LevContext* ctx);  // 1 an observation is current, 0 at the end
// selector: 'z' continuous values, 'c' class values (formatted or raw, see fetchFormatted),
// 'y' responses, 'w' weight, 'f' frequency.
using LevGetValsFn = int (*)(LevContext* ctx, const char* selector, double* y, double* w,
                             double* f);
using LevFitGetFn = int (*)(LevContext* ctx, double* out);

// Input access: the open input data and the pool for everything the context allocates.
struct LevIo {
  host::DataSet* data;
  host::Pool* pool;
};

struct LevVarSlot {
  VarDesc* var;
  double value;
};

struct LevThreads;  // threads object of the levelization pass
struct LevMemoryPlan;

struct LevContext {
  LevIo* io;
  std::int32_t nResp;
  LevVarSlot* resp;
  LevModel* model;
  LevThreads* threads;
  std::int32_t maxLevels;
  std::int32_t* levelIdx;       // [nClass]
  std::int32_t** respLevel;     // [nResp]
  double* contVal;              // [nCont]
  // [nCont] continuous values before standardization. Spline knots are placed in the units of
  // the data, so spline and polynomial columns are evaluated at these values.
  double* rawVal;
  double* scratch;              // [maxLevels]
  char** fmtVal;                // [nClass] fmtLen bytes each
  std::int32_t useThreads;
  std::uint8_t fetchFormatted;
  LevGetInitFn GetInit;
  LevGetNextFn GetNext;
  LevGetValsFn GetVals;
  LevFitGetFn FitGetY;
  LevFitGetFn FitGetW;
  double* fitY;                 // [nResp] buffer of the fit hooks
  LevVarSlot weight;
  LevVarSlot freq;
  LevVarSlot special[3];        // [0], [2] response side; [1] explanatory
  // What the caller holds besides the levelization's own tables once the model is levelized
  // (null: design rows are built one at a time, as in scoring). zlevrgi states the memory the
  // model needs before it allocates names or rows, and refuses past OPTIONS MEMLIMIT=.
  const LevMemoryPlan* memoryPlan;
};

// The memory a caller of zlevrgi will hold for a model of p columns: `rows` design rows kept
// `rowCopies` times at 8 bytes a column plus `rowBytes` bytes each, and `squareCopies` p x p
// matrices of doubles (a fit's cross products, information, its factor and inverse). Example:
// a fit of 1000 rows that keeps its design and a centred copy: {1000, 2, 64, 10}.
struct LevMemoryPlan {
  std::int64_t rows;
  double rowCopies;
  double rowBytes;
  double squareCopies;
};

// What a levelized model needs, in bytes (zlevMemoryNeed): its names, labels, level and column
// tables; the design rows and matrices of the caller's plan; the largest effect.
struct LevMemoryNeed {
  std::int64_t columns;
  double tableBytes;
  double planBytes;
  int largestEffect;              // index in model->effects, -1 without effects
  std::int64_t largestColumns;
};

// ---------------------------------------------------------------------------------------------
// Entry points.

// Level ordering and lookup.
struct LevWork;
[[nodiscard]] int zlevlls(host::Pool* pool, LevWork* work, LevModel* model, int i, char*** out);
int zlevror(host::Pool* pool, LevWork* work, LevModel* model, int i, char** levelText, LevelWalk mode);
[[nodiscard]] int zlevllm(host::Pool* pool, LevWork* work, LevModel* model, int j, LevContVar* contVar);
[[nodiscard]] int zlevlwh(LevIo* io, LevClassVar* classVar, char* text);
int zquerythreads(int* on, int* cpuCount);
int ztestthread(const char* name, int length);

// Design rows.
[[nodiscard]] int zlevseci(LevContext* ctx, host::Pool* pool, int ignored);
[[nodiscard]] int zlevrgd(LevContext* ctx, double* y, double* w, double* f);
// Returns 0; kSeciNotBuilt when an effect variable needs columns this build does not compute
// (the row is then left all missing).
[[nodiscard]] int zlevrgx(LevContext* ctx, const double* cont, const std::int32_t* levels, double* row);
[[nodiscard]] int zlevedf(LevModel* model, LevEffect* effect);
// The columns of an effect, counted in 64 bits (saturating at 2^62): what zlevedf returns
// before it is narrowed to the model's 32-bit column indexes.
[[nodiscard]] std::int64_t zlevEffectColumns(const LevModel* model, const LevEffect* effect);
// The memory of a levelized model whose effects have `columns` columns each (zlevEffectColumns),
// under the caller's plan (null: tables only). O(number of effects and class variables).
[[nodiscard]] LevMemoryNeed zlevMemoryNeed(const LevModel* model, const std::int64_t* columns,
                                           const LevMemoryPlan* plan);
std::int32_t zlevwel(const LevEffect* effect, const std::int32_t* levelIdx);
int zlevCheckEftEXMISS(std::int32_t* status, LevContext* ctx, LevModel* model, LevEffect* effect);
[[nodiscard]] int zlevefti(LevContext* ctx);

// Names: every column's parameter name and label (effect-variable level names included).
int zlevParmName(LevContext* ctx);
int zlevUniqueNames(LevModel* model, host::Pool* pool);
// Makes one name piece valid (level text of a name) in place; returns its new length.
int zmzname(char* text, int len);

// Driver.
[[nodiscard]] int zlevrgi(LevContext* ctx);
LevWork* zlevini(LevContext* ctx, LevModel* model);
[[nodiscard]] int zlevadd(LevContext* ctx, LevWork* work, LevModel* model);
int zlevad1(LevContext* ctx, LevWork* work, LevModel* model);
void FindYonClass(LevContext* ctx);
int zlevLevelsAll(LevContext* ctx, int n, const int* effects);


// ---------------------------------------------------------------------------------------------
// Effect model processing: a model described by the host parser (variables, EFFECT statements,
// effects) becomes a LevModel without levels (zlevmod); the levelization driver completes it.

// Knot methods of a spline (SplineControl::knotMethod).
enum KnotMethod : std::uint8_t {
  kKnotDefault = 0,  // not given: equally spaced
  kKnotEqual = 1,
  kKnotMultiscale = 2,
  kKnotList = 3,
  kKnotRangeFractions = 4,
  kKnotPercentiles = 5,
  kKnotListWithBoundary = 6,
};

// Option block of one EFFECT statement. Unset numbers are -1 (degree, knot counts, levels,
// lag) or missing (outer knots); lists are empty when not given.
struct LevEffectStmt {
  const char* name;
  std::int32_t nameLen;
  std::int32_t line, column;       // where the statement's name stands (messages)
  std::int32_t type;               // EftVarType
  std::int32_t nVars;
  const std::int32_t* vars;        // 1-based host variable numbers, as written
  // MULTIMEMBER
  std::int32_t nWeights;
  const std::int32_t* weights;     // host variable numbers, one per member
  std::uint8_t normalizeWeights, allowAllMissing;
  // SPLINE
  std::uint8_t natural, dataBoundary, split;
  std::int32_t basis;              // SplineBasis
  std::uint8_t noConstant;         // truncated power: no constant column (linear 1)
  std::uint8_t noPowers;           // no polynomial part (linear 0)
  std::int32_t degree;             // spline or polynomial degree; -1 = default (3, 2)
  std::int32_t knotMethod;         // 0 = default (equally spaced)
  std::int32_t nKnots;             // equally spaced and evenly spaced percentiles; -1 = 3
  std::int32_t nList;
  const double* list;              // knots, range fractions, percentiles or boundary list
  double lowerBoundary, upperBoundary;
  std::int32_t levelFirst, levelLast;  // multiscale
  std::int32_t percentileKind;     // kPercentileCount: nKnots evenly spaced percentiles; else the list
  // POLYNOMIAL
  std::uint8_t standardize;        // 0 none, 1 centre, 2 scale, 3 centre and scale
  // LAG
  std::int32_t lag;                // -1 = 1
  std::int32_t nSubjects;
  const std::int32_t* subjects;    // host variable numbers (WITHIN=)
  std::int32_t timeVar;            // host variable number (PERIOD=), 0 = none
};

// An option block with no option given: numbers -1, outer knots missing, lists empty.
LevEffectStmt DefaultEffectStmt();

// Member codes of an effect's description (LevEffectSpec): a non-negative number is a position in the model's
// continuous (cont) or class (crossed, nested) list; a code at or below kEftStmtCode refers to
// EFFECT statement (kEftStmtCode - code).
inline constexpr std::int32_t kEftStmtCode = -10000000;

struct LevEffectSpec {
  const char* name;                // as the effect-list parser named it (may be null)
  std::int32_t nameLen;
  std::int32_t nCont;
  const std::int32_t* cont;
  std::int32_t nCrossed;           // class positions and EFFECT statement codes
  const std::int32_t* crossed;
  std::int32_t nNested;
  const std::int32_t* nested;
};

// Request of one class variable (CLASS statement).
struct LevClassRequest {
  std::int32_t var;                // 1-based host variable number
  std::int32_t order;              // order character, 0 = default
  std::int32_t param;              // parameterization code, -1 = default
  std::int32_t ref;                // kRefFirst, kRefLast, kRefText, or 0 = default
  const char* refText;
  std::int32_t refTextLen;
  std::uint8_t descending, missingLevel;
};

struct LevModelSpec {
  std::int32_t nCont;              // -1 = keep the model's continuous variables
  const std::int32_t* contVars;    // host variable numbers
  std::int32_t nClass;             // -1 = keep the model's class variables
  const LevClassRequest* classVars;
  std::int32_t nStmt;
  const LevEffectStmt* stmts;
  std::int32_t nEffect;
  const LevEffectSpec* effects;
};

// The arrays a LevModelSpec points to, owned in one place (deques keep the member lists and
// names at stable addresses while effects are added).
//   LevModelParts m;  m.cont = {age};  m.AddEffect({0}, {}, {});  zlevmod(model, data, pool, m.Spec(), 0, 1);
struct LevModelParts {
  std::vector<std::int32_t> cont;          // host numbers of the continuous variables
  std::vector<LevClassRequest> classes;    // CLASS variables with their requests
  std::vector<LevEffectStmt> stmts;        // EFFECT statements
  std::vector<LevEffectSpec> effects;
  std::deque<std::vector<std::int32_t>> lists;  // storage of the member lists
  std::deque<std::string> names;                // storage of effect and statement names

  // Appends an effect over continuous positions, crossed class positions or EFFECT statement
  // codes, and nested class positions; an empty name leaves the effect unnamed.
  void AddEffect(std::vector<std::int32_t> contPos, std::vector<std::int32_t> crossed,
                 std::vector<std::int32_t> nested, const std::string& name = {});
  LevModelSpec Spec() const;
};

// Deep copy of a model description into `copy`: its own class-variable (formatted lengths and
// offsets recomputed under the source's fmtLenOption; a variable with levels keeps the length
// of its level texts), continuous-variable, effect and effect-variable arrays, selection record
// and standardization blocks; level texts, codings and member lists are shared read-only.
// Running out of memory ends the step (host exit 1012).
void tlogczm(const LevModel* source, LevModel* copy, host::Pool* pool);

// Builds the model's variables, effect variables and effects from the host's description.
// Returns 0, or 1 when an EFFECT statement is not valid (messages of catalog 174 were logged,
// the caller ends the step with code 1012).
[[nodiscard]] int zlevmod(LevModel* model, host::DataSet* data, host::Pool* pool, const LevModelSpec& spec,
                          int noIntercept, int fullRank);
// EFFECT statements to effect variables; effectStmtMap receives per statement its first effect
// variable and count. Returns 0 or 1.
[[nodiscard]] int zlevProcessEffectStatements(LevModel* model, host::DataSet* data, host::Pool* pool,
                                              const LevModelSpec& spec, std::int32_t* effectStmtMap);
// Spline options of one statement into a SplineControl (warnings logged); 0 or 1 (error).
[[nodiscard]] int zlevParseSpline(LevModel* model, const LevEffectStmt& stmt, int nMembers, host::Pool* pool,
                                  SplineControl** out);
[[nodiscard]] int zlevmodef(LevModel* model, host::Pool* pool, const LevModelSpec& spec,
                            const std::int32_t* effectStmtMap, int noIntercept, int fullRank);
// Name of an effect: continuous members, effect variables, crossed class members joined by
// '*', nested members in parentheses; cut to the model's nameLimit.
std::string zlevMakeEffectName(const LevModel* model, const LevEffect* effect);

// Effect-term preparation helpers (exposed for tests). Knots of a B-spline effect variable
// from the data; 0, or 1 after (174, 63) or (174, 91).
[[nodiscard]] int zlevBSplineKnots(LevEftVar* ev, LevModel* model, host::Pool* pool,
                                   const std::vector<double>* sortedValues,
                                   const std::vector<double>* sortedWeights);
// Percentile knot placement over sorted values (weights optional, may be empty).
std::vector<double> zlevPercentileKnots(const std::vector<double>& sorted,
                                        const std::vector<double>& weights,
                                        const std::vector<double>& fractions);
// Term tables (and the work row) of a polynomial effect variable from its degree and member
// count, as the set-up from data builds them; sets nCols and bufLen and returns nCols. Used by
// the store reader, which keeps only the degree and the standardization.
[[nodiscard]] int zlevPolyTermTables(LevEftVar* ev, host::Pool* pool);
// The current lag level of a lag effect variable (-1 unknown, -2 before the first lag time).
std::int32_t zlevLagLevel(LevContext* ctx, LevEftVar* ev);

// The host's maximum variable-name length (V7 rule).
inline constexpr int kMaxNameLen = 32;

}  // namespace kav::lev
