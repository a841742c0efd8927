// The ROC/AUC driver: time-dependent ROC curves and AUC(t) of every predictor column, with
// their tables, graphs and output data sets.
#pragma once

#include "records/proc_context.h"

namespace kav {

// Runs one ROC/AUC request (IsRocRequest kinds, records/codes.h) for the current BY group:
// kStatusOk (also after a warning that ends the request), kStatusNoMemory when the work record
// could not be allocated, kStatusAbandoned for an abandoned request.
[[nodiscard]] int zrskauc(ProcContext* ctx, AnalysisRequest* request);

// Ends the step's OUTAUC= and OUTROC= data sets, which stay open across BY groups: commits them
// (commit true, normally when the step ended without errors) or discards them. To be called
// once at the end of the step, before the context is cleared. 0, or 1 when a commit failed.
int RocOutputsClose(ProcContext* ctx, bool commit);

}  // namespace kav
