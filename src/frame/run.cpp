// The run driver: one run per BY group. Builds the request list once per step, prepares the
// run's analysis data, gives every source its own copies of estimates and covariance, runs the
// data pass and executes the requests in list order.
#include <cmath>
#include <cstring>

#include "concordance/concordance.h"
#include "data/analysis_data.h"
#include "data/data_pass.h"
#include "frame/module.h"
#include "frame/seams.h"
#include "roc/auc.h"
#include "store/store_api.h"
#include "tables/table_builder.h"

namespace kav {

namespace {

void AppendSource(ProcContext* ctx, SourceNode* node) {
  node->prev = ctx->sourceTail;
  if (ctx->sourceTail != nullptr) {
    ctx->sourceTail->next = node;
  } else {
    ctx->sourceHead = node;
  }
  ctx->sourceTail = node;
}

void Warn(ProcContext* ctx, int number, const char* label, std::int32_t len) {
  host::xpmlog(host::kProcCatalog, number,
               std::string_view(label != nullptr ? label : "", label != nullptr
                                                                    ? static_cast<std::size_t>(len)
                                                                    : 0));
  RaiseReturnCode(ctx, 4);
}

// Store sources: load each store's model for this BY group and copy its estimates.
int RunStoreSources(ProcContext* ctx) {
  AnalysisData* ad = ctx->analysisData;
  ModelComponents* mc = ctx->components;
  for (SourceNode* n = ctx->sourceHead; n != nullptr; n = n->next) {
    if (n->isCurrentModel != 0 || n->isRocStatement != 0) continue;
    ctx->curStore = n->store;
    ctx->curModel = n->model;
    ctx->curSourceIndex = static_cast<std::uint32_t>(n->storeIndex);
    ctx->curGroup = n->group;
    ctx->curLevels = n->levels;
    const int rc = (ctx->byGroups != 0 && StoreHasByVars(n->store)) ? LoadComponentsBY(ctx)
                                                                     : LoadComponents(ctx);
    if (rc != 0) return rc;
    if (StoreFailed(n->store)) {
      n->unusable = 1;
      Warn(ctx, 212, n->label, n->labelLen);
      continue;
    }
    n->unusable = 0;
    const std::int32_t p = LevParmCount(n->model);
    if (p == 0) {
      n->unusable = 1;
      Warn(ctx, 213, n->label, n->labelLen);
      continue;
    }
    if (StoreWantsInfo(n->store)) PrintStoreInfo(ctx);
    if (mc->estObject != nullptr) {
      n->estObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
      if (n->estObject == nullptr) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      (void)CopyTheObject(ctx, 2, mc->estObject->data, p, n->estObject);  // p > 0: cannot fail
    }
    if (mc->covObject != nullptr) {
      n->covObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
      if (n->covObject == nullptr) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      (void)CopyTheObject(ctx, 3, mc->covObject->data, p, n->covObject);  // p > 0: cannot fail
    }
    if (p == 1 && n->covObject != nullptr && n->covObject->data != nullptr &&
        n->covObject->data[0] == 0.0) {
      n->unusable = 1;
      Warn(ctx, 213, n->label, n->labelLen);
    } else {
      ad->loadedFlags[0] = 0;
      ad->loadedFlags[1] = 0;
      mc->estObject = nullptr;
      mc->covObject = nullptr;
    }
  }
  return 0;
}

// The procedure that fitted the current model: the second part of the report path.
std::string_view FitterName(const ProcContext* ctx) {
  const ReportContext* rc = ctx->reportCtx;
  return rc != nullptr && rc->part2 != nullptr
             ? std::string_view(rc->part2, static_cast<std::size_t>(rc->part2Len))
             : std::string_view();
}

// ROC statements naming effects become sub-model sources.
int RunRocStatements(ProcContext* ctx) {
  for (RocStatement* s = ctx->rocStmtHead; s != nullptr; s = s->next) {
    if (s->notFound != 0 || s->failed != 0) {
      Warn(ctx, s->notFound != 0 ? 210 : 211, s->label, s->labelLen);
      // A node made in an earlier BY group keeps that group's estimates: it is not scored.
      if (s->source != nullptr) s->source->unusable = 1;
      continue;
    }
    if (s->source == nullptr) {
      auto* n = static_cast<SourceNode*>(PoolGet(ctx->permPool, sizeof(SourceNode), host::kAllocZeroedRecord));
      if (n == nullptr) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
      AppendSource(ctx, n);
      s->source = n;
      n->label = s->label;
      n->labelLen = s->labelLen;
    }
    SourceNode* n = s->source;
    n->isRocStatement = 1;
    n->kind = kModelCox;
    n->hazOption = ctx->components->hazOption;
    if (FitterName(ctx) == "AFTFIT") {
      // A sub-model of an AFT model: the model's distribution with the sub-model's own scale.
      n->kind = kModelAft;
      SelectAftRoutines(ctx->components->distribution, n);
      n->distScale = s->distScale;
      n->logTime = ctx->components->logTime;
    }
    if (int rc = BuildSubModelSource(ctx, s, n); rc != 0) return rc;
  }
  return 0;
}

// The current model: its node is made on the first run; its copies are renewed every run.
int RunCurrentModel(ProcContext* ctx) {
  ModelComponents* mc = ctx->components;
  if (mc->noCurrentModel != 0) return 0;
  if (mc->model != nullptr && LevParmCount(mc->model) == 0) return 0;
  if (ctx->currentSource == nullptr) {
    auto* n = static_cast<SourceNode*>(PoolGet(ctx->permPool, sizeof(SourceNode), host::kAllocZeroedRecord));
    if (n == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    AppendSource(ctx, n);
    n->isCurrentModel = 1;
    ctx->storeSourceCount += 1;
    ctx->currentSource = n;
  }
  SourceNode* n = ctx->currentSource;
  if (ctx->modelLabel != nullptr) {
    n->label = ctx->modelLabel;
    n->labelLen = static_cast<std::int32_t>(std::strlen(ctx->modelLabel));
  }
  n->model = mc->model;
  if (n->model == nullptr) return kStatusStop;
  const std::int32_t p = LevParmCount(n->model);
  if (mc->estimates != nullptr) {
    n->estObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
    if (n->estObject == nullptr) OutOfMemory(ctx);
    // With p = 0 the copy fails (13) and leaves the object empty; the source's scoring then
    // stops on a model without parameters.
    (void)CopyTheObject(ctx, 2, mc->estimates, p, n->estObject);
  }
  if (mc->covariance != nullptr) {
    // Rows of parameters whose estimate is exactly 0 (aliased) stay zero in the copy.
    const auto packed = static_cast<std::size_t>(p) * static_cast<std::size_t>(p + 1) / 2;
    auto* cov = static_cast<double*>(PoolGet(ctx->objectPool, packed * 8, host::kAllocZeroedRecord));
    if (cov == nullptr) OutOfMemory(ctx);
    for (std::int32_t i = 0; i < p; ++i) {
      const double est = mc->estimates != nullptr ? mc->estimates[i] : 1.0;
      if (est == 0.0) continue;  // a missing (NaN) estimate compares unequal and keeps its row
      for (std::int32_t j = 0; j <= i; ++j) {
        const std::size_t at = static_cast<std::size_t>(i) * static_cast<std::size_t>(i + 1) / 2 +
                               static_cast<std::size_t>(j);
        cov[at] = mc->covariance[at];
      }
    }
    n->covObject = static_cast<ParmObject*>(PoolGet(ctx->objectPool, sizeof(ParmObject), host::kAllocZeroedRecord));
    if (n->covObject == nullptr) OutOfMemory(ctx);
    (void)CopyTheObject(ctx, 3, cov, p, n->covObject);  // as for the estimates
  }
  mc->estimates = nullptr;
  mc->covariance = nullptr;
  const std::string_view fitter = FitterName(ctx);
  if (fitter == "AFTFIT") {
    n->kind = kModelAft;
    SelectAftRoutines(mc->distribution, n);
    n->distScale = mc->distScale;
    n->distShape = mc->distShape;
    n->logTime = mc->logTime;
  } else if (fitter == "HAZFIT") {
    n->kind = kModelCox;
    n->hazOption = mc->hazOption;
  }
  return 0;
}

// The run's table builder over the report handle, with the path prefix "part1.part2" when both
// parts of the report context are set. The builder belongs to the results pool.
TableBuilder* MakeTableBuilder(ProcContext* ctx, host::Pool* pool) {
  auto* tb = static_cast<TableBuilder*>(PoolGet(pool, sizeof(TableBuilder)));
  if (tb == nullptr) OutOfMemory(ctx);
  const ReportContext* rc = ctx->reportCtx;
  if (rc->report != nullptr && rc->part1Len > 0 && rc->part2Len > 0) {
    const host::ReportOps* r = host::Ops().report;
    tb->report = static_cast<host::ReportObject*>(rc->report);
    host::ReportText* first = r->rvxtxts("%*s", 3, rc->part1Len, rc->part1);
    host::ReportText* second = r->rvxtxts("%*s", 3, rc->part2Len, rc->part2);
    tb->pathPrefix = r->rvxtxts("%k.%k", -1, first, second);
    tb->ctx = ctx;
  }
  return tb;
}

host::Statement* FindModelStatement() {
  if (v_global_gcb_anchor == nullptr || v_global_gcb_anchor->detached != 0 ||
      v_global_gcb_anchor->process == nullptr) {
    return nullptr;
  }
  host::Statement* anchor = v_global_gcb_anchor->process->statements;
  for (host::Statement* s = anchor != nullptr ? anchor->next : nullptr; s != nullptr;
       s = s->next) {
    if (StatementIs(s, "MODEL")) return s;
  }
  return nullptr;
}

}  // namespace

int zrsksetp(ProcContext* ctx) {
  if (ctx->analysisData == nullptr) {
    ctx->analysisData =
        static_cast<AnalysisData*>(PoolGet(ctx->permPool, sizeof(AnalysisData), host::kAllocZeroedRecord));
    if (ctx->analysisData == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
  }
  AnalysisData* ad = ctx->analysisData;
  if (ad->resultsPool == nullptr) {
    if (ctx->components == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    if (host::Ops().poolCreate(&ad->resultsPool, 1024, host::kPoolCreate) != 0 || ad->resultsPool == nullptr) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    ad->loadedFlags = static_cast<std::int16_t*>(PoolGet(ad->resultsPool, 4));
    if (ad->loadedFlags == nullptr) OutOfMemory(ctx);
    if (ad->treeExt == nullptr) {
      ad->treeExt = static_cast<const host::TreeExtension*>(host::Ops().loadExtension("hxeavl", 6));
      if (ad->treeExt == nullptr) {
        host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
        return kStatusNoMemory;
      }
    }
    if (ctx->reportCtx != nullptr && ctx->reportCtx->report != nullptr) {
      ad->tableBuilder = MakeTableBuilder(ctx, ad->resultsPool);
    }
  }
  ad->labelCount = 1;
  ad->labels = static_cast<SourceLabel*>(PoolGet(ad->resultsPool, sizeof(SourceLabel)));
  auto* text = static_cast<char*>(PoolGet(ad->resultsPool, 32));
  if (ad->labels == nullptr || text == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  int len = host::xpsstr(text, 32, "%s", "Linear Predictor");
  if (len < 0) len = static_cast<int>(std::strlen(text));
  ad->labelWidth = len;
  ad->labels[0].name = text;
  ad->labels[0].nameLen = static_cast<std::int16_t>(len);
  return 0;
}

int zrskstm(ProcContext* ctx, int keep) {
  int status = 0;
  [&] {
    if (ctx->components == nullptr || ctx->components->inputData == nullptr) {
      status = kStatusStop;
      return;
    }
    if (ctx->requests == nullptr) {
      ctx->requests = TranslateROCINFO(ctx);
      if (ctx->requests == nullptr) return;  // nothing to do: status 0
    }
    if ((status = zrsksetp(ctx)) != 0) return;
    if (ctx->analysisData == nullptr) {
      status = kStatusStop;
      return;
    }
    if ((status = RunStoreSources(ctx)) != 0) return;
    if ((status = RunRocStatements(ctx)) != 0) return;
    if ((status = RunCurrentModel(ctx)) != 0) return;
    if (host::Statement* model = FindModelStatement()) {
      if ((status = zrskdta(ctx, model)) != 0) {
        // Nothing to evaluate (warning 216) ends the group's analysis, not with an error.
        if (status == kStatusSkip) status = 0;
        return;
      }
    }
    for (AnalysisRequest* r = ctx->requests; r != nullptr; r = r->next) {
      if (IsConcordanceRequest(r->kind)) {
        status = zrskcon(ctx, r);
      } else if (IsRocRequest(r->kind)) {
        status = zrskauc(ctx, r);
      }
      if (status != kStatusOk) return;
    }
  }();
  if (keep == 0) zrskfrep(ctx);
  if (status != kStatusOk) host::xpmlog(host::kProcCatalog, 201);
  return status;
}

}  // namespace kav
