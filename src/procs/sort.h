// PROC SORT: sorts a data set by BY variables into OUT= (or in place).
#pragma once

#include "runtime/session.h"

namespace kav::procs {

int RunSort(runtime::Session& s, const runtime::ProcStep& step);

}  // namespace kav::procs
