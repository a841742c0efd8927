// Cox and AFT score preparation for the perturbation resampling: per source, the design rows of
// the BY group and each observation's influence row (its score contribution times W·V).
#pragma once

#include "frame/proc_context.h"

namespace kav {

// Status 0; 1 allocation failure; 9 no sources or analysis data, or design rows unavailable;
// 16 the stored estimates do not fit the data (message 1054/220).
int PrepareForBeta(ProcContext* ctx);

}  // namespace kav
