// The perturbation resampling that gives IPCW AUCs and their differences standard errors (the
// resample entry of the IPCW method): replicate weights xi = -ln u, a first-order perturbation
// of the censoring Kaplan-Meier estimate and of fitted-model coefficients, and the spread of the
// recomputed AUCs over the samples.
#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "data/score_prep.h"
#include "numeric/dense_ranks.h"
#include "numeric/missing.h"
#include "roc/auc_work.h"

namespace kav {

// ---- Perturbation -----------------------------------------------------------------------------

int PerturbInitialize(const RocView& v, std::int64_t seed, bool systematic, PerturbState* p) {
  if (v.n == 0 || seed == 0) return 1;
  const auto n = static_cast<std::size_t>(v.n);
  p->n = v.n;
  p->seed = seed;
  p->systematic = systematic;
  p->sample = 0;
  p->freq = v.recordFreq;
  std::vector<std::int64_t> counts(n);
  p->h = 0;
  for (std::size_t i = 0; i < n; ++i) {
    counts[i] = static_cast<std::int64_t>(std::max(0.0, std::trunc(p->freq[i])));
    p->h += counts[i];
  }
  p->caseFactor.assign(n, 0.0);
  p->shift.assign(static_cast<std::size_t>(v.S), {});
  p->perturbed.assign(static_cast<std::size_t>(v.S), 0);
  p->weights = std::make_unique<ReplicateWeights>(std::move(counts), seed, systematic);
  p->seedRefused = p->weights->refused();
  return 0;
}

// One sample's censoring factors. In the written form every record keeps a censoring influence
// M that each block lowers by q_prev h / R_prev while the record is at risk (and once more after
// its event), and a censored record gains (h / R)(1 - q) at its own block; each block needs the
// pair sum sum_i M_i v_i with v_i = Xi_i T - sum of its xi^2 (the ordered replicate pairs of the
// record). Records still at risk share one value of M, and a record's M is final one block after
// it leaves the risk set, so the pair sum is kept with running totals in O(n + blocks).
// Under the strict tie convention the censoring risk set of a block leaves out its failures
// (R_C = R - d, q = c / R_C): a failure's M is final at its own block, without that block's
// decrement, and a censored record gains (h / R_C)(1 - q).
int PerturbKM(const RocView& v, bool strict, PerturbState* p) {
  const std::int64_t h = p->h;
  if (p->seedRefused || p->weights->Next(&p->draw) != 0) return 1;
  const auto n = static_cast<std::size_t>(p->n);
  const std::vector<double>& pairV = p->draw.pair;
  const double hh = static_cast<double>(h) * static_cast<double>(h - 1);
  const double hd = static_cast<double>(h);
  // Sum of v over the records of blocks >= b.
  long double atRiskV = 0;
  for (std::size_t i = 0; i < n; ++i) atRiskV += pairV[i];
  long double fixedSum = 0, pendingV = 0;
  double C = 0, R = v.W, qPrev = 0, RPrev = v.W;
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    if (RPrev > 0) C += qPrev * hd / RPrev;
    fixedSum += -C * pendingV;  // events of the previous block take their last decrement
    pendingV = 0;
    const double delta = hh > 0 ? static_cast<double>((-C * atRiskV + fixedSum) / hh) : 0.0;
    const double Rc = strict ? R - v.BlockEvents(b) : R;
    const double q = Rc > 0 ? v.blockCensored[bu] / Rc : 0.0;
    for (std::int64_t pos = v.blockStart[bu]; pos < v.blockStart[bu + 1]; ++pos) {
      const auto pu = static_cast<std::size_t>(pos);
      const double vi = pairV[static_cast<std::size_t>(v.obs[pu])];
      atRiskV -= vi;
      if (v.event[pu] != 0) {
        p->caseFactor[pu] = 1.0 / (1.0 - delta);
        if (strict) {
          fixedSum += -C * vi;
        } else {
          pendingV += vi;
        }
      } else {
        p->caseFactor[pu] = 0.0;
        fixedSum += (-C + (Rc > 0 ? hd / Rc * (1.0 - q) : 0.0)) * vi;
      }
    }
    RPrev = Rc;
    R -= v.blockTotal[bu];
    qPrev = q;
  }
  return 0;
}

