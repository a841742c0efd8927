// The concordance request's working records and its estimators over the BY group's survival
// block view: Harrell's pair counts and delta-method standard error, Uno's censoring-weighted pair sums and the
// perturbation-resampling standard errors. The driver (concordance.cpp) strings them together.
#pragma once

#include <cstdint>
#include <vector>

#include "data/analysis_data.h"
#include "data/survival_view.h"
#include "numeric/rank_weight_tree.h"
#include "records/proc_context.h"

namespace kav {

// Weighted pair sums of one source. Which side of the rank tree is concordant depends on the
// routine: Harrell keeps earlier events in the tree (larger rank = concordant), Uno keeps later
// observations (smaller rank = concordant).
struct PairCounts {
  double smaller;  // weight of tree members with a smaller predictor rank
  double larger;   // weight of tree members with a larger predictor rank
  double tiesX;    // weight of pairs tied in the predictor
  double tiesT;    // weight of pairs of events tied in time
};

// What a result is about (ConcordanceResult::kind).
inline constexpr std::int64_t kResultSource = 0;  // one source
inline constexpr std::int64_t kResultPair = 1;    // the difference of two sources

// One result of a request: per source (kResultSource) or per pair of sources (kResultPair).
struct ConcordanceResult {
  std::int64_t kind;
  double estimate;
  double stdErr;
  double nConc, nDisc, nTiesX, nTiesT;  // Harrell only
  double diff;                          // pair: c_i - c_j
  double ci, cj;                        // pair: the two estimates
  std::int32_t i, j;                    // source indexes (j only for pairs)
  SourceNode* node;                     // SourceNode of source i, or null
  SourceNode* node2;                    // pair: SourceNode of source j
};
static_assert(sizeof(ConcordanceResult) == 13 * 8);

// One concordance request in one BY group.
struct ConcordanceWork {
  std::int16_t active;
  std::int16_t systematic;
  host::Pool* pool;
  std::int16_t harrell;
  std::int16_t harrellStdErr;
  double harrellTau;
  std::int16_t harrellSet;
  std::int16_t uno;
  std::int16_t unoStdErr;
  double tau;
  std::int64_t seed;
  std::int32_t samples;
  std::int16_t diff;
  ConcordanceResult* results;
  ConcordanceResult* diffResults;
  std::int64_t diffCount;  // pairs filled in diffResults
  std::int32_t S;
  std::int64_t n;
  std::int64_t totalWeight;
  std::int64_t* ranks;  // D_k
  host::UtilFile* analysisFile;
  std::int64_t analysisRecBytes;
  std::int64_t blockCount;
  std::int64_t maxTies;
  ProcContext* ctx;
  AnalysisData* ad;
  const SurvivalView* view;  // the BY group's view (owned by the data pass results)
  std::int16_t refusalNoted;  // a note that refuses the resampling was logged
  std::int16_t skipped;       // a warning ended the request (kConcordanceAbandoned from the set-up, no error)
  double z;                   // upper alpha/2 normal quantile of the confidence limits
  double alpha;               // ALPHA= of the limits (confidence level 1 - alpha)
  std::int64_t unoPairSumPasses;  // sweeps of Uno's pair sums of a source (concordance13_uno) so far
};

// The status of a request given up in this BY group (ConcordanceBegin, ConcordanceCompute): its
// message, if it has one, is logged; the work record still exists and must be ended. The other
// statuses are kStatusOk and kStatusNoMemory (records/status.h).
inline constexpr int kConcordanceAbandoned = 3;

// The rank tree of every pair count: the numeric library's Fenwick tree over predictor ranks.
using RankTree = RankWeightTree;

// ---- Estimators -------------------------------------------------------------------------------

// Harrell's pair counts of source k: smaller = NDisc, larger = NConc. 0, or 1 after (505, 72).
[[nodiscard]] int concordance13(ConcordanceWork* work, std::int32_t k, PairCounts* counts);
// Delta-method standard error of Harrell's concordance of source k into *se, the missing value
// when the data give none (fewer than four units, no comparable pair, no positive variance).
// Computes the sums of the pairwise formula in O(n log D) in one ascending sweep over time.
// 0, or 1 after an error message (505/72, or 1054/100 when the view cannot be read).
[[nodiscard]] int concordance1_se_delta(ConcordanceWork* work, std::int32_t k, double* se);
// The delta-method standard error of a ratio B/A of two U-statistics over W frequency-weighted
// units, from their kernel sums S_ab (numerator) and S_bb (denominator), the sums of the kernels'
// squares and product over the pairs (Q_ab, Q_bb, Q_x) and the per-unit products (R_gg, R_hh,
// R_gh): Harrell's concordance (HarrellStdErrFromSums) and the difference of two (numerator the
// difference of their kernels, HarrellDiffStdErr). NaN when it is not defined (W <= 3, S_bb <= 0,
// a variance that is not positive).
[[nodiscard]] double DeltaRatioStdErr(long double W, long double Sab, long double Sbb, long double Qab, long double Qbb,
                                      long double Qx, long double Rgg, long double Rhh, long double Rgh);
// Delta-method standard error of the difference of Harrell's concordance of sources i and j
// (the covariance of the two estimates on the same observations included) into *se, missing
// when the data give none. Needs the in-memory view. 0, or 1 after an error message (505/72,
// 1054/249 for a streamed view).
[[nodiscard]] int HarrellDiffStdErr(ConcordanceWork* work, std::int32_t i, std::int32_t j, double* se);
// Over the comparable pairs {l, j} of the view (l an event, j later, or censored at l's time),
// the sum of w_l w_j sign(x1_l - x1_j) sign(x2_l - x2_j), x1 and x2 given by their ranks by
// position: O(n log^2 n).
double PairSignSum(const SurvivalView& v, const std::vector<std::int32_t>& rank1,
                   const std::vector<std::int32_t>& rank2);
// Uno's censoring-weighted pair sums of source k: smaller = concordant, larger = discordant.
[[nodiscard]] int concordance13_uno(ConcordanceWork* work, std::int32_t k, PairCounts* counts);

// Fills the perturbation standard error (word 2) of a per-source or pair result. 0, or 1 when
// nothing was computed (the standard error then stays missing).
[[nodiscard]] int PerturbVariance(ConcordanceWork* work, ConcordanceResult* result);
// The perturbation changes D_b, b = 1..B, of one result (per source, or the pair difference).
// Empty when the sample cannot be drawn (refused seed, no samples, no data).
[[nodiscard]] std::vector<double> PerturbSamples(ConcordanceWork* work, const ConcordanceResult* result);

// Uno pair sums of source k over replicates, on the in-memory view: obsWeight[o] is the pair
// weight of event observation o (by observation number; 0 for censored observations and events
// at or after tau); recordXi[o], when given, is the sum of the replicate weights of record o
// (else each of its floor(f) replicates weighs 1); ranks[o], when given, replaces the source's
// ranks with D distinct values. out = concordant, discordant, tied in predictor.
[[nodiscard]] int wk_general(ConcordanceWork* work, std::int32_t k, double* out, const double* obsWeight,
               const double* recordXi, const std::int32_t* ranks, std::int64_t D);

// Uno's concordance of a source recomputed with coefficients perturbed by the influence rows
// of its node (node->scoreRows, node->designRows). pairWeight[r] is sum_k xi_k (T - xi_k) over
// the replicates of record r (ReplicateDraw::pair), h the number of replicates, A the
// unperturbed pair weights by observation.
double PerturbForBeta(ConcordanceWork* work, const SourceNode* node, std::int32_t k,
                      const std::vector<double>& pairWeight, std::int64_t h,
                      const std::vector<double>& A);

// The BY group's survival block view (built once per group, shared with ROC). Null after a
// message (505/72 or 1054/100).
[[nodiscard]] const SurvivalView* GetSortedView(ConcordanceWork* work);

// ---- Driver pieces ----------------------------------------------------------------------------

// Set-up of a request (work record, pool, request copy, checks of messages 131-134).
// kStatusOk; kStatusNoMemory when the work record could not be allocated;
// kConcordanceAbandoned for a request given up (the work record then still exists and must be
// ended).
[[nodiscard]] int ConcordanceBegin(ProcContext* ctx, AnalysisRequest* request, ConcordanceWork** work);
// Runs the estimators and fills results / diffResults. kStatusOk or kConcordanceAbandoned.
[[nodiscard]] int ConcordanceCompute(ConcordanceWork* work);
// Writes the request's table and notes.
void ConcordanceReport(ConcordanceWork* work);
// Releases the work record and its pool.
void ConcordanceEnd(ConcordanceWork* work);

// Chi-square test of a difference d with standard error s: (ChiSq, ProbChiSq).
void DifferenceTest(double d, double s, double* chiSq, double* prob);

}  // namespace kav
