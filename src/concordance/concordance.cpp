// The concordance driver: set-up of a request from the BY group's analysis data, Harrell's and
// Uno's estimates per source, Uno's pairwise differences, and the "Concordance" and
// "ConcordanceDiff" tables with their notes.
#include "concordance/concordance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "concordance/competing_concordance.h"
#include "concordance/concordance_work.h"
#include "concordance/risk_set_concordance.h"
#include "numeric/kernels.h"
#include "numeric/random.h"
#include "data/score_prep.h"
#include "numeric/missing.h"

#if __has_include("tables/table_builder.h")
#include "host/report.h"
#include "tables/table_builder.h"
#define KAV_HAVE_TABLE_BUILDER 1
#endif

namespace kav {

namespace {

constexpr std::int64_t kLargestSeed = 9007199254740992LL;  // 2^53
constexpr int kUnoNoRiskSets = 863;   // Uno's concordance refused for (start, stop] rows or strata
constexpr int kRiskSetPairsNote = 864;  // how the pairs of (start, stop] rows or strata are compared
constexpr int kRiskSetStdErrNote = 866;  // their standard error is the infinitesimal jackknife
constexpr int kNoComparablePair = 865;  // no comparable pair within the risk sets
constexpr double kTinyStdErr = 1.491668147e-154;

double Ratio(const PairCounts& c, bool uno) {
  const double conc = uno ? c.smaller : c.larger;
  const double disc = uno ? c.larger : c.smaller;
  const double den = conc + disc + c.tiesX;
  if (!(den > 0)) return MissingValue();
  return (conc + 0.5 * c.tiesX) / den;
}

void Warn(ProcContext* ctx, int number) {
  host::xpmlog(host::kProcCatalog, number);
  RaiseReturnCode(ctx, 4);
}

}  // namespace

void DifferenceTest(double d, double s, double* chiSq, double* prob) {
  if (IsMissing(s) || IsMissing(d)) {
    *chiSq = *prob = MissingValue();
    return;
  }
  // A standard error that vanishes (data that cannot vary) supports no test at all: the
  // chi-square of a non-zero difference would be infinite, so both stay missing.
  if (!(s > kTinyStdErr)) {
    *chiSq = *prob = MissingValue();
    return;
  }
  *chiSq = d == 0 ? 0.0 : (d / s) * (d / s);
  *prob = zpgx2(1.0, *chiSq);
}

int ConcordanceBegin(ProcContext* ctx, AnalysisRequest* r, ConcordanceWork** out) {
  const auto& ops = host::Ops();
  *out = nullptr;
  auto* w = static_cast<ConcordanceWork*>(ops.poolAlloc(ctx->permPool, sizeof(ConcordanceWork),
                                                        host::kAllocZeroed));
  if (w == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  std::memset(static_cast<void*>(w), 0, sizeof *w);
  *out = w;
  w->ctx = ctx;
  w->active = 1;
  w->systematic = r->option;
  // Limits at 1 - ALPHA= (0.05 unless given): the upper alpha/2 normal quantile.
  w->alpha = r->alpha > 0 && r->alpha < 1 ? r->alpha : 0.05;
  w->z = -zprobit(0.5 * w->alpha);
  if (ops.poolCreate(&w->pool, 1024, host::kPoolCreate) != 0 || w->pool == nullptr) {
    w->pool = nullptr;
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kConcordanceAbandoned;
  }
  if (r->concType == kConcUno) {
    w->uno = 1;
    w->unoStdErr = r->concStdErr;
    w->tau = r->timeLimit;
    if (r->seed > kLargestSeed) {
      host::xpmlog(host::kHostCatalog, 859, static_cast<long long>(kLargestSeed));
      host::xexit(2000);
    }
    w->seed = r->seed;
    if (w->seed == 0) zranms(&w->seed, 1);
    w->samples = r->samples;
    w->diff = r->isDiff;
  } else {
    w->harrell = 1;
    w->harrellStdErr = r->concStdErr;
    w->harrellTau = r->timeLimit;
    w->harrellSet = 1;
    w->diff = r->isDiff;
  }
  AnalysisData* ad = ctx->analysisData;
  w->ad = ad;
  if (w->uno != 0 && ad != nullptr && ad->riskSet != nullptr) {
    host::xpmlog(host::kProcCatalog, kUnoNoRiskSets, RiskSetText(ad));
    RaiseReturnCode(ctx, kReturnWarning);
    w->skipped = 1;
    return kConcordanceAbandoned;
  }
  if (w->uno != 0 && w->unoStdErr != 0 && ctx->concNoStdErr != 0) {
    Warn(ctx, 131);
    w->unoStdErr = 0;
  }
  if (w->harrell != 0 && w->harrellStdErr != 0 && (ad == nullptr || ad->recordCount < 4)) {
    Warn(ctx, 132);
    w->harrellStdErr = 0;
  }
  if (ad == nullptr) return 0;
  if (w->uno != 0 && w->unoStdErr != 0 && ad->streamedView != nullptr) {
    // The perturbation resamples the in-memory view: error 249 names the memory it needs.
    LogViewNeedsMemory(ad);
    return kConcordanceAbandoned;
  }
  w->S = ad->labelCount;
  w->n = ad->recordCount;
  w->totalWeight = ad->totalWeight;
  w->ranks = ad->valueCounts;
  w->analysisFile = ad->analysisFile;
  w->analysisRecBytes = ad->analysisRecBytes;
  w->blockCount = ad->blockCountB;
  w->maxTies = ad->maxTies;
  // The first event time: without any event every estimate is missing (Harrell and Uno alike,
  // the table says so); for Uno it must lie before the truncation time, else the request is
  // skipped. Both are warnings that end at most this request.
  if (HasGroupView(ad) && (w->harrell != 0 || w->tau > 0)) {
    const double first = FirstEventTime(ad);
    if (std::isnan(first)) {
      Warn(ctx, 133);
    } else if (w->uno != 0 && first >= w->tau) {
      host::xpmlog(host::kProcCatalog, 134, first, w->tau);
      RaiseReturnCode(ctx, 4);
      w->skipped = 1;
      return kConcordanceAbandoned;
    }
  }
  return 0;
}

namespace {

ConcordanceResult* AllocResults(ConcordanceWork* w, std::size_t count) {
  auto* r = static_cast<ConcordanceResult*>(
      host::Ops().poolAlloc(w->pool, sizeof(ConcordanceResult) * count, host::kAllocZeroed));
  if (r == nullptr) host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
  return r;
}

// Uno's estimate (and perturbation standard error) of every source into results, from the
// sources' pair sums when the caller has them (counts: one per source), else computed here:
// kStatusOk, or kConcordanceAbandoned.
int UnoPerSource(ConcordanceWork* w, const std::vector<PairCounts>* counts = nullptr) {
  w->results = AllocResults(w, static_cast<std::size_t>(w->S));
  if (w->results == nullptr) return kConcordanceAbandoned;
  for (std::int32_t k = 0; k < w->S; ++k) {
    ConcordanceResult& res = w->results[k];
    PairCounts c;
    if (counts != nullptr) c = (*counts)[static_cast<std::size_t>(k)];
    else if (concordance13_uno(w, k, &c) != 0) return kConcordanceAbandoned;
    res.kind = kResultSource;
    res.i = k;
    res.stdErr = MissingValue();
    res.estimate = Ratio(c, true);
    if (!IsMissing(res.estimate)) {
      res.node = NodeOfColumn(w->ctx, k);
      // Without samples the standard error stays missing (its reason, if any, is logged).
      if (w->unoStdErr != 0) (void)PerturbVariance(w, &res);
    }
  }
  return 0;
}

// Harrell's differences C_i - C_j of every pair of sources i < j from the per-source results
// (missing when either is) into w->diffResults. When `withStdErr`, stdErr(i, j, &se) fills the
// standard error of each pair whose estimates are both present; a non-zero return from it
// abandons. kStatusOk or kConcordanceAbandoned.
template <class StdErr>
int PairDifferences(ConcordanceWork* w, bool withStdErr, StdErr stdErr) {
  const auto S = static_cast<std::size_t>(w->S);
  w->diffResults = AllocResults(w, S * (S + 1) / 2 + 1);
  if (w->diffResults == nullptr) return kConcordanceAbandoned;
  w->diffCount = 0;
  for (std::int32_t i = 0; i < w->S; ++i) {
    for (std::int32_t j = i + 1; j < w->S; ++j) {
      ConcordanceResult& res = w->diffResults[w->diffCount++];
      res.kind = kResultPair;
      res.i = i;
      res.j = j;
      res.ci = w->results[i].estimate;
      res.cj = w->results[j].estimate;
      res.diff = !IsMissing(res.ci) && !IsMissing(res.cj) ? res.ci - res.cj : MissingValue();
      res.estimate = res.diff;
      res.stdErr = MissingValue();
      res.node = w->results[i].node;
      res.node2 = w->results[j].node;
      if (!withStdErr || IsMissing(res.diff)) continue;
      if (stdErr(i, j, &res.stdErr) != 0) return kConcordanceAbandoned;
    }
  }
  return kStatusOk;
}

// Harrell's differences with the delta-method standard error of each difference when standard
// errors are asked for. kStatusOk or kConcordanceAbandoned.
int HarrellDifferences(ConcordanceWork* w) {
  return PairDifferences(w, w->harrellStdErr != 0, [w](std::int32_t i, std::int32_t j, double* se) {
    if (HarrellDiffStdErr(w, i, j, se) != 0) return 1;
    if (IsMissing(*se)) host::xpmlog(host::kProcCatalog, 601, SourceName(w->ad, i), SourceName(w->ad, j));
    return 0;
  });
}

// Harrell's concordance of every source over the group's explicit risk sets (MODEL (start,
// stop), STRATA): the counts and jackknife standard error of RiskSetHarrell, and for DIFF the
// standard error of c_i - c_j from the two sources' dfbeta on the same rows,
//   Var(c_i - c_j) = sum over rows of f_r (dfbeta_i(r) - dfbeta_j(r))^2.
// Reads the in-memory view (ranks stand for the scores: the counts depend on their order only).
// kStatusOk or kConcordanceAbandoned.
int RiskSetHarrellSources(ConcordanceWork* w) {
  AnalysisData* ad = w->ad;
  if (ad->streamedView != nullptr) {
    LogViewNeedsMemory(ad);
    return kConcordanceAbandoned;
  }
  const SurvivalView* v = GetSortedView(w);
  if (v == nullptr) return kConcordanceAbandoned;
  const RiskSetColumns& rs = *ad->riskSet;
  const auto n = static_cast<std::size_t>(v->n);
  std::vector<double> start(rs.HasStart() ? n : 0), stop(n), freq(n), score(n);
  std::vector<std::int64_t> stratum(rs.HasStrata() ? n : 0);
  for (std::int64_t b = 0; b < v->blocks; ++b) {
    for (auto p = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
         p < static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]); ++p) {
      const auto obs = static_cast<std::size_t>(v->obs[p]);
      stop[p] = v->blockTime[static_cast<std::size_t>(b)];
      freq[p] = v->freq[p];
      if (rs.HasStart()) start[p] = rs.start[obs];
      if (rs.HasStrata()) stratum[p] = rs.stratum[obs];
    }
  }
  const RiskSetRows rows{start, stop, v->event, freq, stratum};
  const auto S = static_cast<std::size_t>(w->S);
  w->results = AllocResults(w, S);
  if (w->results == nullptr) return kConcordanceAbandoned;
  const bool diffSe = w->diff != 0 && w->harrellStdErr != 0;
  std::vector<std::vector<double>> dfbeta(diffSe ? S : 0);
  for (std::int32_t k = 0; k < w->S; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    for (std::size_t p = 0; p < n; ++p) score[p] = v->rank[ku][p];
    const RiskSetConcordance c = RiskSetHarrell(rows, score, diffSe ? &dfbeta[ku] : nullptr);
    ConcordanceResult& res = w->results[k];
    res.kind = kResultSource;
    res.i = k;
    res.nConc = c.concordant;
    res.nDisc = c.discordant;
    res.nTiesX = c.tiedX;
    res.nTiesT = c.tiedY;
    res.estimate = std::isnan(c.estimate) ? MissingValue() : c.estimate;
    res.stdErr = w->harrellStdErr != 0 && !std::isnan(c.stdErr) ? c.stdErr : MissingValue();
    res.node = NodeOfColumn(w->ctx, k);
    if (IsMissing(res.estimate) && c.concordant + c.discordant + c.tiedX == 0) {
      host::xpmlog(host::kProcCatalog, kNoComparablePair, SourceName(ad, k), RiskSetText(ad));
      RaiseReturnCode(w->ctx, kReturnWarning);
    }
    if (w->harrellStdErr != 0 && IsMissing(res.stdErr) && !IsMissing(res.estimate)) {
      host::xpmlog(host::kProcCatalog, 243, SourceName(ad, k));
    }
  }
  if (w->diff == 0) return kStatusOk;
  return PairDifferences(w, diffSe, [&](std::int32_t i, std::int32_t j, double* se) {
    long double V = 0;
    const auto& a = dfbeta[static_cast<std::size_t>(i)];
    const auto& b = dfbeta[static_cast<std::size_t>(j)];
    for (std::size_t p = 0; p < n; ++p) V += freq[p] * (a[p] - b[p]) * (a[p] - b[p]);
    *se = static_cast<double>(std::sqrt(V));
    return 0;
  });
}

}  // namespace

