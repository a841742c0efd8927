// The data pass: scores every observation of the current BY group into the analysis file and
// summarizes it into the survival block view of the group (data/survival_view.h).
#pragma once

#include "records/proc_context.h"

namespace kav {

// Status 0, 1 (allocation failure) or 9 (failure with a message).
[[nodiscard]] int zrskdta(ProcContext* ctx, host::Statement* modelStatement);

}  // namespace kav
