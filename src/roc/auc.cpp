// The ROC/AUC driver: one request of the request list for the current BY group. It reads the
// request's flags, chooses the estimator by the ROC method, fixes the time points (the listed
// times within the range of the event times, or every event time) with their result slots,
// runs the estimator and hands the results to the request's output.
#include "roc/auc.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "numeric/random.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"
#include "roc/auc_work.h"
#include "tables/table_builder.h"

namespace kav {

namespace {

constexpr std::int64_t kLargestSeed = 9007199254740992LL;  // 2^53

const char* MethodName(std::uint32_t method) {
  switch (method) {
    case kRocRecursive: return "RECURSIVE";
    case kRocIpcw: return "IPCW";
    case kRocKm: return "KM";
    case kRocNne: return "NNE";
    case kRocHz: return "HZ";
    default: return "unknown";
  }
}

// Chooses the mode and the estimator settings. Returns false (after a message) when the request
// cannot be computed.
bool SelectMethod(ProcContext* ctx, AnalysisRequest* r, AucWork* w) {
  const int group = w->rocCurves != 0 ? 8 : w->diff != 0 ? 4 : 0;
  w->limit = r->timeLimit > 0 ? r->timeLimit : kNoTimeLimit;
  switch (r->method) {
    case kRocRecursive:
      w->mode = group + (w->rocCurves != 0 ? 2 : 0);
      break;
    case kRocIpcw:
      w->mode = group + 1;
      if (w->rocCurves == 0) {
        if (r->seed > kLargestSeed) {
          host::xpmlog(host::kProcCatalog, 102, static_cast<long long>(r->seed));
          host::xexit(2000);
        }
        w->seed = r->seed;
        if (w->seed == 0) zranms(&w->seed, 1);
        w->samples = r->samples;
        w->stdErr = r->rocStdErr;
        w->alpha = r->alpha > 0 && r->alpha < 1 ? r->alpha : 0.05;
        w->z = -zprobit(0.5 * w->alpha);  // upper alpha/2 quantile, from the accurate tail
      }
      break;
    case kRocKm:
    case kRocNne:
      w->mode = group + (w->rocCurves != 0 ? 0 : 2);
      w->span = r->span > 0 ? r->span : 0.05;
      w->nneOption = r->hlpOption;
      w->nne = r->method == kRocNne ? 1 : 0;
      break;
    default:
      // HZ (and any unknown code) has options but no estimator.
      host::xpmlog(host::kProcCatalog, 110, MethodName(r->method));
      RaiseReturnCode(ctx, 4);
      return false;
  }
  return true;
}

// The time points: every event time, or the listed times within the event range.
void SetTimePoints(ProcContext* ctx, AnalysisRequest* r, AucWork* w) {
  const RocView& v = *w->view;
  std::vector<double> kept;
  if (r->timeCount > 0 && r->timeValues != nullptr) {
    double first = MissingValue(), last = MissingValue();
    for (std::int64_t b = 0; b < v.blocks; ++b) {
      if (v.BlockEvents(b) > 0) {
        if (IsMissing(first)) first = v.blockTime[static_cast<std::size_t>(b)];
        last = v.blockTime[static_cast<std::size_t>(b)];
      }
    }
    bool warnedAfter = false, warnedBefore = false;
    for (std::int32_t i = 0; i < r->timeCount; ++i) {
      const double t = r->timeValues[i];
      if (IsMissing(last) || t > last) {
        if (!warnedAfter) {
          host::xpmlog(host::kProcCatalog, 105, t, last);
          RaiseReturnCode(ctx, 4);
          warnedAfter = true;
        }
        continue;
      }
      if (t < first) {
        if (!warnedBefore) {
          host::xpmlog(host::kProcCatalog, 106, t, first);
          RaiseReturnCode(ctx, 4);
          warnedBefore = true;
        }
        continue;
      }
      kept.push_back(t);
    }
    w->timeCount = static_cast<std::int32_t>(kept.size());
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    for (double t : kept) {
      TimePoint tp;
      tp.time = t;
      tp.blocksUpTo = BlocksUpTo(v, t);
      w->times.push_back(tp);
    }
  } else {
    for (std::int64_t b = 0; b < v.blocks; ++b) {
      if (!(v.BlockEvents(b) > 0)) continue;
      TimePoint tp;
      tp.time = v.blockTime[static_cast<std::size_t>(b)];
      tp.blocksUpTo = b + 1;
      w->times.push_back(tp);
    }
    w->timeCount = static_cast<std::int32_t>(w->times.size());
  }
  for (std::size_t i = 0; i < w->times.size(); ++i) w->times[i].pos = static_cast<std::int32_t>(i);
  if (w->timeCount == 1 && w->plot != 0) {
    host::xpmlog(host::kProcCatalog, 107, w->times.front().time);
    RaiseReturnCode(ctx, 4);
    w->plot = 0;
  }
}

// Result slots: S x 3 doubles per time point, and for differences the pair arrays.
void AttachSlots(AucWork* w) {
  const auto S = static_cast<std::size_t>(w->S);
  const std::size_t K = w->times.size();
  const std::size_t per = 3 * S;
  const std::size_t pairs = w->diff != 0 ? 3 * (S * (S + 1) / 2) : 0;
  w->slots.assign(K * (per + pairs), MissingValue());
  for (std::size_t i = 0; i < K; ++i) {
    w->times[i].slot = w->slots.data() + i * (per + pairs);
    w->times[i].pairs = pairs > 0 ? w->times[i].slot + per : nullptr;
  }
}

// AUC(t) compares cases (T <= t) with controls (T > t); where no observation is left after t
// there is no control and AUC(t) is not defined, whatever the method: its estimate and standard
// error are missing (so the integrated AUC leaves it out), with one warning per BY group (the
// group's requests share their time points, so a second request would only repeat it).
void DropTimesWithoutControls(ProcContext* ctx, AucWork* w) {
  const RocView& v = *w->view;
  // after[b] = weight of the blocks b, b+1, ... (observations later than block b-1).
  std::vector<double> after(static_cast<std::size_t>(v.blocks) + 1, 0.0);
  for (auto b = static_cast<std::size_t>(v.blocks); b-- > 0;) after[b] = after[b + 1] + v.blockTotal[b];
  bool warned = false;
  for (TimePoint& tp : w->times) {
    if (after[static_cast<std::size_t>(tp.blocksUpTo)] > 0) continue;
    if (!warned) {
      if (w->ad->noControlWarned == 0) host::xpmlog(host::kProcCatalog, 245, tp.time);
      w->ad->noControlWarned = 1;
      RaiseReturnCode(ctx, 4);
      warned = true;
    }
    for (std::int32_t k = 0; k < w->S; ++k) tp.slot[3 * k] = tp.slot[3 * k + 2] = MissingValue();
    if (tp.pairs == nullptr) continue;
    for (std::int32_t j = 0; j < w->S; ++j) {
      for (std::int32_t i = 0; i < j; ++i) {
        double* e = tp.pairs + 3 * PairIndex(i, j);
        e[0] = e[2] = MissingValue();
      }
    }
  }
}

int RunEstimator(ProcContext* ctx, AucWork* w) {
  switch (w->mode) {
    case 0: case 4: case 10: return ComputeSurvAucCD(ctx, w);
    case 1: case 9: return ComputeSurvAucUno(ctx, w);
    case 5: case 6: return ComputeSurvAucDiff(ctx, w);
    case 2: case 8: return ComputeSurvAucHLP(ctx, w);
    default: return 1;
  }
}

void Output(ProcContext* ctx, AnalysisRequest* r, AucWork* w) {
  bool wroteData = false;
  if (w->rocCurves != 0) {
    if (w->outContext != nullptr) {
      OutTROC(ctx, w);
      wroteData = true;
    } else {
      PlotTROC(ctx, w);
    }
  } else if (w->diff != 0) {
    if (w->plot != 0) {
      PlotAUC(ctx, w);
    } else if (ctx->noPrint == 0) {
      (void)PrepareAUCDiffData(ctx, w);  // 1: nothing to print (no time points, one source only)
    }
  } else if (w->outContext != nullptr) {
    OutAUC(ctx, w);
    wroteData = true;
  } else if (r->isIauc != 0) {
    PrintIAUC(ctx, w);
  } else if (w->plot != 0) {
    PlotAUC(ctx, w);
  } else if (ctx->noPrint == 0) {
    (void)PrepareAUCData(ctx, w);  // 1: nothing to print (no time points or sources)
  }
  if (ctx->noPrint != 0 || wroteData || !((w->mode == 1 || w->mode == 5) && w->stdErr != 0)) return;
  NoteUnperturbedSources(ctx, w->ad);
}

}  // namespace

int zrskauc(ProcContext* ctx, AnalysisRequest* r) {
  std::unique_ptr<AucWork> w(new (std::nothrow) AucWork);
  if (w == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  return AucRun(ctx, r, w.get(), true);
}

int AucRun(ProcContext* ctx, AnalysisRequest* r, AucWork* work, bool output) {
  struct Holder {
    AucWork* p;
    AucWork* get() const { return p; }
    AucWork* operator->() const { return p; }
  } w{work};
  const auto& ops = host::Ops();
  if (ops.poolCreate(&w->pool, 1024, host::kPoolCreate) != 0 || w->pool == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    RaiseReturnCode(ctx, 4);
    return 3;
  }
  struct PoolGuard {
    AucWork* w;
    ~PoolGuard() {
      if (w->pool != nullptr) host::Ops().poolDelete(w->pool);
      w->pool = nullptr;
    }
  } guard{w.get()};
  w->context = ctx;
  w->request = r;
  w->kind = r->kind;
  w->rocCurves = r->usesTimes;
  w->diff = r->isAuc != 0 ? r->isDiff : 0;
  w->plot = r->isAuc != 0 ? r->asGraph : 0;
  w->panel = r->curveOption == 0 ? 1 : 0;
  w->panel2 = r->curveFlag;
  w->systematic = r->option;
  w->outContext = r->outData;
  w->method = r->method;
  AnalysisData* ad = ctx->analysisData;
  w->ad = ad;
  if (!SelectMethod(ctx, r, w.get())) return 0;
  if (ad == nullptr || !HasGroupView(ad) || ad->recordCount == 0) return 3;
  w->S = ad->labelCount;
  if (w->diff != 0 && w->S < 2) {
    host::xpmlog(host::kProcCatalog, 101, std::string_view("AUC differences need at least two sources; the request is ignored."));
    RaiseReturnCode(ctx, 4);
    return 0;
  }
  w->view = GroupSurvivalView(ad);
  if (w->view == nullptr) {
    RaiseReturnCode(ctx, 4);
    return 3;
  }
  if (w->rocCurves != 0 && (r->timeCount <= 0 || r->timeValues == nullptr)) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    RaiseReturnCode(ctx, 4);
    return 3;
  }
  bool anyEvent = false;
  for (std::int64_t b = 0; b < w->view->blocks && !anyEvent; ++b) anyEvent = w->view->BlockEvents(b) > 0;
  if (!anyEvent) {  // no case at any time: nothing to estimate, a warning ends the request
    host::xpmlog(host::kProcCatalog, 246);
    RaiseReturnCode(ctx, 4);
    return 0;
  }
  try {
    SetTimePoints(ctx, r, w.get());
    if (w->times.empty()) return 0;  // every listed time was dropped, with its warning
    AttachSlots(w.get());
    if (w->rocCurves != 0) w->cells.Init(*w->view, w->times.size());
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    RaiseReturnCode(ctx, 4);
    return 3;
  }
  if (RunEstimator(ctx, w.get()) != 0) {
    RaiseReturnCode(ctx, 4);
    return 3;
  }
  if (w->rocCurves == 0) DropTimesWithoutControls(ctx, w.get());
  if (output) Output(ctx, r, w.get());
  return 0;
}

}  // namespace kav