int ConcordanceCompute(ConcordanceWork* w) {
  ProcContext* ctx = w->ctx;
  if (w->n == 0 || w->S == 0 || w->ranks == nullptr || !HasGroupView(w->ad)) return kConcordanceAbandoned;
  const auto S = static_cast<std::size_t>(w->S);
  if (w->harrell != 0 && w->ad->riskSet != nullptr) return RiskSetHarrellSources(w);

  if (w->harrell != 0) {
    w->results = AllocResults(w, S);
    if (w->results == nullptr) return kConcordanceAbandoned;
    for (std::int32_t k = 0; k < w->S; ++k) {
      ConcordanceResult& res = w->results[k];
      PairCounts c;
      if (concordance13(w, k, &c) != 0) return kConcordanceAbandoned;
      res.kind = kResultSource;
      res.i = k;
      res.nConc = c.larger;
      res.nDisc = c.smaller;
      res.nTiesX = c.tiesX;
      res.nTiesT = c.tiesT;
      res.estimate = Ratio(c, false);
      res.stdErr = MissingValue();
      res.node = NodeOfColumn(ctx, k);
      if (w->harrellStdErr != 0) {
        if (concordance1_se_delta(w, k, &res.stdErr) != 0) return kConcordanceAbandoned;
        if (IsMissing(res.stdErr) && !IsMissing(res.estimate)) {
          host::xpmlog(host::kProcCatalog, 243, SourceName(w->ad, k));
        }
      }
    }
    if (w->diff != 0) return HarrellDifferences(w);
    return 0;
  }
  if (w->unoStdErr != 0 && ctx->sourceHead != nullptr) {
    if (PrepareForBeta(ctx) != 0) {
      host::xpmlog(host::kProcCatalog, 135);
      return kConcordanceAbandoned;
    }
  }
  if (w->diff != 0) {
    // One pass of pair sums per source serves both the sources' own estimates (and standard
    // errors), which come with their differences, and the differences. A source without a
    // comparable pair has a missing estimate (Ratio), while its 0/0 in the difference stays
    // what the difference formula gives.
    std::vector<PairCounts> counts(S);
    for (std::int32_t k = 0; k < w->S; ++k)
      if (concordance13_uno(w, k, &counts[static_cast<std::size_t>(k)]) != 0) return kConcordanceAbandoned;
    if (!IsMissing(w->tau) && UnoPerSource(w, &counts) != 0) return kConcordanceAbandoned;
    w->diffResults = AllocResults(w, S * (S + 1) / 2 + 1);
    if (w->diffResults == nullptr) return kConcordanceAbandoned;
    std::vector<double> est(S);
    for (std::size_t k = 0; k < S; ++k) {
      const PairCounts& c = counts[k];
      est[k] = (c.smaller + 0.5 * c.tiesX) / (c.smaller + c.larger + c.tiesX);
    }
    w->diffCount = 0;
    for (std::int32_t i = 0; i < w->S; ++i) {
      for (std::int32_t j = i + 1; j < w->S; ++j) {
        ConcordanceResult& res = w->diffResults[w->diffCount++];
        res.kind = kResultPair;
        res.i = i;
        res.j = j;
        res.ci = est[static_cast<std::size_t>(i)];
        res.cj = est[static_cast<std::size_t>(j)];
        res.diff = res.ci - res.cj;
        res.estimate = res.diff;
        res.stdErr = MissingValue();
        res.node = NodeOfColumn(ctx, i);
        res.node2 = NodeOfColumn(ctx, j);
        // Without samples (a refused seed, fewer than two replicates) the standard error stays
        // missing; the reason, when there is one, is logged: the difference is still shown.
        if (w->unoStdErr != 0 && !IsMissing(res.diff)) (void)PerturbVariance(w, &res);
      }
    }
    return 0;
  }
  if (IsMissing(w->tau)) return kConcordanceAbandoned;
  return UnoPerSource(w) != 0 ? kConcordanceAbandoned : kStatusOk;
}

