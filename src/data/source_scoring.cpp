// Scoring of model sources in the data pass. Each usable source has a levelization context
// bound to the input data (its store's model, the current model, or a ROC sub-model scored
// through the model's context); zlevseci prepares it once per BY group, and for every
// observation zlevrgd reads the model's variables and zlevrgx forms the design row x. The
// source's column holds the linear predictor eta = sum_j beta_j x_j, negated for AFT models so
// that a larger value always means an earlier expected failure. The sources not read from a
// store named in a statement (fromSourceStmt 0: the current model and the ROC sub-models) also
// keep their design rows, for the coefficient influence rows of the resampling (score_prep.cpp).
#include "data/source_scoring.h"

#include <cstring>
#include <string>

#include "data/analysis_data.h"
#include "lev/lev.h"

namespace kav {

namespace {

std::string Label(const SourceNode* node) {
  if (node->label != nullptr && node->labelLen > 0) {
    return std::string(node->label, static_cast<std::size_t>(node->labelLen));
  }
  return node->isCurrentModel != 0 ? "Model" : "SOURCE=";
}

// Observations of the current BY group (one rewind and one pass, no values read).
std::int64_t GroupSize(host::DataSet* ds) {
  const auto& ops = host::Ops();
  std::int64_t n = 0;
  ops.rewindGroup(ds);
  while (ops.nextObs(ds) == 1) ++n;
  ops.rewindGroup(ds);
  return n;
}

}  // namespace

int PrepareSourceScoring(ProcContext* ctx, SourceNode* node, std::int64_t* groupSize) {
  LevContext* lc = node->model;
  AnalysisData* ad = ctx->analysisData;
  if (lc == nullptr || lc->model == nullptr || ad == nullptr) {
    host::xpmlog(host::kRuntimeCatalog, 1, "The model source " + Label(node) + " cannot be scored: it has no model.");
    return kStatusStop;
  }
  if (lc->io == nullptr || lc->io->data == nullptr) {
    host::xpmlog(host::kRuntimeCatalog, 1, "The model source " + Label(node) + " is not bound to the input data.");
    return kStatusStop;
  }
  if (lev::zlevseci(lc, lc->io->pool, 0) != lev::kSeciReady) return kStatusStop;
  const std::int32_t p = lc->model->nParm;
  if (p <= 0 || node->estObject == nullptr || node->estObject->data == nullptr ||
      node->estObject->count < static_cast<std::uint64_t>(p)) {
    host::xpmlog(host::kRuntimeCatalog, 1, "The model source " + Label(node) +
                                               " cannot be scored: it has no parameter estimates for its design.");
    return kStatusStop;
  }
  const auto& ops = host::Ops();
  node->designRow = static_cast<double*>(ops.poolAlloc(ad->resultsPool, static_cast<std::size_t>(p) * 8, host::kAllocZeroed));
  if (node->designRow == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  node->designRows = nullptr;
  if (node->fromSourceStmt == 0) {
    // Row k of designRows is the design row of the k-th record written to the analysis file
    // (the index the record carries as its observation number); at most every observation of
    // the group is written.
    if (*groupSize < 0) *groupSize = GroupSize(ctx->components->inputData);
    const std::int64_t n = *groupSize;
    const auto bytes = static_cast<std::size_t>(n > 0 ? n : 1) * static_cast<std::size_t>(p) * 8;
    node->designRows = static_cast<double*>(ops.poolAlloc(ad->resultsPool, bytes, host::kAllocZeroed));
    if (node->designRows == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
  }
  if (node->kind == kModelNone) node->kind = kModelCox;
  return 0;
}

namespace {

// Counts the observation under the first CLASS variable of the model whose non-missing value is
// none of its levels (a missing value is no unseen level: it is reported as missing).
void CountUnseenLevel(const LevContext* lc, std::int32_t column, std::vector<UnseenLevel>* unseen) {
  const lev::LevModel* m = lc->model;
  for (int i = 0; i < m->nClass; ++i) {
    const lev::LevClassVar& cv = m->classVars[i];
    if (cv.var == nullptr || lc->levelIdx[i] >= 0 || cv.fmtLen <= 0 || lc->fmtVal[i] == nullptr) continue;
    std::string level(lc->fmtVal[i], static_cast<std::size_t>(cv.fmtLen));
    const std::size_t first = level.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    level = level.substr(first, level.find_last_not_of(' ') - first + 1);
    if (level == ".") continue;
    const std::string variable(cv.var->name, static_cast<std::size_t>(cv.var->nameLen));
    for (UnseenLevel& u : *unseen) {
      if (u.column == column && u.variable == variable && u.level == level) {
        ++u.count;
        return;
      }
    }
    unseen->push_back({column, variable, level, 1});
    return;
  }
}

}  // namespace

int ScoreSources(ProcContext* ctx, double* rec, std::int64_t row, std::int64_t* leftOut, bool* excluded,
                 bool* excludedByOther, std::vector<UnseenLevel>* unseen) {
  *excluded = false;
  *excludedByOther = false;
  for (SourceNode* n = ctx->sourceTail; n != nullptr; n = n->prev) {
    if (n->unusable != 0) continue;
    LevContext* lc = n->model;
    const std::int32_t st = lev::zlevrgd(lc, nullptr, nullptr, nullptr);
    if ((st & (lev::kObsExplMissing | lev::kObsUnknownLevel | lev::kObsEffectFailed)) != 0 ||
        lev::zlevrgx(lc, nullptr, nullptr, n->designRow) != 0) {
      *excluded = true;
      if (n->isCurrentModel == 0) *excludedByOther = true;
      if (leftOut != nullptr) ++leftOut[n->column];
      if (unseen != nullptr && (st & lev::kObsUnknownLevel) != 0) CountUnseenLevel(lc, n->column, unseen);
      continue;
    }
    const std::int32_t p = lc->model->nParm;
    const double* beta = n->estObject->data;
    double eta = 0;
    for (std::int32_t j = 0; j < p; ++j) eta += beta[j] * n->designRow[j];
    rec[4 + n->column] = OrientedScore(n->kind, eta);
    if (n->designRows != nullptr) {
      std::memcpy(n->designRows + row * p, n->designRow, static_cast<std::size_t>(p) * 8);
    }
  }
  return 0;
}

std::string_view StoreSourceName(const SourceNode*) { return "SOURCE="; }

}  // namespace kav
