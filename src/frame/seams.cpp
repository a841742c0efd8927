// The frame's calls into the levelization library and the AFT distributions, and statement
// matching.
#include "frame/seams.h"
#include "fit/aft_distribution.h"
#include "lev/lev.h"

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

namespace {

std::size_t Packed(std::size_t i, std::size_t j) {
  const std::size_t h = std::max(i, j), l = std::min(i, j);
  return h * (h + 1) / 2 + l;
}

// The model effect a sub-model effect stands for: the recorded one, or for the sub-model's
// intercept the model's intercept; -1 when there is none.
std::int32_t ModelEffectOf(const RocStatement* s, const LevModel* model, const LevModel* sub, std::int32_t pos) {
  if (s->effects != nullptr && s->effects[pos] >= 0) return s->effects[pos];
  const lev::LevEffect& se = sub->effects[pos];
  for (std::int32_t i = 0; i < model->nEffect; ++i) {
    const lev::LevEffect& e = model->effects[i];
    if (e.nameLen == se.nameLen && std::string_view(e.name, static_cast<std::size_t>(e.nameLen)) ==
                                       std::string_view(se.name, static_cast<std::size_t>(se.nameLen))) {
      return i;
    }
  }
  return -1;
}

}  // namespace

bool LayOutSubModelEstimates(const RocStatement* s, const LevModel* model, const LevModel* sub, bool asSelected,
                             double* est, double* cov) {
  const auto p = static_cast<std::size_t>(model->nParm);
  const auto q = static_cast<std::size_t>(sub->nParm);
  if (s->parmMask == nullptr || s->maskLength != model->nParm) return false;
  std::size_t n = 0;
  for (std::size_t i = 0; i < p; ++i) n += s->parmMask[i] == '1' ? 1 : 0;
  // Every sub-model column takes one selected parameter: fewer or more cannot be laid out.
  if (n != q) return false;
  if (asSelected) {
    if (s->estimates != nullptr) std::copy(s->estimates, s->estimates + n, est);
    if (s->covariance != nullptr) std::copy(s->covariance, s->covariance + n * (n + 1) / 2, cov);
    return true;
  }
  // By effects: a running row counter over the selected parameters; for each row a column
  // counter over the selected parameters of the same or earlier effects, up to the row itself
  // (the packed lower triangle holds nothing beyond it).
  std::size_t row = 0;
  for (std::int32_t e = 0; e < sub->nEffect; ++e) {
    const std::int32_t f = ModelEffectOf(s, model, sub, e);
    if (f < 0) continue;
    const lev::LevEffect& fe = model->effects[f];
    for (std::int32_t k = 0; k < fe.nCols; ++k) {
      if (s->parmMask[fe.firstCol + k] != '1') continue;
      const auto at = static_cast<std::size_t>(k + sub->effects[e].firstCol);
      if (k >= sub->effects[e].nCols || at >= q) return false;
      if (s->estimates != nullptr) est[at] = s->estimates[row];
      std::size_t col = 0;
      for (std::int32_t e2 = 0; e2 <= e && col <= row; ++e2) {
        const std::int32_t f2 = ModelEffectOf(s, model, sub, e2);
        if (f2 < 0) continue;
        const lev::LevEffect& fe2 = model->effects[f2];
        for (std::int32_t k2 = 0; k2 < fe2.nCols && col <= row; ++k2) {
          if (s->parmMask[fe2.firstCol + k2] != '1') continue;
          const auto at2 = static_cast<std::size_t>(k2 + sub->effects[e2].firstCol);
          if (at2 >= q) return false;
          if (s->covariance != nullptr) cov[Packed(at, at2)] = s->covariance[row * (row + 1) / 2 + col];
          ++col;
        }
      }
      ++row;
    }
  }
  return row == n;
}

// A sub-model source gets a levelization context of its own over the statement's sub-model
// description, prepared on the input data; its estimates and covariance are the statement's,
// laid out over the sub-model's columns. The linear predictor is then sum_j beta_j x_j over the
// sub-model's own design row.
int BuildSubModelSource(ProcContext* ctx, RocStatement* statement, SourceNode* node) {
  LevContext* full = ctx->components->model;
  const std::string_view label(statement->label, static_cast<std::size_t>(statement->labelLen));
  if (full == nullptr || full->model == nullptr || LevParmCount(full) == 0 || statement->subModel == nullptr ||
      statement->parmMask == nullptr || statement->maskLength != LevParmCount(full) ||
      statement->estimates == nullptr) {
    // The host did not fit this sub-model for the group.
    host::xpmlog(host::kProcCatalog, 211, label);
    RaiseReturnCode(ctx, 4);
    node->unusable = 1;
    return 0;
  }
  node->unusable = 0;
  auto* lc = static_cast<LevContext*>(PoolGet(ctx->objectPool, sizeof(LevContext), host::kAllocZeroedRecord));
  auto* io = static_cast<lev::LevIo*>(PoolGet(ctx->objectPool, sizeof(lev::LevIo), host::kAllocZeroedRecord));
  if (lc == nullptr || io == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  io->data = ctx->components->inputData;
  io->pool = ctx->objectPool;
  lc->io = io;
  lc->model = statement->subModel;
  node->model = lc;
  LevModel* sub = statement->subModel;
  // A sub-model that cannot be prepared has no scoring buffers: it is left out of the group.
  if (const int rgi = lev::zlevrgi(lc); rgi != lev::kRgiReady || sub->nParm <= 0) {
    host::xpmlog(host::kProcCatalog, 223, label, rgi != lev::kRgiReady ? "levelization status " + std::to_string(rgi)
                                                          : std::string("no parameters"));
    RaiseReturnCode(ctx, 4);
    node->unusable = 1;
    return 0;
  }
  const auto q = static_cast<std::size_t>(sub->nParm);
  auto* est = static_cast<double*>(PoolGet(ctx->objectPool, q * 8, host::kAllocZeroedRecord));
  auto* cov = static_cast<double*>(PoolGet(ctx->objectPool, q * (q + 1) / 2 * 8, host::kAllocZeroedRecord));
  node->estObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
  node->covObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
  if (est == nullptr || cov == nullptr || node->estObject == nullptr || node->covObject == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  std::fill(est, est + q, 0.0);
  std::fill(cov, cov + q * (q + 1) / 2, 0.0);
  const bool asSelected = (full->model->flags & lev::kFullRank) != 0;
  if (!LayOutSubModelEstimates(statement, full->model, sub, asSelected, est, cov)) {
    host::xpmlog(host::kProcCatalog, 223, label, std::string("its estimates do not match its columns"));
    RaiseReturnCode(ctx, 4);
    node->unusable = 1;
    return 0;
  }
  if (CopyTheObject(ctx, 2, est, sub->nParm, node->estObject) != 0 ||
      CopyTheObject(ctx, 3, cov, sub->nParm, node->covObject) != 0) {
    host::xpmlog(host::kProcCatalog, 223, label, std::string("it has no parameters"));
    RaiseReturnCode(ctx, 4);
    node->unusable = 1;
  }
  return 0;
}

void SelectAftRoutines(std::int32_t distribution, SourceNode* node) {
  const fit::AftDistribution& d = fit::AftDistributionOfStoredCode(distribution);
  node->nllFn = d.nll;
  node->derivFn = d.deriv;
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