int PerturbForBeta(const RocView& v, const std::vector<const SourceNode*>& nodes,
                   PerturbState* p) {
  const auto n = static_cast<std::size_t>(p->n);
  for (std::int32_t k = 0; k < v.S; ++k) {
    const SourceNode* node = nodes[static_cast<std::size_t>(k)];
    auto& shift = p->shift[static_cast<std::size_t>(k)];
    if (node == nullptr || node->scoreRows == nullptr || node->designRows == nullptr) {
      shift.clear();
      p->perturbed[static_cast<std::size_t>(k)] = 0;
      continue;
    }
    const std::size_t parms = node->estObject != nullptr ? node->estObject->count : 0;
    if (parms == 0) {
      host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
      return kStatusNoMemory;
    }
    p->perturbed[static_cast<std::size_t>(k)] = 1;
    const std::vector<double> dBeta =
        CoefficientChange(*node, p->draw.pair.data(), p->n, p->h);
    shift.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = node->designRows + i * parms;
      double d = 0;
      for (std::size_t j = 0; j < parms; ++j) d += dBeta[j] * x[j];
      shift[i] = OrientedScore(node->kind, d);
    }
  }
  return 0;
}

std::int64_t PerturbedRanks(const RocView& v, const PerturbState& p, std::int32_t k,
                            std::vector<std::int32_t>* ranks) {
  const auto ku = static_cast<std::size_t>(k);
  *ranks = v.rank[ku];
  if (p.shift.size() <= ku || p.shift[ku].empty()) return v.D[ku];
  // The perturbed linear predictor eta* = eta + d is ranked among its own distinct values, as
  // the concordance does with its perturbed coefficients. Ranking it among the unperturbed
  // values instead would clip every record moved past the largest (or below the smallest)
  // value into one tie, so that a shift common to all records (an intercept, or the mean of a
  // covariate times its coefficient change), which leaves the order untouched, would pull the
  // AUC toward 1/2 and inflate its spread.
  const auto& shift = p.shift[ku];
  const auto& values = v.value[ku];
  const auto n = static_cast<std::size_t>(v.n);
  std::vector<double> moved(n);
  for (std::size_t pu = 0; pu < n; ++pu) {
    moved[pu] = values[static_cast<std::size_t>(v.rank[ku][pu])] +
                shift[static_cast<std::size_t>(v.obs[pu])];
  }
  return DenseRanks(moved, ranks);
}

// ---- Standard errors --------------------------------------------------------------------------

namespace {

// Per-sample AUCs of every source at every time point (the IPCW form under the sample's
// replicate weights, censoring factors and predictor shifts).
void SampleAucs(AucWork* w, const PerturbState& p, std::vector<double>* out) {
  const RocView& v = *w->view;
  const std::size_t K = w->times.size();
  out->assign(K * static_cast<std::size_t>(w->S), MissingValue());
  const auto n = static_cast<std::size_t>(v.n);
  std::vector<double> recW(n), caseW(n);
  for (std::size_t pos = 0; pos < n; ++pos) {
    recW[pos] = p.draw.sum[static_cast<std::size_t>(v.obs[pos])];
    caseW[pos] = w->weights[pos] * p.caseFactor[pos];
  }
  std::vector<std::int32_t> ranks;
  std::vector<double> auc(K);
  for (std::int32_t k = 0; k < w->S; ++k) {
    const std::int64_t D = PerturbedRanks(v, p, k, &ranks);
    IpcwAucSweep(v, ranks.data(), D, recW.data(), caseW.data(), w->times, auc.data());
    for (std::size_t i = 0; i < K; ++i) (*out)[i * static_cast<std::size_t>(w->S) + static_cast<std::size_t>(k)] = auc[i];
  }
}

// The entries of every time point that are resampled for `what` (kAuc or kDifferences), with
// the time point's position and the source (k, j = -1) or the pair (k, j), k < j: e[0] the
// estimate, e[1] and e[2] the running sums, finally the standard error.
template <typename Fn>
void ForEachEntry(AucWork* w, AucProduct what, Fn&& fn) {
  for (std::size_t i = 0; i < w->times.size(); ++i) {
    TimePoint& tp = w->times[i];
    if (what == AucProduct::kAuc) {
      for (std::int32_t k = 0; k < w->S; ++k) fn(i, tp.slot + 3 * k, k, -1);
    } else if (tp.pairs != nullptr) {
      for (std::int32_t j = 0; j < w->S; ++j) {
        for (std::int32_t ii = 0; ii < j; ++ii) fn(i, tp.pairs + 3 * PairIndex(ii, j), ii, j);
      }
    }
  }
}

// Accumulates one sample: per source (kAuc) or differences AUC_j - AUC_i (kDifferences). The sums are of
// the deviations from the first non-missing sample value (shift[e], by the entry's place in the
// slots), so that samples that are all equal sum to exactly 0 however large the AUC.
void DoForEachSample(AucWork* w, const std::vector<double>& aucs, AucProduct what, std::int32_t b,
                     std::vector<double>* shift) {
  const auto S = static_cast<std::size_t>(w->S);
  ForEachEntry(w, what, [&](std::size_t i, double* e, std::int32_t k, std::int32_t j) {
    if (b == 0) e[1] = e[2] = 0;
    const double* a = aucs.data() + i * S;
    const double x = j < 0 ? a[k] : (IsMissing(a[k]) || IsMissing(a[j]) ? MissingValue() : a[j] - a[k]);
    if (IsMissing(x)) return;
    double& c = (*shift)[static_cast<std::size_t>(e - w->slots.data())];
    if (IsMissing(c)) c = x;
    e[1] += x - c;
    e[2] += (x - c) * (x - c);
  });
}

// Standard errors from the sums over B samples. A variance of 0 where the estimate exists
// means the samples do not vary (a constant predictor, two identical sources): the standard
// error is missing, with one note per source or pair.
void SummerizeMC(AucWork* w, AucProduct what, std::int32_t B) {
  std::vector<std::int64_t> zeroCount(static_cast<std::size_t>(w->S) * static_cast<std::size_t>(w->S + 1), 0);
  ForEachEntry(w, what, [&](std::size_t, double* e, std::int32_t k, std::int32_t j) {
    if (B < 2) {
      e[2] = MissingValue();
      return;
    }
    const double V = (e[2] - e[1] * e[1] / B) / (B - 1);
    if (!IsMissing(e[1]) && V > 0) {
      e[2] = std::sqrt(V);
      return;
    }
    e[2] = MissingValue();
    if (!IsMissing(e[0])) ++zeroCount[static_cast<std::size_t>(k) * static_cast<std::size_t>(w->S + 1) + static_cast<std::size_t>(j + 1)];
  });
  for (std::int32_t k = 0; k < w->S; ++k) {
    for (std::int32_t j = -1; j < w->S; ++j) {
      const std::int64_t count = zeroCount[static_cast<std::size_t>(k) * static_cast<std::size_t>(w->S + 1) + static_cast<std::size_t>(j + 1)];
      if (count == 0) continue;
      std::string name = SourceName(w->ad, k);
      if (j >= 0) name += " - " + SourceName(w->ad, j);
      host::xpmlog(host::kProcCatalog, 244, name, static_cast<long long>(count));
    }
  }
}

void MissingStdErrs(AucWork* w, AucProduct what) {
  ForEachEntry(w, what, [](std::size_t, double* e, std::int32_t, std::int32_t) { e[2] = MissingValue(); });
}

}  // namespace

