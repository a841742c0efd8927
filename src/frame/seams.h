// What the frame needs from the levelization library.
#pragma once

#include <cstdint>

#include "records/proc_context.h"

namespace kav {

// Number of design columns of a model's levelization context; 0 without a context.
std::int32_t LevParmCount(const LevContext* model);
// Destroys the threads object of a levelization pass.
void LevThreadsDestroy(void* threads);

}  // namespace kav

namespace kav {

// Gives a ROC sub-model source its levelization context, estimates and covariance.
int BuildSubModelSource(ProcContext* ctx, RocStatement* statement, SourceNode* node);
// Chooses the AFT distribution routines of a source from the distribution code.
void SelectAftRoutines(std::int32_t distribution, SourceNode* node);

}  // namespace kav

namespace kav {

// True when the statement's name begins with `upperPrefix`, in any case. Statement records
// carry the names as the user wrote them ("model", "Roc"); matching only upper-case names would
// silently skip the data pass of a script written in lower case.
bool StatementIs(const host::Statement* s, const char* upperPrefix);

}  // namespace kav
