// Cox and AFT score preparation for the perturbation resampling: per source that keeps its
// design rows (written by the data pass), each record's influence row (its score contribution
// times W·V).
#pragma once

#include <cstdint>
#include <vector>

#include "records/proc_context.h"

namespace kav {

// Status 0; 1 allocation failure (message 505/72); 9 no sources, analysis data or input data,
// or the time blocks could not be read back (message 1054/100); 16 the stored estimates do not
// fit the data (message 1054/220). A source without design rows, estimates or covariance is
// skipped, not an error.
[[nodiscard]] int PrepareForBeta(ProcContext* ctx);

// The first-order change of a source's coefficients in one perturbation sample, from its
// influence rows (node.scoreRows, n x p by record) and each record's weight of ordered replicate
// pairs u_i = sum over its replicates k of xi_k (T - xi_k):
//   delta beta_j = sum_i S_ij u_i / (h (h - 1)),  h the number of replicates (0 when h < 2).
// p = node.estObject->count; the concordance and the AUC resampling share it.
std::vector<double> CoefficientChange(const SourceNode& node, const double* pairWeight,
                                      std::int64_t n, std::int64_t h);

}  // namespace kav
