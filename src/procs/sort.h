// PROC SORT: sorts a data set by BY variables into OUT= (or in place).
#pragma once

#include "runtime/session.h"

namespace kav::procs {

int RunSort(runtime::Session& s, const runtime::ProcStep& step);
// The data-free part of the step (options, BY), for the check pass.
void CheckSort(runtime::Session& s, const runtime::ProcStep& step);

}  // namespace kav::procs
