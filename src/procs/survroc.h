// PROC SURVROC: evaluates predictor variables (and, later, stored models) on a data set.
#pragma once

#include "runtime/session.h"

namespace kav::procs {

int RunSurvroc(runtime::Session& s, const runtime::ProcStep& step);
// The data-free part of the step (options, statement forms), for the check pass.
void CheckSurvroc(runtime::Session& s, const runtime::ProcStep& step);
// Registers SURVROC (and the procedures this build has) with a session.
void RegisterProcedures(runtime::Session& s);

}  // namespace kav::procs
