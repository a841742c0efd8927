// The survival block view: one read of the time-block file per BY group.
#include "data/survival_view.h"

#include <cmath>
#include <new>

namespace kav {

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

int BuildSurvivalView(const AnalysisData* ad, SurvivalView* v) {
  const auto& ops = host::Ops();
  try {
    *v = SurvivalView{};
    v->S = ad->labelCount;
    v->n = ad->recordCount;
    v->W = static_cast<double>(ad->totalWeight);
    const auto S = static_cast<std::size_t>(v->S);
    const auto n = static_cast<std::size_t>(v->n);
    const auto nb = static_cast<std::size_t>(std::max<std::int64_t>(ad->blockCountB, 0));
    v->rank.assign(S, {});
    for (auto& r : v->rank) r.reserve(n);
    v->obs.reserve(n);
    v->event.reserve(n);
    v->freq.reserve(n);
    v->blockOf.reserve(n);
    v->blockStart.reserve(nb + 1);
    v->blockTime.reserve(nb);
    v->blockTotal.reserve(nb);
    v->blockCensored.reserve(nb);
    std::vector<double> buf(static_cast<std::size_t>(ad->blockLen));
    if (ad->blockCountB > 0) ops.utilRewind(ad->timeBlockFile);
    for (std::int64_t b = 0; b < ad->blockCountB; ++b) {
      if (ops.utilRead(ad->timeBlockFile, buf.data(), ad->blockBytes) != 0) {
        host::xpmlog(host::kProcCatalog, 100);
        return 1;
      }
      v->blockStart.push_back(static_cast<std::int64_t>(v->obs.size()));
      v->blockTime.push_back(buf[4]);
      v->blockTotal.push_back(std::trunc(buf[2]));
      v->blockCensored.push_back(std::trunc(buf[3]));
      const auto m = static_cast<std::int64_t>(buf[0]);
      for (std::int64_t i = 0; i < m; ++i) {
        v->obs.push_back(static_cast<std::int64_t>(buf[static_cast<std::size_t>(ad->obsNoOffset + i)]));
        v->event.push_back(buf[static_cast<std::size_t>(ad->statusOffset + i)] == 1 ? 1 : 0);
        v->freq.push_back(buf[static_cast<std::size_t>(ad->weightOffset + i)]);
        v->blockOf.push_back(b);
        for (std::size_t k = 0; k < S; ++k) {
          v->rank[k].push_back(static_cast<std::int32_t>(
              buf[static_cast<std::size_t>(ad->rankOffset + static_cast<std::int64_t>(k) * ad->maxTies + i)]));
        }
      }
    }
    v->blocks = static_cast<std::int64_t>(v->blockTime.size());
    v->blockStart.push_back(static_cast<std::int64_t>(v->obs.size()));
    v->n = static_cast<std::int64_t>(v->obs.size());
    const auto nn = static_cast<std::size_t>(v->n);
    v->posOfObs.assign(nn, 0);
    v->recordFreq.assign(nn, 0);
    for (std::size_t p = 0; p < nn; ++p) {
      const auto o = v->obs[p];
      if (o < 0 || o >= v->n) continue;
      v->posOfObs[static_cast<std::size_t>(o)] = static_cast<std::int64_t>(p);
      v->recordFreq[static_cast<std::size_t>(o)] = v->freq[p];
    }
    v->D.assign(S, 0);
    v->value.assign(S, {});
    v->pw.assign(S, {});
    v->cum.assign(S, {});
    const host::TreeExtension* te = ad->treeExt;
    for (std::size_t k = 0; k < S; ++k) {
      const auto dk = static_cast<std::size_t>(std::max<std::int64_t>(ad->valueCounts[k], 0));
      v->value[k].reserve(dk);
      v->pw[k].reserve(dk);
      v->cum[k].reserve(dk);
      for (void* p = te->first(ad->valueTrees[k]); p != nullptr; p = te->next(ad->valueTrees[k], p)) {
        const auto* node = static_cast<const ValueNode*>(p);
        v->value[k].push_back(node->key);
        v->pw[k].push_back(node->weight);
        v->cum[k].push_back(node->cumWeight);
      }
      v->D[k] = static_cast<std::int64_t>(v->value[k].size());
    }
    CensoringSurvival(v->blockTotal.data(), v->blockCensored.data(), v->blocks, v->W, &v->censG);
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return kStatusNoMemory;
  }
  return 0;
}

const SurvivalView* GroupSurvivalView(AnalysisData* ad) {
  if (ad->survivalView != nullptr) return ad->survivalView;
  auto* v = new (std::nothrow) SurvivalView;
  if (v == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return nullptr;
  }
  if (BuildSurvivalView(ad, v) != 0) {
    delete v;
    return nullptr;
  }
  ad->survivalView = v;
  return v;
}

void ReleaseSurvivalView(AnalysisData* ad) {
  delete ad->survivalView;
  ad->survivalView = nullptr;
}

}  // namespace kav
