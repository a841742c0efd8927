// Concordance for competing risks (EVENTCODE=): the inverse-probability-of-censoring weighted
// C-index of Wolbers, Blanche, Koller, Witteman and Gerds (2014) with Uno's weights and
// truncation, its perturbation standard errors and the differences between sources.
//
// With Delta_i = 1 for the event of interest, 2 for a competing event, 0 censored, M the
// predictor (larger = higher risk) and G the Kaplan-Meier estimate of the censoring distribution
// in which events of both kinds are uncensored, a pair (i, j) is comparable when i failed from
// the cause of interest at T_i < TAU and j is a longer survivor for that cause:
//   A: T_j > T_i (any status),                           weight 1 / G(T_i-)^2 (Uno's),
//   B: T_j <= T_i with a competing event (Delta_j = 2),  weight 1 / (G(T_i-) G(T_j-)),
// since a subject who failed from another cause never fails from this one. With f the
// frequencies and w_ij the pair weight,
//   C = sum f_i f_j w_ij ([M_i > M_j] + [M_i = M_j]/2) / sum f_i f_j w_ij.
// Without competing events only A pairs exist and C is Uno's concordance (estimators.cpp) with
// the same sums. One ascending sweep over the blocks in O(n log D): a rank tree of the subjects
// with a later time (a block leaves it before its events are compared) and one of the competing
// events so far (a block's competing events join before its events are compared), each event of
// interest queried against both.
//
// Standard errors by perturbation resampling: each replicate gets the weight xi = -ln u (the
// same stream as Uno's), and the estimator is formed again with the records weighted by their
// replicates' sums, G included; the standard error is the standard deviation of the sample
// estimates (of the sample differences for two sources). The predictors are taken as fixed.
#include "concordance/competing_concordance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "concordance/concordance.h"
#include "concordance/concordance_work.h"
#include "numeric/missing.h"
#include "numeric/replicate_weights.h"

#if __has_include("tables/table_builder.h")
#include "host/report.h"
#include "tables/table_builder.h"
#define KAV_HAVE_TABLE_BUILDER 1
#endif

namespace kav {

CompetingPairSums CompetingConcordanceSums(const SurvivalView& v, std::int32_t k, const double* weight,
                                           double tau) {
  CompetingPairSums out;
  const auto ku = static_cast<std::size_t>(k);
  const std::vector<std::int32_t>& rank = v.rank[ku];
  RankWeightTree later(v.D[ku]), comp(v.D[ku]);
  double total = 0;
  for (std::size_t p = 0; p < static_cast<std::size_t>(v.n); ++p) {
    later.Add(rank[p], weight[p]);
    total += weight[p];
  }
  const bool competing = v.competing.size() == static_cast<std::size_t>(v.n);
  long double conc = 0, disc = 0, ties = 0;
  double G = 1, atRisk = total, s = 0, e = 0, l = 0;
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const auto lo = static_cast<std::size_t>(v.blockStart[bu]), hi = static_cast<std::size_t>(v.blockStart[bu + 1]);
    double blockWeight = 0, censored = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      later.Add(rank[p], -weight[p]);
      blockWeight += weight[p];
      const bool comp_p = competing && v.competing[p] != 0;
      if (v.event[p] == 0 && !comp_p) censored += weight[p];
      if (comp_p && weight[p] != 0) comp.Add(rank[p], weight[p] / G);
    }
    if (v.blockTime[bu] < tau && G > 0) {
      for (std::size_t p = lo; p < hi; ++p) {
        if (v.event[p] == 0 || weight[p] == 0) continue;
        const double a = weight[p] / G;
        // A pairs: the later subjects, weight a / G; concordant when their rank is smaller.
        later.Query(rank[p], &s, &e, &l);
        conc += a / G * s;
        disc += a / G * l;
        ties += a / G * e;
        // B pairs: the competing events up to this time, each already divided by its G(T_j-).
        comp.Query(rank[p], &s, &e, &l);
        conc += a * s;
        disc += a * l;
        ties += a * e;
      }
    }
    if (atRisk > 0) G *= 1.0 - censored / atRisk;
    atRisk -= blockWeight;
  }
  out.concordant = static_cast<double>(conc);
  out.discordant = static_cast<double>(disc);
  out.tied = static_cast<double>(ties);
  return out;
}

