// The ROC/AUC driver: time-dependent ROC curves and AUC(t) of every predictor column, with
// their tables, graphs and output data sets.
#pragma once

#include "records/proc_context.h"

namespace kav {

// Runs one ROC/AUC request (kinds 3 to 8) for the current BY group: 0 (also after a warning
// that ends the request), 1 when the work record could not be allocated, 3 for an abandoned
// request.
[[nodiscard]] int zrskauc(ProcContext* ctx, AnalysisRequest* request);

// Ends the step's OUTAUC= and OUTROC= data sets, which stay open across BY groups: commits them
// (commit true, normally when the step ended without errors) or discards them. To be called
// once at the end of the step, before the context is cleared. 0, or 1 when a commit failed.
int RocOutputsClose(ProcContext* ctx, bool commit);

}  // namespace kav
