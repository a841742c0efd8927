// PROC HAZFIT (Cox proportional hazards) and PROC AFTFIT (accelerated failure time): per BY
// group the CLASS/EFFECT/MODEL statements are levelized on the group, the design rows are
// fitted (fit/), the step's tables and OUTEST= are written, and the fitted model becomes the
// current model that the step's CONCORDANCE=, ROCOPTIONS and ROC statements evaluate.
#pragma once

#include "runtime/session.h"

namespace kav::procs {

int RunHazfit(runtime::Session& s, const runtime::ProcStep& step);
int RunAftfit(runtime::Session& s, const runtime::ProcStep& step);
// The checks of the options and statements that need no data (the session's check pass).
void CheckHazfit(runtime::Session& s, const runtime::ProcStep& step);
void CheckAftfit(runtime::Session& s, const runtime::ProcStep& step);

}  // namespace kav::procs
