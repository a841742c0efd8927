// The concordance driver: Harrell's and Uno's concordance of every predictor column, Uno's
// pairwise differences, and the tables that show them.
#pragma once

#include "records/proc_context.h"

namespace kav {

struct ConcordanceWork;

// Runs one concordance request (kinds 1 and 2); 0, 1 when the work record could not be
// allocated, or 3 for an abandoned request.
[[nodiscard]] int zrskcon(ProcContext* ctx, AnalysisRequest* request);
// Writes the "Concordance" table (variant 0 Harrell, 1 Uno) and the notes that follow it.
void PrintConc(ProcContext* ctx, ConcordanceWork* work, int variant);

// The delta-method standard error of Harrell's concordance from its pair sums over the
// frequency-weighted observations (estimators.cpp names them: W the total weight, S_ab and S_bb
// the weighted sums of the pair kernels, `tie` the pairs tied in the predictor, R_gg, R_hh, R_gh
// the sums of the per-observation products); NaN where it is not defined (W <= 3, no comparable
// pair, a variance that is not positive). The single-machine sweep and the distributed one
// (python/partition.cpp) share it, so the two give the same digits.
[[nodiscard]] double HarrellStdErrFromSums(long double W, long double Sab, long double Sbb, long double tie,
                                           long double Rgg, long double Rhh, long double Rgh);

}  // namespace kav
