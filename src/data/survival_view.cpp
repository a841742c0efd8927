// The survival block view: its optional parts, built on request from the core that the data
// pass made.
#include "data/survival_view.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kav {

// Sizes G to blocks + 1 values, all 1, so G[0] = 1; a negative block count gives a single value.
// The running product g is updated with the censored share of the weight still at risk, and only
// then is the block's total taken off R. Example: atRisk 10, block 0 with total 3 and 1 censored
// gives G[1] = 0.9 and R = 7; block 1 with total 7 and 2 censored gives G[2] = 0.9 * (1 - 2/7) ≈
// 0.643.
void CensoringSurvival(const double* blockTotal, const double* blockCensored, std::int64_t blocks,
                       double atRisk, std::vector<double>* G) {
  G->assign(static_cast<std::size_t>(std::max<std::int64_t>(blocks, 0)) + 1, 1.0);
  double g = 1, R = atRisk;
  for (std::int64_t b = 0; b < blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    if (R > 0) g *= 1.0 - blockCensored[bu] / R;
    R -= blockTotal[bu];
    (*G)[bu + 1] = g;
  }
}

int CompleteSurvivalView(SurvivalView* v, unsigned parts) {
  // Only the requested parts that are not yet present are built, so repeated requests cost
  // nothing.
  const unsigned missing = parts & ~v->parts;
  if (missing == 0) return 0;
  try {
    const auto n = static_cast<std::size_t>(v->n);
    if ((missing & kViewCensoring) != 0) {
      CensoringSurvival(v->blockTotal.data(), v->blockCensored.data(), v->blocks, v->W, &v->censG);
    }
    if ((missing & kViewObservationMaps) != 0) {
      // blockOf gets one entry per position, the block index repeated blockStart[b+1] -
      // blockStart[b] times.
      v->blockOf.clear();
      v->blockOf.reserve(n);
      for (std::int64_t b = 0; b < v->blocks; ++b) {
        const auto bu = static_cast<std::size_t>(b);
        v->blockOf.insert(v->blockOf.end(),
                          static_cast<std::size_t>(v->blockStart[bu + 1] - v->blockStart[bu]), b);
      }
      v->recordFreq.assign(n, 0.0);
      for (std::size_t p = 0; p < n; ++p) {
        const auto o = v->obs[p];
        // recordFreq is indexed by observation number; a position whose obs lies outside [0, n) is
        // skipped, so that observation keeps a frequency of 0.
        if (o >= 0 && o < v->n) v->recordFreq[static_cast<std::size_t>(o)] = v->freq[p];
      }
    }
    if ((missing & kViewValueWeights) != 0) {
      // weight = frequency of the value / total frequency; cum = running sum of the weights in
      // ascending value order (the largest value's is 1 up to rounding).
      const auto S = static_cast<std::size_t>(v->S);
      v->pw.assign(S, {});
      v->cum.assign(S, {});
      for (std::size_t k = 0; k < S; ++k) {
        const auto dk = static_cast<std::size_t>(v->D[k]);
        std::vector<double>& pw = v->pw[k];
        pw.assign(dk, 0.0);
        double total = 0;
        // The total is the same for every source because it sums every position's frequency.
        // Example: frequencies 1 and 3 on ranks 0 and 1 give pw 0.25, 0.75 and cum 0.25, 1.
        for (std::size_t p = 0; p < n; ++p) {
          pw[static_cast<std::size_t>(v->rank[k][p])] += v->freq[p];
          total += v->freq[p];
        }
        std::vector<double>& cum = v->cum[k];
        cum.resize(dk);
        double run = 0;
        for (std::size_t r = 0; r < dk; ++r) {
          // With a zero total the weights are left as summed and are not normalized.
          if (total > 0) pw[r] /= total;
          run += pw[r];
          cum[r] = run;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  // The flags are set only after every part has been built, so after a bad_alloc none of them is
  // marked and a later call builds them all again.
  v->parts |= missing;
  return 0;
}

// Works on a copy of the shared view, so adding every part here leaves the data pass's view
// unchanged.
int BuildSurvivalView(const AnalysisData* ad, SurvivalView* v) {
  if (ad->survivalView == nullptr) {
    host::xpmlog(host::kProcCatalog, 100);
    return 1;
  }
  try {
    *v = *ad->survivalView;
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  return CompleteSurvivalView(v, kViewAll);
}

void LogViewNeedsMemory(const AnalysisData* ad) {
  // The message gets the group's record count, the estimated megabytes and the MEMLIMIT option.
  host::xpmlog(host::kProcCatalog, 249, static_cast<long long>(ad->recordCount), InMemoryViewMegabytes(ad),
               static_cast<long long>(host::Ops().optionInt("MEMLIMIT")));
}

bool HasGroupView(const AnalysisData* ad) {
  return ad != nullptr && (ad->survivalView != nullptr || ad->streamedView != nullptr);
}

double FirstEventTime(const AnalysisData* ad) {
  // When both views are present, the streamed view's stored time wins. The in-memory view is
  // scanned in ascending time for the first block that has an event.
  if (ad != nullptr && ad->streamedView != nullptr) return ad->streamedView->firstEventTime;
  if (ad != nullptr && ad->survivalView != nullptr) {
    const SurvivalView& v = *ad->survivalView;
    for (std::int64_t b = 0; b < v.blocks; ++b) {
      if (v.BlockEvents(b) > 0) return v.blockTime[static_cast<std::size_t>(b)];
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

const SurvivalView* GroupSurvivalView(AnalysisData* ad, unsigned parts) {
  // With only a streamed view, message 249 is logged; with no view at all, message 100.
  if (ad->survivalView == nullptr) {
    if (ad->streamedView != nullptr) {
      // Only the single ascending sweeps read the streamed view; the rest need it in memory.
      LogViewNeedsMemory(ad);
    } else {
      host::xpmlog(host::kProcCatalog, 100);
    }
    return nullptr;
  }
  // Completes the shared view in place, which is why callers must do this before the view reaches
  // worker threads.
  if (CompleteSurvivalView(ad->survivalView, parts) != 0) return nullptr;
  return ad->survivalView;
}

void ReleaseSurvivalView(AnalysisData* ad) {
  // Deletes the in-memory view and closes the streamed view's files; each one may be absent.
  delete ad->survivalView;
  ad->survivalView = nullptr;
  ReleaseStreamedView(ad);
}

}  // namespace kav
