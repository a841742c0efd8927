// The ROC/AUC driver: one request of the request list for the current BY group. It reads the
// request's flags, looks its method up in the method table (roc_methods.h), fixes the time
// points (the listed times within the range of the event times, or every event time) with
// their result slots, runs the method's entry points and hands the results to the request's
// output.
#include "roc/auc.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "numeric/random.h"
#include "numeric/kernels.h"
#include "numeric/missing.h"
#include "roc/auc_work.h"
#include "roc/competing.h"
#include "tables/table_builder.h"

namespace kav {

namespace {

constexpr std::int64_t kLargestSeed = 9007199254740992LL;  // 2^53

// The product a request computes: its listed times give the ROC curves, else differences when
// an AUC request asks for them, else AUC(t).
AucProduct ProductOf(const AnalysisRequest& r) {
  if (r.usesTimes != 0) return AucProduct::kCurves;
  return r.isAuc != 0 && r.isDiff != 0 ? AucProduct::kDifferences : AucProduct::kAuc;
}

// The message that a method with AUC(t) does not compute the curves or the differences.
int LackingMessage(AucProduct product) {
  return product == AucProduct::kCurves ? 391 : 392;
}

// The resampling settings of a request whose method has standard errors.
void ReadResampling(const AnalysisRequest& r, AucWork* w) {
  if (r.seed > kLargestSeed) {
    host::xpmlog(host::kProcCatalog, 102, static_cast<long long>(r.seed));
    host::xexit(2000);
  }
  w->seed = r.seed;
  if (w->seed == 0) zranms(&w->seed, 1);
  w->samples = r.samples;
  w->stdErr = r.rocStdErr;
  w->alpha = r.alpha > 0 && r.alpha < 1 ? r.alpha : 0.05;
  w->z = -zprobit(0.5 * w->alpha);  // upper alpha/2 quantile, from the accurate tail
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
    // One warning for the first time after the last event time, one for the first before the
    // first event time; the group's other requests (the same list) do not repeat them.
    bool warnedAfter = false, warnedBefore = false;
    const auto warn = [&](int number, double t, double bound, double* logged) {
      if (*logged != t) host::xpmlog(host::kProcCatalog, number, t, bound);
      *logged = t;
      RaiseReturnCode(ctx, kReturnWarning);
    };
    for (std::int32_t i = 0; i < r->timeCount; ++i) {
      const double t = r->timeValues[i];
      if (IsMissing(last) || t > last) {
        if (!warnedAfter) warn(105, t, last, &w->ad->afterLastWarned);
        warnedAfter = true;
        continue;
      }
      if (t < first) {
        if (!warnedBefore) warn(106, t, first, &w->ad->beforeFirstWarned);
        warnedBefore = true;
        continue;
      }
      if (w->strict && t == first) {
        // A failure exactly at t is no case under the strict convention: nothing precedes t.
        host::xpmlog(host::kProcCatalog, 716, t);
        RaiseReturnCode(ctx, kReturnWarning);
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
    bool firstEvent = true;
    for (std::int64_t b = 0; b < v.blocks; ++b) {
      if (!(v.BlockEvents(b) > 0)) continue;
      // Under the strict convention the first event time has no case before it.
      const bool skip = firstEvent && w->strict;
      firstEvent = false;
      if (skip) continue;
      TimePoint tp;
      tp.time = v.blockTime[static_cast<std::size_t>(b)];
      tp.blocksUpTo = b + 1;
      w->times.push_back(tp);
    }
    w->timeCount = static_cast<std::int32_t>(w->times.size());
  }
  for (std::size_t i = 0; i < w->times.size(); ++i) {
    TimePoint& tp = w->times[i];
    tp.pos = static_cast<std::int32_t>(i);
    tp.casesUpTo = tp.blocksUpTo;
    if (w->strict && tp.casesUpTo > 0 && v.blockTime[static_cast<std::size_t>(tp.casesUpTo - 1)] == tp.time) {
      --tp.casesUpTo;
    }
  }
  if (w->timeCount == 1 && w->plot != 0) {
    host::xpmlog(host::kProcCatalog, 107, w->times.front().time);
    RaiseReturnCode(ctx, kReturnWarning);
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
  // Under competing risks with definition-2 controls, a subject with a competing event before t
  // is a control: the estimator itself says where none is left.
  if (w->competing && w->controls == kControlsNoEventOfInterest) return;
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
      RaiseReturnCode(ctx, kReturnWarning);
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

bool Usable(double a) { return !IsMissing(a) && a > 0; }

// The method's estimate into the slots (and the cells of a curve request), the pairs of a
// differences request, then the standard errors when they are asked for. 0, or 1 when the
// request is abandoned.
int RunEstimator(ProcContext* ctx, AucWork* w) {
  if (w->times.empty() || w->S <= 0 || w->view->blocks <= 0) return 1;
  const RocMethod& m = *w->estimator;
  if (m.estimate(w, w->product == AucProduct::kCurves ? &w->cells : nullptr) != 0) return 1;
  if (w->product == AucProduct::kDifferences) FormPairs(w);
  if (w->product == AucProduct::kCurves || !HasStdErrors(w)) return 0;
  return m.resample(ctx, w, w->product);
}

// The request's output: curves go to OUTROC= or their graphs; differences to their graph or
// table; AUC(t) to OUTAUC=, the integrated AUC, its graph or its table.
void Output(ProcContext* ctx, AnalysisRequest* r, AucWork* w) {
  bool wroteData = false;
  if (w->product == AucProduct::kCurves) {
    if (w->outContext != nullptr) {
      OutTROC(ctx, w);
      wroteData = true;
    } else {
      PlotTROC(ctx, w);
    }
  } else if (w->product == AucProduct::kDifferences) {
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
  // The influence-function standard errors under competing risks perturb nothing; their
  // table note says so.
  if (ctx->noPrint != 0 || wroteData || !HasStdErrors(w) || w->competing) return;
  NoteUnperturbedSources(ctx, w->ad);
}

}  // namespace

bool UseEstimator(ProcContext* ctx, const AnalysisRequest& r, const RocMethod* m, AucWork* w) {
  w->limit = r.timeLimit > 0 ? r.timeLimit : kNoTimeLimit;
  w->product = ProductOf(r);
  if (m == nullptr || m->estimate == nullptr || !Computes(*m, kComputesAuc)) {
    // HZ (and any code that names no method) has options but no estimator.
    host::xpmlog(host::kProcCatalog, 110, m != nullptr ? m->keyword : "unknown");
    RaiseReturnCode(ctx, kReturnWarning);
    return false;
  }
  if (!Computes(*m, ComputesBit(w->product))) {
    host::xpmlog(host::kProcCatalog, LackingMessage(w->product), m->keyword);
    RaiseReturnCode(ctx, kReturnWarning);
    return false;
  }
  w->estimator = m;
  if (m->resample != nullptr && w->product != AucProduct::kCurves) ReadResampling(r, w);
  if (m->configure != nullptr) m->configure(r, w);
  return true;
}

void FormPairs(AucWork* w) {
  for (TimePoint& tp : w->times) {
    if (tp.pairs == nullptr) continue;
    for (std::int32_t j = 0; j < w->S; ++j) {
      for (std::int32_t i = 0; i < j; ++i) {
        double* e = tp.pairs + 3 * PairIndex(i, j);
        const double ai = tp.slot[3 * i], aj = tp.slot[3 * j];
        e[0] = Usable(ai) && Usable(aj) ? ai - aj : MissingValue();
        e[1] = 0;
        e[2] = MissingValue();
      }
    }
  }
}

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
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusAbandoned;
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
  w->rocCurves = r->usesTimes;
  w->diff = r->isAuc != 0 ? r->isDiff : 0;
  w->plot = r->isAuc != 0 ? r->asGraph : 0;
  w->panel = r->curveOption == 0 ? 1 : 0;
  w->panel2 = r->curveFlag;
  w->systematic = r->option;
  w->strict = r->timeTies == kTimeTiesStrict;
  w->outContext = r->outData;
  AnalysisData* ad = ctx->analysisData;
  w->ad = ad;
  const RocMethod* method = FindRocMethod(r->method);
  if (ad != nullptr && ad->eventCodeCount > 0) {
    method = UseCompetingVariant(ctx, *r, method, w.get());
    if (method == nullptr) return kStatusOk;  // not built for competing risks: 702 said so
  }
  if (ad != nullptr && ad->riskSet != nullptr) {
    // Every estimator of AUC(t) takes the rows at risk at t to be those whose own time is t or
    // later, in one population: (start, stop] rows and strata would be counted in the wrong
    // risk sets, so the request is refused by name.
    host::xpmlog(host::kProcCatalog, 862, std::string_view(method != nullptr ? method->keyword : "?"), RiskSetText(ad));
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusOk;
  }
  if (!UseEstimator(ctx, *r, method, w.get())) return kStatusOk;
  if (ad == nullptr || !HasGroupView(ad) || ad->recordCount == 0) return kStatusAbandoned;
  w->S = ad->labelCount;
  if (w->diff != 0 && w->S < 2) {
    host::xpmlog(host::kProcCatalog, 101, std::string_view("AUC differences need at least two sources; the request is ignored."));
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusOk;
  }
  w->view = GroupSurvivalView(ad);
  if (w->view == nullptr) {
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusAbandoned;
  }
  if (w->rocCurves != 0 && (r->timeCount <= 0 || r->timeValues == nullptr)) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusAbandoned;
  }
  bool anyEvent = false;
  for (std::int64_t b = 0; b < w->view->blocks && !anyEvent; ++b) anyEvent = w->view->BlockEvents(b) > 0;
  if (!anyEvent) {  // no case at any time: nothing to estimate, a warning ends the request
    host::xpmlog(host::kProcCatalog, 246);
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusOk;
  }
  try {
    SetTimePoints(ctx, r, w.get());
    if (w->times.empty()) return kStatusOk;  // every listed time was dropped, with its warning
    AttachSlots(w.get());
    if (w->product == AucProduct::kCurves) w->cells.Init(*w->view, w->times.size());
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusAbandoned;
  }
  if (RunEstimator(ctx, w.get()) != 0) {
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusAbandoned;
  }
  if (w->product != AucProduct::kCurves) DropTimesWithoutControls(ctx, w.get());
  if (output) Output(ctx, r, w.get());
  return kStatusOk;
}

}  // namespace kav
