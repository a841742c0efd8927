// The data pass: scores every observation of the current BY group into the analysis file and
// summarizes it into the survival block view of the group (data/survival_view.h).
#pragma once

#include "records/proc_context.h"

namespace kav {

// kStatusOk, kStatusNoMemory (allocation failure), kStatusStop (failure with a message) or
// kStatusSkip (no predictor to evaluate, after warning 216: the group's analysis ends without an
// error) (records/status.h). A group too large for the
// memory limit gets the streamed view (data/streamed_view.h) instead of the in-memory one.
[[nodiscard]] int zrskdta(ProcContext* ctx, host::Statement* modelStatement);

}  // namespace kav