#ifdef KAV_HAVE_TABLE_BUILDER
namespace {

void PutSourceName(char* field, const AnalysisData* ad, std::int32_t k) {
  std::memset(field, ' ', 32);
  const std::string name = SourceName(ad, k);
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), 32));
}

host::ReportText* TablePath(TableBuilder* tb, const char* name) {
  return host::rvxtxts("%k.%k", -1, tb->pathPrefix, host::rvxtxt(name));
}

// Message 138 with the number of samples in place of its argument.
host::ReportText* SamplesTitle(std::int32_t samples) {
  char buf[256];
  int len = host::xpmstr(buf, sizeof buf, host::kProcCatalog, 138);
  std::string text(buf, static_cast<std::size_t>(len > 0 ? len : 0));
  if (auto at = text.find("%1"); at != std::string::npos) {
    text.replace(at, 2, std::to_string(samples));
  }
  return host::rvxtxt(text.data(), static_cast<int>(text.size()));
}

// Note 864 under Harrell's table of (start, stop] rows or strata: where the pairs are formed.
host::ReportText* RiskSetPairsNote(const AnalysisData* ad) {
  const RiskSetColumns& rs = *ad->riskSet;
  std::string where;
  if (rs.HasStrata()) where = "within the strata of " + rs.strataNames;
  if (rs.HasStart()) {
    where += std::string(where.empty() ? "" : ", ") + "between each event and the rows at risk at its time (" +
             std::string(rs.entryVar->name, static_cast<std::size_t>(rs.entryVar->nameLen)) + " < t <= " +
             std::string(ad->timeVar->name, static_cast<std::size_t>(ad->timeVar->nameLen)) + ")";
  }
  char buf[512];
  const int len = host::xpmstr(buf, sizeof buf, host::kProcCatalog, kRiskSetPairsNote);
  std::string text(buf, static_cast<std::size_t>(std::clamp(len, 0, static_cast<int>(sizeof buf))));
  if (auto at = text.find("%1"); at != std::string::npos) text.replace(at, 2, where);
  return host::rvxtxt(text.data(), static_cast<int>(text.size()));
}

