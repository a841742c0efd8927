// The ROC/AUC driver: time-dependent ROC curves and AUC(t) of every predictor column.
#pragma once

#include "frame/proc_context.h"

namespace kav {

// Runs one ROC/AUC request (kinds 3 to 8); 0, or 3 for an abandoned request.
int zrskauc(ProcContext* ctx, AnalysisRequest* request);

}  // namespace kav
