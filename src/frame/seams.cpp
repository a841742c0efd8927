// The frame's calls into the levelization library and the AFT distributions, and statement
// matching.
#include "frame/seams.h"
#include "lev/lev.h"
#include "numeric/distributions.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "frame/module.h"

namespace kav {

std::int32_t LevParmCount(const LevContext* model) {
  return model != nullptr && model->model != nullptr ? model->model->nParm : 0;
}
void LevThreadsDestroy(void*) {}

}  // namespace kav

namespace kav {

// A sub-model is scored through the current model's levelization context: its parameters are
// the model's design columns that the selection mask marks, and the estimates and covariance
// are laid out over all of the model's columns, zero where a column is not selected. The linear
// predictor, the risk-set sums and the influence rows (covariance rows of the unselected
// columns are zero) are then exactly those of the sub-model on its own columns.
int BuildSubModelSource(ProcContext* ctx, RocStatement* statement, SourceNode* node) {
  LevContext* model = ctx->components->model;
  const std::int32_t p = LevParmCount(model);
  if (model == nullptr || p == 0 || statement->parmMask == nullptr || statement->maskLength != p ||
      statement->estimates == nullptr) {
    // The host did not fit this sub-model for the group.
    host::xpmlog(host::kProcCatalog, 211,
                 std::string_view(statement->label, static_cast<std::size_t>(statement->labelLen)));
    RaiseReturnCode(ctx, 4);
    node->unusable = 1;
    return 0;
  }
  node->unusable = 0;
  node->model = model;
  const auto up = static_cast<std::size_t>(p);
  auto* est = static_cast<double*>(PoolGet(ctx->objectPool, up * 8, host::kAllocZeroedRecord));
  auto* cov = static_cast<double*>(PoolGet(ctx->objectPool, up * (up + 1) / 2 * 8, host::kAllocZeroedRecord));
  node->estObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
  node->covObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
  if (est == nullptr || cov == nullptr || node->estObject == nullptr || node->covObject == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  std::fill(est, est + up, 0.0);
  std::fill(cov, cov + up * (up + 1) / 2, 0.0);
  // Counters over the selected parameters: the statement's estimates and its packed lower
  // triangle are in model-column order.
  std::size_t row = 0, at = 0;
  for (std::size_t i = 0; i < up; ++i) {
    if (statement->parmMask[i] != '1') continue;
    est[i] = statement->estimates[row];
    for (std::size_t j = 0; j <= i; ++j) {
      if (statement->parmMask[j] != '1') continue;
      if (statement->covariance != nullptr) cov[i * (i + 1) / 2 + j] = statement->covariance[at];
      ++at;
    }
    ++row;
  }
  // p > 0 here (checked above), so neither copy can fail.
  (void)CopyTheObject(ctx, 2, est, p, node->estObject);
  (void)CopyTheObject(ctx, 3, cov, p, node->covObject);
  return 0;
}

void SelectAftRoutines(std::int32_t distribution, SourceNode* node) {
  switch (distribution) {
    case 1:
      node->nllFn = zprblgm;
      node->derivFn = zprbwgm;
      break;
    case 2:
      node->nllFn = zprblnmLog;
      node->derivFn = zprbwnmLog;
      break;
    case 3:
      node->nllFn = zprbllg;
      node->derivFn = zprbwlg;
      break;
    default:
      node->nllFn = zprblwb;
      node->derivFn = zprbwwb;
      break;
  }
}


}  // namespace kav

namespace kav {

bool StatementIs(const host::Statement* s, const char* upperPrefix) {
  std::int32_t i = 0;
  for (; upperPrefix[i] != '\0'; ++i) {
    if (i >= s->nameLen) return false;
    const char c = s->name[i];
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (u != upperPrefix[i]) return false;
  }
  return true;
}

}  // namespace kav