// The StdErr, Lower and Upper columns, with the confidence level as the table's "alpha".
void AddLimitColumns(TableBuilder* tb, const ConcordanceWork* w, double* se, double* lower,
                     double* upper) {
  zrsktblAddColumnD(tb, se, 165, "StdErr");
  zrsktblAddColumnD(tb, lower, 167, "Lower");
  zrsktblAddColumnD(tb, upper, 166, "Upper");
  char level[32];
  std::snprintf(level, sizeof level, "%g", (1.0 - w->alpha) * 100.0);
  zrsktblAddDynamicSkey(tb, "alpha", host::rvxtxt(level));
}

}  // namespace
#endif

namespace {

// Wald limits estimate -/+ z * stdErr at the request's confidence level; missing without a
// standard error.
void Limits(const ConcordanceWork* w, double est, double se, double* lower, double* upper) {
  const bool ok = !IsMissing(est) && !IsMissing(se);
  *lower = ok ? est - w->z * se : MissingValue();
  *upper = ok ? est + w->z * se : MissingValue();
}

}  // namespace

void PrintConc(ProcContext* ctx, ConcordanceWork* w, int variant) {
  if (ctx->noPrint != 0) return;
  AnalysisData* ad = ctx->analysisData;
  const bool stdErr = variant == 0 ? w->harrellStdErr != 0 : w->unoStdErr != 0;
#ifdef KAV_HAVE_TABLE_BUILDER
  TableBuilder* tb = ad != nullptr ? ad->tableBuilder : nullptr;
  if (ctx->noTables == 0 && w->results != nullptr && tb != nullptr) {
    if (variant == 1 && stdErr) tb->title2 = SamplesTitle(w->samples);
    const int title = variant == 0 ? 136 : 137;
    zrsktblSetUpTable(tb, nullptr, nullptr, title, "Concordance", 0);
    zrsktblSetContentsLabel(tb, host::rvxmsg(host::kProcCatalog, title));
    double est = 0, se = 0, lower = 0, upper = 0, nc = 0, nd = 0, ntx = 0, ntt = 0;
    char source[33] = {};
    zrsktblAddColumnD(tb, &est, 181, "Estimate");
    if (stdErr) AddLimitColumns(tb, w, &se, &lower, &upper);
    if (variant == 0) {
      zrsktblAddColumnCount(tb, &nc, 168, "NConc");
      zrsktblAddColumnCount(tb, &nd, 169, "NDisc");
      zrsktblAddColumnCount(tb, &ntx, 170, "NTiesX");
      zrsktblAddColumnCount(tb, &ntt, 171, "NTiesT");
    }
    zrsktblAddColumnS(tb, std::max<std::int32_t>(ad->labelWidth, 1), source, 172, "Source",
                      nullptr);
    zrsktblInit(tb);
    zrsktblOut(tb, nullptr, TablePath(tb, "Concordance"));
    for (std::int32_t k = 0; k < w->S; ++k) {
      const ConcordanceResult& r = w->results[k];
      est = r.estimate;
      se = r.stdErr;
      // A concordance lies in [0, 1]: its limits are cut there, as AUC's are.
      Limits(w, est, se, &lower, &upper);
      if (!IsMissing(upper)) upper = std::min(1.0, upper);
      if (!IsMissing(lower)) lower = std::max(0.0, lower);
      nc = r.nConc;
      nd = r.nDisc;
      ntx = r.nTiesX;
      ntt = r.nTiesT;
      PutSourceName(source, ad, k);
      zrsktblPut(tb);
    }
    if (variant == 0 && ad->riskSet != nullptr) {
      zrsktblAddNote(tb, RiskSetPairsNote(ad));
      if (stdErr) zrsktblAddNote(tb, host::rvxmsg(host::kProcCatalog, kRiskSetStdErrNote));
    }
    zrsktblClose(tb);
    tb->title2 = nullptr;
    tb->note = nullptr;
  }
#endif
  if (variant == 1 && stdErr && w->results != nullptr) NoteUnperturbedSources(ctx, ad);
}

