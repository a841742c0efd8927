// What the procedure frame needs from the model-store subsystem: reading the current model's
// estimates and covariance, opening stores named by ROC statements, stepping a store through
// its BY groups, loading a store source's model per BY group, and closing.
#pragma once

#include "records/proc_context.h"

namespace kav {

// Reads the store named by the block and the requested object into the block.
[[nodiscard]] int zrskisRead(ProcContext* ctx, ParmBlock* block);
// Opens the store a ROC statement names and makes its model current; 10 skips the statement.
[[nodiscard]] int zrskmod(ProcContext* ctx, host::Statement* statement);
// Advances the current store to its next BY group (the body of the reset slot).
int StoreAdvanceGroup(ProcContext* ctx);
// Loads the current store source's model, estimates and covariance (per BY group or once).
[[nodiscard]] int LoadComponents(ProcContext* ctx);
[[nodiscard]] int LoadComponentsBY(ProcContext* ctx);
// Store properties the run driver asks about.
bool StoreFailed(const void* store);
bool StoreHasByVars(const void* store);
bool StoreWantsInfo(const void* store);
const char* StoreName(const void* store, int* len);
void PrintStoreInfo(ProcContext* ctx);
// Restores titles, releases handles and closes the store of a source node; folds the store's
// highest return code into the context.
void StoreCloseSource(ProcContext* ctx, SourceNode* node);
// Closes the current model's store (RESTORE=) at terminate.
void StoreCloseCurrent(ProcContext* ctx);

}  // namespace kav

namespace kav {
// The text naming the procedure that created the store ("PROC HAZFIT", "PROC AFTFIT"), for
// the store information only: the kind of model comes from StoreModelKind.
const char* StoreCreatedBy(const void* store, int* len);
// The source kind of the store's model as its "Distribution" record defines it: 1 a Cox model,
// 2 an AFT model (its linear predictor is negated when scored).
std::int32_t StoreModelKind(const void* store);
}  // namespace kav
