// The concordance driver: Harrell's and Uno's concordance of every predictor column.
#pragma once

#include "frame/proc_context.h"

namespace kav {

// Runs one concordance request (kinds 1 and 2); 0, or 3 for an abandoned request.
int zrskcon(ProcContext* ctx, AnalysisRequest* request);

}  // namespace kav