namespace {

void PrintConcDiff(ProcContext* ctx, ConcordanceWork* w) {
  if (ctx->noPrint != 0 || ctx->noTables != 0) return;
#ifdef KAV_HAVE_TABLE_BUILDER
  AnalysisData* ad = ctx->analysisData;
  TableBuilder* tb = ad != nullptr ? ad->tableBuilder : nullptr;
  if (tb == nullptr || w->diffResults == nullptr) return;
  const bool stdErr = w->harrell != 0 ? w->harrellStdErr != 0 : w->unoStdErr != 0;
  if (stdErr && w->harrell == 0) tb->title2 = SamplesTitle(w->samples);
  const int title = w->harrell != 0 ? 600 : 139;
  zrsktblSetUpTable(tb, nullptr, nullptr, title, "ConcordanceDiff", 0);
  zrsktblSetContentsLabel(tb, host::rvxmsg(host::kProcCatalog, title));
  double est = 0, se = 0, lower = 0, upper = 0, chi = 0, prob = 0;
  char s1[33] = {}, s2[33] = {};
  zrsktblAddColumnD(tb, &est, 182, "Estimate");
  if (stdErr) {
    AddLimitColumns(tb, w, &se, &lower, &upper);
    zrsktblAddColumnD(tb, &chi, 173, "ChiSq");
    zrsktblAddColumnD(tb, &prob, 174, "ProbChiSq");
  }
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  zrsktblAddColumnS(tb, width, s1, 175, "Source", nullptr);
  zrsktblAddColumnS(tb, width, s2, 179, "Source2", nullptr);
  zrsktblInit(tb);
  zrsktblOut(tb, nullptr, TablePath(tb, "Concordance"));
  for (std::int64_t p = 0; p < w->diffCount; ++p) {
    const ConcordanceResult& r = w->diffResults[p];
    est = r.diff;
    se = r.stdErr;
    Limits(w, est, se, &lower, &upper);
    DifferenceTest(r.diff, r.stdErr, &chi, &prob);
    PutSourceName(s1, ad, r.i);
    PutSourceName(s2, ad, r.j);
    zrsktblPut(tb);
  }
  zrsktblClose(tb);
  tb->title2 = nullptr;
  tb->note = nullptr;
#else
  (void)w;
#endif
}

}  // namespace

