// The ROC/AUC request's working records and its estimators over the BY group's survival block
// view (shared with the concordance): the time points with their result slots, the ROC cells,
// the kernels of the Recursive, IPCW, KM and NNE estimators (each in its own file, with its
// record of the method table, roc_methods.h) and the IPCW perturbation resampling.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "numeric/random.h"
#include "numeric/replicate_weights.h"
#include "data/analysis_data.h"
#include "data/survival_view.h"
#include "records/proc_context.h"
#include "roc/roc_methods.h"

namespace kav {

// The estimators read the BY group's survival block view (data/survival_view.h).
using RocView = SurvivalView;

// Position of the pair (i, j), i < j, in a time point's pair array (three doubles each).
inline std::size_t PairIndex(std::int32_t i, std::int32_t j) {
  return static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * static_cast<std::size_t>(j + 1) / 2;
}

// A time point: its time, its position among the time points (ascending), the number of blocks
// with time <= t, and its result slot: three doubles per source ([0] AUC(t), [1] sum and [2]
// sum of squares of the resampled AUCs, finally the standard error), or, for differences, three
// doubles per pair (i, j), i < j, at position i + j(j + 1)/2.
struct TimePoint {
  double time = 0;
  std::int32_t pos = 0;
  std::int64_t blocksUpTo = 0;  // blocks with a time <= t: no longer controls at t
  // Blocks whose failures are cases at t: blocksUpTo, or one fewer under the strict tie
  // convention when the last of them lies exactly at t (its failures are then neither).
  std::int64_t casesUpTo = 0;
  double* slot = nullptr;
  double* pairs = nullptr;
};

// Sensitivity and specificity of every cutoff of every source at every time point:
// sens[k * S + s][c], c the rank of the cutoff.
struct RocCells {
  std::int32_t S = 0;
  std::vector<std::vector<double>> sens, spec;
  void Init(const RocView& v, std::size_t timeCount);
  std::vector<double>& Sens(std::size_t k, std::int32_t s) {
    return sens[k * static_cast<std::size_t>(S) + static_cast<std::size_t>(s)];
  }
  std::vector<double>& Spec(std::size_t k, std::int32_t s) {
    return spec[k * static_cast<std::size_t>(S) + static_cast<std::size_t>(s)];
  }
};

// Number of blocks whose time is <= t (blocks ascend in time).
std::int64_t BlocksUpTo(const RocView& v, double t);

// The trapezoid area under the points (spec(c), sens(c)) over cutoffs in ascending order,
// starting at (0, 1): sum of (sens_prev + sens)/2 * step, step = spec - spec_prev (signed) or
// |spec - spec_prev|. Missing when any sensitivity or specificity is missing.
double TrapezoidAuc(const double* sens, const double* spec, std::int64_t D, bool absoluteStep);

// ---- Estimators -------------------------------------------------------------------------------

// IPCW observation weights by position: 1/G(T-) for events, 0 otherwise; G is the view's
// Kaplan-Meier estimate of the censoring distribution over the blocks, or under the strict tie
// convention the one whose risk set at u leaves out the failures at u (StrictCensoringSurvival).
void IpcwWeights(const RocView& v, bool strict, std::vector<double>* w);

// The censoring Kaplan-Meier estimate with failures before censorings at a tied time:
// G[b] = prod over blocks a < b of (1 - c_a / (R_a - d_a)), d_a the failures of block a (of
// any kind) and c_a its censorings (no event of any kind). blocks + 1 values, G[0] = 1.
void StrictCensoringSurvival(const RocView& v, const double* censoredOnly, std::vector<double>* G);

// IPCW AUC(t) of one source at ascending time points, all in one sweep over time in
// O(n log D): cases (the blocks below casesUpTo) weigh caseW[pos] * recW[pos], controls recW[pos]. ranks[pos] runs
// over 0..D (rank D lies above every cutoff). out[i] receives AUC at times[i], missing where no
// control is left; exactly 1/2 when every rank is equal.
void IpcwAucSweep(const RocView& v, const std::int32_t* ranks, std::int64_t D,
                  const double* recW, const double* caseW, const std::vector<TimePoint>& times,
                  double* out);
// IPCW ROC cells and AUC of one source at one time point (a pass over the data); the AUC is
// missing when no control is left. Under `strict` a failure at exactly t is neither case nor
// control.
double IpcwCurve(const RocView& v, std::int32_t k, const std::vector<double>& w, double t,
                 bool strict, double* sens, double* spec);

// KM (nne = false) or NNE estimator of one source at the time points: AUC(t) into auc[i] (the
// missing value when missing or not positive), and, when cells is given, the curve of each time
// point (cells->Sens(i, k)). span and oneSided apply to NNE. From groupedFrom blocks up to the
// last time point the Kaplan-Meier products are formed in groups (about twice as fast on long
// lists; the results differ from the per-factor products only in the last bits, about 1e-14).
inline constexpr std::int64_t kHlpGroupedFrom = 4096;
int HlpAuc(const RocView& v, std::int32_t k, const std::vector<TimePoint>& times, bool nne,
           double span, bool oneSided, double* auc, RocCells* cells,
           std::int64_t groupedFrom = kHlpGroupedFrom);
// KM or NNE AUC of every source of a request into its slots (and its curves into cells, when
// given); the sources are independent and run on the session's threads. 1 when a source has
// no estimate.
int HlpAllSources(AucWork* w, bool nne, RocCells* cells);

// Recursive (Chambless-Diao) estimator of one source at the time points, replicate by
// replicate; auc[i] missing when its numerator or denominator is not positive.
int RecursiveAuc(const RocView& v, std::int32_t k, const std::vector<TimePoint>& times,
                 double* auc, RocCells* cells);

// Integrated AUC: the AUC(t) of the event times, weighted by the jumps of the Kaplan-Meier
// estimate of the survival function up to `limit`. aucOfBlock[b] is the AUC at block b (missing
// where the block has no AUC); 0.5 without mass.
double ComputeIAUC(const RocView& v, const std::vector<double>& aucOfBlock, double limit);

// ---- Resampling -------------------------------------------------------------------------------

// The perturbation resampling of an IPCW request: standard errors of its AUCs (kAuc) or of
// their differences (kDifferences) into the slots. The resample entry of the IPCW method.
int ResampleIpcw(ProcContext* ctx, AucWork* w, AucProduct what);

// The per-request perturbation state of the IPCW resampling.
struct PerturbState {
  std::int64_t n = 0, h = 0;
  std::int64_t seed = 0;
  std::int32_t sample = 0;
  bool systematic = false;
  bool seedRefused = false;
  std::vector<double> freq;        // by record
  std::unique_ptr<ReplicateWeights> weights;  // the sample stream, seeded once per request
  ReplicateDraw draw;              // per record: sum of its replicate weights (sum) and the
                                   // weight of its ordered replicate pairs (pair)
  std::vector<double> caseFactor;  // per position: 1/(1 - Delta) for events, 0 otherwise
  std::vector<std::vector<double>> shift;  // per source column, per record (empty: none)
  std::vector<std::uint8_t> perturbed;     // per source column
};

// Initializes the state: frequencies, replicate counts, the sample stream. 1 when n or the seed
// is 0.
int PerturbInitialize(const RocView& v, std::int64_t seed, bool systematic, PerturbState* p);
// Draws the next sample's replicate weights and the censoring factors (under `strict`, of the
// censoring Kaplan-Meier whose risk set at u leaves out the failures at u). 1 when the
// generator refuses the seed.
int PerturbKM(const RocView& v, bool strict, PerturbState* p);
// Predictor shifts of the sources with coefficient-influence data (nodes[k] null: none).
// 1 after (505, 72) for a node whose model has no parameters.
int PerturbForBeta(const RocView& v, const std::vector<const SourceNode*>& nodes,
                   PerturbState* p);
// The ranks of source k under the sample's predictor shifts: each record's shifted value ranked
// among the distinct shifted values (0..D-1); returns D. Without shifts, the view's ranks and D.
// O(n log n) per call.
std::int64_t PerturbedRanks(const RocView& v, const PerturbState& p, std::int32_t k,
                            std::vector<std::int32_t>* ranks);

// ---- The request ------------------------------------------------------------------------------

// One ROC/AUC request in one BY group.
struct AucWork {
  host::Pool* pool = nullptr;
  // The estimator (the request's method in the method table) and what the request computes
  // with it: the ROC curves when the request uses its listed times, else the differences when
  // it asks for them, else AUC(t).
  const RocMethod* estimator = nullptr;
  AucProduct product = AucProduct::kAuc;
  std::int16_t diff = 0;
  std::int16_t rocCurves = 0;
  std::int16_t systematic = 0;
  std::int16_t plot = 0;
  std::int16_t panel = 0;
  std::int16_t panel2 = 0;
  double limit = kNoTimeLimit;
  double span = 0.05;          // NNE: the window's share of the observations (SPAN=)
  std::int16_t nneOption = 0;  // NNE: the window lies above the value only (ONESIDED)
  // The resampling settings, read by UseEstimator for a method with standard errors and a
  // request for AUC(t) or differences: stdErr is set only then.
  std::int16_t stdErr = 0;
  double alpha = 0.05;
  double z = 1.959963984540054;
  std::int64_t seed = 0;
  std::int32_t samples = 0;
  std::int32_t timeCount = 0;  // time points kept (a repeated listed time counts again)
  void* outContext = nullptr;
  std::vector<TimePoint> times;  // distinct time points, ascending
  std::vector<double> slots;     // result slots of every time point
  RocCells cells;
  std::vector<double> weights;   // IPCW observation weights by position
  const RocView* view = nullptr;  // the BY group's view (owned by the data pass results)
  ProcContext* context = nullptr;
  AnalysisData* ad = nullptr;
  AnalysisRequest* request = nullptr;
  std::int32_t S = 0;
  // Competing risks (EVENTCODE=): the estimator is the cause-specific one (roc/competing.h),
  // its standard errors come from influence functions, and `controls` says which subjects are
  // the controls (kControlsEventFree or kControlsNoEventOfInterest).
  bool competing = false;
  std::int16_t controls = 0;
  // The strict tie convention of the IPCW estimators (TIMETIES=STRICT, records/codes.h).
  bool strict = false;
};


// The request on a caller's work record: set-up, time points, estimator and, with output, the
// request's tables, graphs or data sets. The status of zrskauc; the work record keeps the
// results (time points and slots, ROC cells) for the caller.
int AucRun(ProcContext* ctx, AnalysisRequest* request, AucWork* w, bool output);

// Takes method m (null: a code that names none) as the request's estimator and reads its
// settings: the product, the resampling settings of a method with standard errors, the
// method's own. False after a warning when m has no estimator or does not compute the
// request's product (the request is not computed).
bool UseEstimator(ProcContext* ctx, const AnalysisRequest& request, const RocMethod* m, AucWork* w);

// Whether the request's estimates have standard errors (and confidence limits).
inline bool HasStdErrors(const AucWork* w) { return w->stdErr != 0; }

// The pair arrays of every time point from the per-source AUCs: AUC_i - AUC_j, missing unless
// both are positive.
void FormPairs(AucWork* w);

// Output routines.
[[nodiscard]] int PrepareAUCData(ProcContext* ctx, AucWork* w);
[[nodiscard]] int PrepareAUCDiffData(ProcContext* ctx, AucWork* w);
void PlotAUC(ProcContext* ctx, AucWork* w);
void PlotTROC(ProcContext* ctx, AucWork* w);
void OutTROC(ProcContext* ctx, AucWork* w);
void OutAUC(ProcContext* ctx, AucWork* w);
void PrintIAUC(ProcContext* ctx, AucWork* w);


}  // namespace kav