double CompetingConcordanceEstimate(const CompetingPairSums& c) {
  const double den = c.concordant + c.discordant + c.tied;
  return den > 0 ? (c.concordant + 0.5 * c.tied) / den : MissingValue();
}

namespace {

std::string Text(int number) {
  char buf[512];
  const int len = host::xpmstr(buf, sizeof buf, host::kProcCatalog, number);
  return std::string(buf, static_cast<std::size_t>(len > 0 ? std::min<int>(len, static_cast<int>(sizeof buf) - 1) : 0));
}

void Replace(std::string* s, const char* key, const std::string& by) {
  for (std::size_t at; (at = s->find(key)) != std::string::npos;) s->replace(at, 2, by);
}

// The note naming the event of interest and the truncation time (TAU=).
std::string EventNote(const ConcordanceWork* w) {
  const AnalysisData* ad = w->ad;
  std::string status = "status", codes;
  if (ad != nullptr && ad->censorVar != nullptr && ad->censorVar->name != nullptr) {
    status.assign(ad->censorVar->name, static_cast<std::size_t>(ad->censorVar->nameLen));
  }
  for (std::int32_t i = 0; ad != nullptr && i < ad->eventCodeCount; ++i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s%.15g", i > 0 ? " " : "", ad->eventCodes[i]);
    codes += buf;
  }
  std::string s = Text(713);
  // Without TAU= the events of interest are compared at every time: no clause for it.
  char tau[64] = "";
  if (w->tau < 1e300) std::snprintf(tau, sizeof tau, ", before TAU=%.15g", w->tau);
  Replace(&s, "%1", status);
  Replace(&s, "%2", codes);
  Replace(&s, "%3", tau);
  return s;
}

// Every source's estimate under the group's frequencies; per sample, with SE, the estimates
// under the sample's replicate weights (samples[b * S + k]). 0, or 1 when the samples cannot be
// drawn (the reason logged; the standard errors then stay missing).
int SampleEstimates(ConcordanceWork* w, const SurvivalView& v, std::vector<double>* samples) {
  const auto n = static_cast<std::size_t>(v.n);
  const auto S = static_cast<std::size_t>(w->S);
  if (w->samples <= 0) return 1;
  if (w->seed < 1 || w->seed > 2147483398) {
    host::xpmlog(host::kProcCatalog, 140, static_cast<long long>(w->seed));
    RaiseReturnCode(w->ctx, kReturnWarning);
    return 1;
  }
  std::vector<std::int64_t> counts(n);
  std::int64_t h = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const auto c = static_cast<std::int64_t>(std::max(0.0, std::trunc(v.freq[p])));
    counts[static_cast<std::size_t>(v.obs[p])] = c;
    h += c;
  }
  if (h < 2) return 1;
  if (h > kMaxReplicates) {
    host::xpmlog(host::kProcCatalog, 241, static_cast<long long>(h), static_cast<long long>(kMaxReplicates));
    RaiseReturnCode(w->ctx, kReturnWarning);
    return 1;
  }
  ReplicateWeights weights(std::move(counts), w->seed, w->systematic != 0);
  ReplicateDraw draw;
  std::vector<double> omega(n);
  samples->assign(static_cast<std::size_t>(w->samples) * S, MissingValue());
  for (std::int32_t b = 0; b < w->samples; ++b) {
    if (weights.Next(&draw) != 0) return 1;
    for (std::size_t p = 0; p < n; ++p) omega[p] = draw.sum[static_cast<std::size_t>(v.obs[p])];
    for (std::size_t k = 0; k < S; ++k) {
      (*samples)[static_cast<std::size_t>(b) * S + k] = CompetingConcordanceEstimate(
          CompetingConcordanceSums(v, static_cast<std::int32_t>(k), omega.data(), w->tau));
    }
  }
  return 0;
}

// The standard deviation of x_b (two passes; missing with fewer than two usable samples). A
// zero spread is reported by note 242 under `name` and gives a missing standard error.
double SpreadOf(const std::vector<double>& x, const ConcordanceWork* w, const std::string& name) {
  double mean = 0, m = 0;
  for (double d : x) {
    if (IsMissing(d)) continue;
    mean += d;
    m += 1;
  }
  if (m < 2) return MissingValue();
  mean /= m;
  double V = 0;
  for (double d : x) {
    if (!IsMissing(d)) V += (d - mean) * (d - mean);
  }
  V /= m - 1;
  if (V > 0) return std::sqrt(V);
  if (w->ad != nullptr) host::xpmlog(host::kProcCatalog, 242, name);
  return MissingValue();
}