void ConcordanceReport(ConcordanceWork* w) {
  ProcContext* ctx = w->ctx;
  PrintConc(ctx, w, w->harrell != 0 ? 0 : 1);
  if (w->diff != 0) PrintConcDiff(ctx, w);
}

void ConcordanceEnd(ConcordanceWork* w) {
  if (w == nullptr) return;
  const auto& ops = host::Ops();
  w->view = nullptr;
  if (w->pool != nullptr) ops.poolDelete(w->pool);
  w->pool = nullptr;
  ops.poolFree(w->ctx->permPool, w);
}

int zrskcon(ProcContext* ctx, AnalysisRequest* request) {
  if (ctx->analysisData != nullptr && ctx->analysisData->eventCodeCount > 0) {
    // Harrell's and Uno's estimators would take a competing event for a censoring: the
    // competing-risks concordance has pairs and weights of its own.
    return CompetingConcordance(ctx, request);
  }
  ConcordanceWork* w = nullptr;
  int status = ConcordanceBegin(ctx, request, &w);
  if (status == kStatusOk) status = ConcordanceCompute(w);
  if (status == kStatusOk) ConcordanceReport(w);
  // A request that a warning ended is not an error: the run goes on with the next request.
  if (status == kConcordanceAbandoned && w != nullptr && w->skipped != 0) status = kStatusOk;
  ConcordanceEnd(w);
  return status;
}

}  // namespace kav