int ResampleIpcw(ProcContext* ctx, AucWork* w, AucProduct what) {
  MissingStdErrs(w, what);
  if (ctx->sourceHead != nullptr && PrepareForBeta(ctx) != 0) {
    host::xpmlog(host::kProcCatalog, 135);
    return 1;
  }
  const std::int32_t B = w->samples;
  if (B <= 0) return 0;
  try {
    PerturbState p;
    if (PerturbInitialize(*w->view, w->seed, w->systematic != 0, &p) != 0) return 0;
    if (p.seedRefused) {
      host::xpmlog(host::kProcCatalog, 140, static_cast<long long>(w->seed));
      RaiseReturnCode(ctx, kReturnWarning);
      return 0;
    }
    if (p.h > kMaxReplicates) {
      host::xpmlog(host::kProcCatalog, 241, static_cast<long long>(p.h), static_cast<long long>(kMaxReplicates));
      RaiseReturnCode(ctx, kReturnWarning);
      return 0;
    }
    if (p.h < 2) return 0;
    std::vector<double> shift(w->slots.size(), MissingValue());
    std::vector<const SourceNode*> nodes(static_cast<std::size_t>(w->S));
    for (std::int32_t k = 0; k < w->S; ++k) {
      const SourceNode* node = NodeOfColumn(ctx, k);
      nodes[static_cast<std::size_t>(k)] =
          node != nullptr && node->fromSourceStmt == 0 && node->scoreRows != nullptr ? node : nullptr;
    }
    std::vector<double> aucs;
    for (std::int32_t b = 0; b < B; ++b) {
      p.sample = b;
      if (PerturbKM(*w->view, w->strict, &p) != 0) {
        MissingStdErrs(w, what);
        return 0;
      }
      if (PerturbForBeta(*w->view, nodes, &p) != 0) {
        host::xpmlog(host::kProcCatalog, 141);
        MissingStdErrs(w, what);
        return 0;
      }
      SampleAucs(w, p, &aucs);
      DoForEachSample(w, aucs, what, b, &shift);
    }
    SummerizeMC(w, what, B);
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    MissingStdErrs(w, what);
  }
  return 0;
}

}  // namespace kav
