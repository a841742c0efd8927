// Cox and AFT score preparation for the perturbation resampling: per source that keeps its
// design rows (written by the data pass), each record's influence row (its score contribution
// times W·V).
#pragma once

#include "records/proc_context.h"

namespace kav {

// Status 0; 1 allocation failure (message 505/72); 9 no sources, analysis data or input data,
// or the time blocks could not be read back (message 1054/100); 16 the stored estimates do not
// fit the data (message 1054/220). A source without design rows, estimates or covariance is
// skipped, not an error.
[[nodiscard]] int PrepareForBeta(ProcContext* ctx);

}  // namespace kav
