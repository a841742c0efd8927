// The option block becomes the ordered list of analysis requests: concordance first, then the
// ROC/AUC requests in a fixed order; requests whose needs are not met are dropped with a
// warning.
#include "frame/module.h"
#include "roc/roc_methods.h"

namespace kav {

namespace {

constexpr std::int32_t kDefaultSamples = 50;

std::int32_t Samples(std::int32_t n) { return n <= 0 ? kDefaultSamples : n; }

struct Builder {
  ProcContext* ctx;
  AnalysisRequest* head = nullptr;
  AnalysisRequest* tail = nullptr;
  bool failed = false;

  AnalysisRequest* Append(std::uint32_t kind) {
    auto* r = static_cast<AnalysisRequest*>(PoolGet(ctx->permPool, sizeof(AnalysisRequest)));
    if (r == nullptr) {
      failed = true;
      return nullptr;
    }
    r->kind = kind;
    if (tail != nullptr) {
      tail->next = r;
    } else {
      head = r;
    }
    tail = r;
    return r;
  }
};

void Drop(ProcContext* ctx, int message) {
  host::xpmlog(host::kProcCatalog, message);
  RaiseReturnCode(ctx, kReturnWarning);
}

// Whether the standard errors of a method come from the perturbation resampling, which needs
// the influence rows that only the Breslow and Efron ties give.
bool ResamplesRoc(std::uint32_t method) {
  const RocMethod* m = FindRocMethod(method);
  return m != nullptr && Computes(*m, kComputesStdErrors);
}

}  // namespace

AnalysisRequest* TranslateROCINFO(ProcContext* ctx) {
  RocInfo* ri = ctx->rocInfo;
  if (ri == nullptr) return nullptr;
  const std::int32_t hazOption = ctx->components != nullptr ? ctx->components->hazOption : 0;
  const double timeLimit = ri->timeLimit >= 0 ? ri->timeLimit : kNoTimeLimit;
  Builder b{ctx};

  if (ri->concStdErr != 0 && ri->concType == kConcUno && hazOption > kTiesEfron) {
    host::xpmlog(host::kProcCatalog, 202);
    ri->concStdErr = 0;
  }
  if (ri->times != nullptr && ri->times->label != nullptr) ctx->modelLabel = ri->times->label;
  if (ri->concType != kConcNone) {
    AnalysisRequest* r = b.Append(ri->concDiff != 0 ? kRequestConcordanceDiff : kRequestConcordance);
    if (r == nullptr) return nullptr;
    r->concType = ri->concType;
    r->concStdErr = ri->concStdErr;
    r->isDiff = ri->concDiff;
    r->option = ri->concOption;
    r->seed = ri->concSeed;
    r->samples = Samples(ri->concSamples);
    r->alpha = ri->concAlpha;
    r->timeLimit = timeLimit;
  }
  if (ri->span == 0) ri->span = 0.05;
  if (ri->rocStdErr != 0 && ResamplesRoc(ri->method) && hazOption > kTiesEfron) {
    host::xpmlog(host::kProcCatalog, 203);
    ri->rocStdErr = 0;
  }
  if (ri->method == kRocNone) return b.head;

  const std::int32_t timeCount = ri->times != nullptr ? ri->times->count : 0;
  double* timeValues = ri->times != nullptr ? ri->times->values : nullptr;
  const bool haveSources = ctx->rocVarCount + ctx->storeSourceCount + ctx->rocStmtCount > 0;

  // Fields shared by every ROC/AUC request.
  auto rocCommon = [&](AnalysisRequest* r) {
    r->method = ri->method;
    r->span = ri->span;
    r->hlpOption = static_cast<std::int16_t>(ri->hlpOption);
    r->timeLimit = timeLimit;
    r->hzOption = ri->hzOption;
    r->hzCount = ri->hzCount;
    r->controls = ri->controls;
    r->timeTies = ri->timeTies;
  };
  // Fields of the AUC requests (kRequestAuc, kRequestAucOut, kRequestAucDiff).
  auto aucCommon = [&](AnalysisRequest* r) {
    rocCommon(r);
    r->isAuc = 1;
    r->seed = ri->rocSeed;
    r->samples = Samples(ri->rocSamples);
    r->rocStdErr = ri->rocStdErr;
    r->alpha = ri->rocAlpha;
    r->option = ri->rocOption;
  };
  auto withTimes = [&](AnalysisRequest* r) {
    r->timeCount = timeCount;
    r->timeValues = timeValues;
  };

  if ((ri->rocFlags & kRocFlagCurves) != 0) {
    if (timeCount == 0) {
      Drop(ctx, 204);
    } else if (AnalysisRequest* r = b.Append(kRequestRocCurves)) {
      rocCommon(r);
      r->usesTimes = 1;
      r->asGraph = 1;
      r->curveOption = static_cast<std::int16_t>(ri->curveOption);
      r->curveFlag = (ri->rocFlags & kRocFlagPanel2) != 0 ? 1 : 0;
      withTimes(r);
    }
  }
  // The AUC and AUC difference plots show every event time, also when AT= times are listed
  // for the tables and data sets.
  if (!b.failed && (ri->rocFlags & kRocFlagAucGraph) != 0) {
    if (AnalysisRequest* r = b.Append(kRequestAuc)) {
      aucCommon(r);
      r->asGraph = 1;
    }
  }
  if (!b.failed && (ri->rocFlags & kRocFlagAucDiffGraph) != 0) {
    if (!haveSources) {
      Drop(ctx, 207);
    } else if (AnalysisRequest* r = b.Append(kRequestAucDiff)) {
      aucCommon(r);
      r->asGraph = 1;
      r->isDiff = 1;
    }
  }
  if (!b.failed && ri->aucTable != 0) {
    if (AnalysisRequest* r = b.Append(kRequestAuc)) {
      aucCommon(r);
      withTimes(r);
    }
  }
  if (!b.failed && ri->aucDiffTable != 0) {
    if (!haveSources) {
      Drop(ctx, 221);
    } else if (AnalysisRequest* r = b.Append(kRequestAucDiff)) {
      aucCommon(r);
      r->isDiff = 1;
      withTimes(r);
    }
  }
  if (!b.failed && ri->curveOut != nullptr) {
    if (timeCount == 0) {
      Drop(ctx, 208);
    } else if (AnalysisRequest* r = b.Append(kRequestRocOut)) {
      rocCommon(r);
      r->outData = ri->curveOut;
      r->usesTimes = 1;
      withTimes(r);
    }
  }
  if (!b.failed && ri->aucOut != nullptr) {
    // OUTAUC= holds the AT= times when they are given, else every event time.
    if (AnalysisRequest* r = b.Append(kRequestAucOut)) {
      aucCommon(r);
      r->outData = ri->aucOut;
      withTimes(r);
    }
  }
  if (!b.failed && ri->iaucTable != 0) {
    if (AnalysisRequest* r = b.Append(kRequestIauc)) {
      rocCommon(r);
      r->isAuc = 1;
      r->isIauc = 1;
    }
  }
  return b.failed ? nullptr : b.head;
}

}  // namespace kav
