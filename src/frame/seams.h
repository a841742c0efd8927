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

// Gives a ROC sub-model source its own levelization context over the statement's sub-model
// description, and its estimates and covariance laid out over the sub-model's columns.
int BuildSubModelSource(ProcContext* ctx, RocStatement* statement, SourceNode* node);
// Lays the statement's estimates and packed covariance (over the parameters its selection mask
// marks, in the model's column order) out over the sub-model's p' columns, into zero-filled
// arrays est[p'] and cov[p'(p'+1)/2]. asSelected: the selected parameters are the sub-model's
// in the model's order (a full-rank model); otherwise each selected column k of a model effect
// goes to column k of the same effect in the sub-model's own records. Returns false when the
// statement's parameters do not fit the sub-model's columns.
bool LayOutSubModelEstimates(const RocStatement* statement, const LevModel* model, const LevModel* sub,
                             bool asSelected, double* est, double* cov);
// Chooses the AFT distribution routines of a source from the distribution code.
void SelectAftRoutines(std::int32_t distribution, SourceNode* node);

}  // namespace kav

namespace kav {

// True when the statement's name begins with `upperPrefix`, in any case. Statement records
// carry the names as the user wrote them ("model", "Roc"); matching only upper-case names would
// silently skip the data pass of a script written in lower case.
bool StatementIs(const host::Statement* s, const char* upperPrefix);

}  // namespace kav