ConcordanceResult* Allocate(ConcordanceWork* w, std::size_t count) {
  auto* r = static_cast<ConcordanceResult*>(
      host::Ops().poolAlloc(w->pool, sizeof(ConcordanceResult) * count, host::kAllocZeroed));
  if (r == nullptr) host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
  return r;
}

int Compute(ConcordanceWork* w) {
  if (w->n == 0 || w->S == 0 || !HasGroupView(w->ad)) return kConcordanceAbandoned;
  if (w->ad->streamedView != nullptr) {
    LogViewNeedsMemory(w->ad);
    return kConcordanceAbandoned;
  }
  const SurvivalView* vp = GetSortedView(w);
  if (vp == nullptr) return kConcordanceAbandoned;
  const SurvivalView& v = *vp;
  const auto S = static_cast<std::size_t>(w->S);
  w->results = Allocate(w, S);
  if (w->results == nullptr) return kConcordanceAbandoned;
  for (std::size_t k = 0; k < S; ++k) {
    ConcordanceResult& r = w->results[k];
    r.kind = kResultSource;
    r.i = static_cast<std::int32_t>(k);
    r.estimate = CompetingConcordanceEstimate(CompetingConcordanceSums(v, r.i, v.freq.data(), w->tau));
    r.stdErr = MissingValue();
  }
  std::vector<double> samples;
  const bool se = w->unoStdErr != 0 && SampleEstimates(w, v, &samples) == 0;
  const auto B = static_cast<std::size_t>(std::max(w->samples, 0));
  std::vector<double> x(B);
  if (se) {
    for (std::size_t k = 0; k < S; ++k) {
      if (IsMissing(w->results[k].estimate)) continue;
      for (std::size_t b = 0; b < B; ++b) x[b] = samples[b * S + k];
      w->results[k].stdErr = SpreadOf(x, w, SourceName(w->ad, static_cast<std::int32_t>(k)));
    }
  }
  if (w->diff == 0 || S < 2) return kStatusOk;
  w->diffResults = Allocate(w, S * (S - 1) / 2);
  if (w->diffResults == nullptr) return kConcordanceAbandoned;
  w->diffCount = 0;
  for (std::size_t i = 0; i < S; ++i) {
    for (std::size_t j = i + 1; j < S; ++j) {
      ConcordanceResult& r = w->diffResults[w->diffCount++];
      r.kind = kResultPair;
      r.i = static_cast<std::int32_t>(i);
      r.j = static_cast<std::int32_t>(j);
      r.ci = w->results[i].estimate;
      r.cj = w->results[j].estimate;
      const bool both = !IsMissing(r.ci) && !IsMissing(r.cj);
      r.diff = both ? r.ci - r.cj : MissingValue();
      r.estimate = r.diff;
      r.stdErr = MissingValue();
      if (!se || !both) continue;
      for (std::size_t b = 0; b < B; ++b) {
        const double a = samples[b * S + i], c = samples[b * S + j];
        x[b] = IsMissing(a) || IsMissing(c) ? MissingValue() : a - c;
      }
      r.stdErr = SpreadOf(x, w, SourceName(w->ad, r.i) + " - " + SourceName(w->ad, r.j));
    }
  }
  return kStatusOk;
}

#ifdef KAV_HAVE_TABLE_BUILDER
host::ReportText* Rt(const std::string& s) { return host::rvxtxt(s.data(), static_cast<int>(s.size())); }

void PutName(char* field, const AnalysisData* ad, std::int32_t k) {
  std::memset(field, ' ', 32);
  const std::string name = SourceName(ad, k);
  std::memcpy(field, name.data(), std::min<std::size_t>(name.size(), 32));
}

void Limits(const ConcordanceWork* w, double est, double se, double* lower, double* upper) {
  const bool ok = !IsMissing(est) && !IsMissing(se);
  *lower = ok ? est - w->z * se : MissingValue();
  *upper = ok ? est + w->z * se : MissingValue();
}

// The table of the estimates (diff false) or of the differences with their chi-square tests.
void Table(ConcordanceWork* w, bool diff) {
  AnalysisData* ad = w->ad;
  TableBuilder* tb = ad != nullptr ? ad->tableBuilder : nullptr;
  if (tb == nullptr || (diff ? w->diffResults == nullptr : w->results == nullptr)) return;
  const bool se = w->unoStdErr != 0;
  if (se) {
    std::string title = Text(138);
    Replace(&title, "%1", std::to_string(w->samples));
    tb->title2 = Rt(title);
  }
  const int title = diff ? 712 : 711;
  zrsktblSetUpTable(tb, nullptr, nullptr, title, diff ? "ConcordanceDiff" : "Concordance", 0);
  zrsktblSetContentsLabel(tb, host::rvxmsg(host::kProcCatalog, title));
  double est = 0, stdErr = 0, lower = 0, upper = 0, chi = 0, prob = 0;
  char s1[33] = {}, s2[33] = {};
  zrsktblAddColumnD(tb, &est, diff ? 182 : 181, "Estimate");
  if (se) {
    zrsktblAddColumnD(tb, &stdErr, 165, "StdErr");
    zrsktblAddColumnD(tb, &lower, 167, "Lower");
    zrsktblAddColumnD(tb, &upper, 166, "Upper");
    char level[32];
    std::snprintf(level, sizeof level, "%g", (1.0 - w->alpha) * 100.0);
    zrsktblAddDynamicSkey(tb, "alpha", host::rvxtxt(level));
    if (diff) {
      zrsktblAddColumnD(tb, &chi, 173, "ChiSq");
      zrsktblAddColumnD(tb, &prob, 174, "ProbChiSq");
    }
  }
  const int width = std::max<std::int32_t>(ad->labelWidth, 1);
  zrsktblAddColumnS(tb, width, s1, diff ? 175 : 172, "Source", nullptr);
  if (diff) zrsktblAddColumnS(tb, width, s2, 179, "Source2", nullptr);
  zrsktblInit(tb);
  zrsktblOut(tb, nullptr, host::rvxtxts("%k.%k", -1, tb->pathPrefix, host::rvxtxt("Concordance")));
  const std::int64_t rows = diff ? w->diffCount : w->S;
  for (std::int64_t q = 0; q < rows; ++q) {
    const ConcordanceResult& r = diff ? w->diffResults[q] : w->results[q];
    est = r.estimate;
    stdErr = r.stdErr;
    Limits(w, est, stdErr, &lower, &upper);
    if (!diff) {
      if (!IsMissing(upper)) upper = std::min(1.0, upper);
      if (!IsMissing(lower)) lower = std::max(0.0, lower);
    } else {
      DifferenceTest(r.diff, r.stdErr, &chi, &prob);
    }
    PutName(s1, ad, r.i);
    if (diff) PutName(s2, ad, r.j);
    zrsktblPut(tb);
  }
  zrsktblAddNote(tb, Rt(EventNote(w)));
  if (se) zrsktblAddNote(tb, Rt(Text(714)));
  zrsktblClose(tb);
  tb->title2 = nullptr;
  tb->note = nullptr;
}
#endif

void Report(ConcordanceWork* w) {
  ProcContext* ctx = w->ctx;
  if (ctx->noPrint != 0 || ctx->noTables != 0) return;
#ifdef KAV_HAVE_TABLE_BUILDER
  Table(w, false);
  if (w->diff != 0) Table(w, true);
#endif
}

}  // namespace

int CompetingConcordance(ProcContext* ctx, AnalysisRequest* request) {
  if (request->concType != kConcUno) {
    // Harrell's pairs have no censoring weights: with a competing event taken for a censoring
    // the number would look valid and not be.
    host::xpmlog(host::kProcCatalog, 710);
    RaiseReturnCode(ctx, kReturnWarning);
    return kStatusOk;
  }
  ConcordanceWork* w = nullptr;
  int status = ConcordanceBegin(ctx, request, &w);
  if (status == kStatusOk) {
    try {
      status = Compute(w);
    } catch (const std::bad_alloc&) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      status = kConcordanceAbandoned;
    }
  }
  if (status == kStatusOk) Report(w);
  if (status == kConcordanceAbandoned && w != nullptr && w->skipped != 0) status = kStatusOk;
  ConcordanceEnd(w);
  return status;
}

}  // namespace kav
