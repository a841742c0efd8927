// Perturbation resampling of Uno's concordance: every replicate of an observation gets a weight
// xi = -ln u (mean 1, variance 1), and the first-order change of the estimate under these
// weights is formed from three parts: the pair weighting, the censoring distribution behind the
// inverse-probability weights, and (for fitted models with influence rows) the coefficients.
// The standard error is the standard deviation of the changes over B samples.
#include <algorithm>
#include <cmath>
#include <string>

#include "concordance/concordance_work.h"
#include "data/score_prep.h"
#include "numeric/dense_ranks.h"
#include "numeric/kernels.h"
#include "numeric/random.h"
#include "numeric/replicate_weights.h"
#include "numeric/missing.h"
#include "numeric/parallel.h"

namespace kav {

// The pairs are counted in one sweep from the latest time down: a block's events are compared
// with the tree (every observation with a strictly later time), then the block joins the tree.
// This gives the same sums as inserting everything and removing block by block.
int wk_general(ConcordanceWork* w, std::int32_t k, double* out, const double* obsWeight,
               const double* recordXi, const std::int32_t* ranks, std::int64_t D) {
  out[0] = out[1] = out[2] = 0;
  const SurvivalView* v = GetSortedView(w);
  if (v == nullptr) return 1;
  const std::vector<std::int32_t>& own = v->rank[static_cast<std::size_t>(k)];
  if (ranks == nullptr || D == 0) D = w->ranks[k];
  auto rankOf = [&](std::size_t p) -> std::int64_t {
    return ranks != nullptr ? ranks[v->obs[p]] : own[p];
  };
  auto weightOf = [&](std::size_t p) -> double {
    return recordXi != nullptr ? recordXi[v->obs[p]] : std::trunc(v->freq[p]);
  };
  // One tree per thread, kept between calls: the samples reuse its memory.
  static thread_local RankTree tree;
  tree.Reset(D);
  double s, e, l;
  for (std::int64_t b = v->blocks - 1; b >= 0; --b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      const double a = obsWeight[v->obs[p]];
      if (v->event[p] == 0 || a == 0) continue;
      tree.Query(rankOf(p), &s, &e, &l);
      const double q = a * weightOf(p);
      out[0] += s * q;
      out[1] += l * q;
      out[2] += e * q;
    }
    for (std::size_t p = lo; p < hi; ++p) tree.Add(rankOf(p), weightOf(p));
  }
  return 0;
}

double PerturbForBeta(ConcordanceWork* w, const SourceNode* node, std::int32_t k,
                      const std::vector<double>& pairWeight, std::int64_t h,
                      const std::vector<double>& A) {
  const auto n = static_cast<std::int64_t>(pairWeight.size());
  const auto p = static_cast<std::int64_t>(node->estObject->count);
  const double* beta = node->estObject->data;
  const std::vector<double> db = CoefficientChange(*node, pairWeight.data(), n, h);
  std::vector<double> eta(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    double s = 0;
    for (std::int64_t j = 0; j < p; ++j) {
      s += (beta[j] + db[static_cast<std::size_t>(j)]) * node->designRows[i * p + j];
    }
    eta[static_cast<std::size_t>(i)] = OrientedScore(node->kind, s);
  }
  std::vector<std::int32_t> ranks;
  const std::int64_t distinct = DenseRanks(eta, &ranks);
  double sums[3];
  if (wk_general(w, k, sums, A.data(), nullptr, ranks.data(), distinct) != 0) {
    return MissingValue();
  }
  return (sums[0] + 0.5 * sums[2]) / (sums[0] + sums[1] + sums[2]);
}

namespace {

bool HasCoefficientData(const SourceNode* node) {
  return node != nullptr && node->scoreRows != nullptr && node->designRows != nullptr &&
         node->estObject != nullptr && node->estObject->data != nullptr;
}

// What one source contributes to every sample: its estimate, the per-block sums of its
// unperturbed Uno pair weights (so that the censoring-perturbed sums are a weighted sum over
// blocks), and its totals.
struct SourcePart {
  std::int32_t k;
  double X;
  const SourceNode* node;
  std::vector<double> blockConc, blockDisc, blockTies;
  double c0 = 0, d0 = 0, t0 = 0;
};

void PrepareSource(ConcordanceWork* w, const SurvivalView& v, const std::vector<double>& A,
                   SourcePart* s) {
  const auto B = static_cast<std::size_t>(v.blocks);
  s->blockConc.assign(B, 0);
  s->blockDisc.assign(B, 0);
  s->blockTies.assign(B, 0);
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(s->k)];
  RankTree tree(w->ranks[s->k]);
  double sm, e, l;
  for (std::size_t b = B; b-- > 0;) {
    const auto lo = static_cast<std::size_t>(v.blockStart[b]);
    const auto hi = static_cast<std::size_t>(v.blockStart[b + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      const double a = A[static_cast<std::size_t>(v.obs[p])];
      if (v.event[p] == 0 || a == 0) continue;
      tree.Query(rank[p], &sm, &e, &l);
      const double q = a * std::trunc(v.freq[p]);
      s->blockConc[b] += sm * q;
      s->blockDisc[b] += l * q;
      s->blockTies[b] += e * q;
    }
    for (std::size_t p = lo; p < hi; ++p) tree.Add(rank[p], std::trunc(v.freq[p]));
    s->c0 += s->blockConc[b];
    s->d0 += s->blockDisc[b];
    s->t0 += s->blockTies[b];
  }
}

// The samples' pair sums in lanes: kLanes samples side by side, each lane doing exactly the
// arithmetic of wk_general with its own replicate weights (so the sums are bit for bit those of
// wk_general), so that one walk of the Fenwick tree, whose nodes hold every lane's weight,
// serves kLanes samples. Four lanes keep the tree (64 bytes per rank) small enough to stay
// mostly in cache at 10^5 ranks; eight were slower.
constexpr int kLanes = 4;
typedef double Lanes __attribute__((vector_size(kLanes * sizeof(double))));

class LaneRankTree {
 public:
  void Reset(std::int64_t D) {
    const auto d = static_cast<std::size_t>(std::max<std::int64_t>(D, 0));
    fen_.assign(d + 1, Lanes{});
    point_.assign(d, Lanes{});
    total_ = Lanes{};
  }
  void Add(std::int32_t r, const Lanes& w) {
    point_[static_cast<std::size_t>(r)] += w;
    total_ += w;
    for (auto i = static_cast<std::size_t>(r) + 1; i < fen_.size(); i += i & (~i + 1)) fen_[i] += w;
  }
  // Weight at the ranks smaller than, equal to and larger than r.
  void Query(std::int32_t r, Lanes* smaller, Lanes* equal, Lanes* larger) const {
    Lanes s{};
    for (auto i = static_cast<std::size_t>(r); i > 0; i -= i & (~i + 1)) s += fen_[i];
    *smaller = s;
    *equal = point_[static_cast<std::size_t>(r)];
    *larger = total_ - s - *equal;
  }

 private:
  std::vector<Lanes> fen_, point_;
  Lanes total_{};
};

// wk_general of source k with the pair weights Apos (by position) for kLanes samples: xi[p]
// holds, lane by lane, the replicate-weight sums of the record at position p. out[0..2] =
// concordant, discordant and tied in predictor, lane by lane. Everything is read in position
// order: only the tree is visited at random.
void LanePairSums(const SurvivalView& v, std::int32_t k, std::int64_t D,
                  const std::vector<double>& Apos, const std::vector<Lanes>& xi, LaneRankTree* tree,
                  Lanes* out) {
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  tree->Reset(D);
  Lanes conc{}, disc{}, ties{}, s, e, l;
  for (std::int64_t b = v.blocks - 1; b >= 0; --b) {
    const auto lo = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b) + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      const double a = Apos[p];
      if (a == 0) continue;  // censored, or an event at or after tau
      tree->Query(rank[p], &s, &e, &l);
      const Lanes q = a * xi[p];
      conc += s * q;
      disc += l * q;
      ties += e * q;
    }
    for (std::size_t p = lo; p < hi; ++p) tree->Add(rank[p], xi[p]);
  }
  out[0] = conc;
  out[1] = disc;
  out[2] = ties;
}

// The censoring terms of the perturbation over the blocks of the view: the pair weight
// A_o = 1 / G(T_o-)^2 of each event observation before tau (by observation number); the share
// q_b = censored / at-risk weight of block b; the censoring-influence increments
// c'_b = q_b h / R_b with their prefix sums C (Cpre[b] before block b); and the gain
// (h / R_b)(1 - q_b) a record censored in block b carries once it has left.
struct CensoringTerms {
  std::vector<double> A, Cpre, censoredGain;
};

CensoringTerms PrepareCensoring(const SurvivalView& v, double tau, double hh) {
  const auto n = static_cast<std::size_t>(v.n);
  const auto nb = static_cast<std::size_t>(v.blocks);
  CensoringTerms c;
  c.A.assign(n, 0.0);
  c.Cpre.assign(nb + 1, 0.0);
  c.censoredGain.assign(nb, 0.0);
  double at = 0;
  for (std::size_t b = 0; b < nb; ++b) at += v.blockTotal[b];
  for (std::size_t b = 0; b < nb; ++b) {
    const double G = v.censG[b];
    const double q = at > 0 ? v.blockCensored[b] / at : 0.0;
    for (auto p = static_cast<std::size_t>(v.blockStart[b]);
         p < static_cast<std::size_t>(v.blockStart[b + 1]); ++p) {
      if (v.event[p] != 0 && v.blockTime[b] < tau) {
        c.A[static_cast<std::size_t>(v.obs[p])] = 1 / (G * G);
      }
    }
    c.Cpre[b + 1] = c.Cpre[b] + (at > 0 ? q * hh / at : 0.0);
    c.censoredGain[b] = at > 0 ? (hh / at) * (1 - q) : 0.0;
    at -= v.blockTotal[b];
  }
  return c;
}

// What every sample of one result shares: the view, the censoring terms, the source (or the
// two sources of a pair) with its unperturbed block sums, h replicates and h(h - 1).
struct PerturbationTerms {
  ConcordanceWork* w;
  const SurvivalView& v;
  const CensoringTerms& cens;
  const std::vector<SourcePart>& parts;
  std::int64_t h;
  double scale;
};

// One sample's change D_b from its pair weights ur by record and the sums2 of each source
// (wk_general with its replicate weights); P and urPos (ur by position) are scratch.
double SampleChange(const PerturbationTerms& t, const std::vector<double>& ur, const double (*sums2)[3],
                    std::vector<double>* Pbuf, std::vector<double>* urBuf) {
  const SurvivalView& v = t.v;
  const auto n = static_cast<std::size_t>(v.n);
  const auto nb = static_cast<std::size_t>(v.blocks);
  const std::vector<double>& Cpre = t.cens.Cpre;
  const std::vector<double>& censoredGain = t.cens.censoredGain;
  std::vector<double>& P = *Pbuf;
  P.resize(nb);
  std::vector<double>& urPos = *urBuf;
  urPos.resize(n);
  for (std::size_t p = 0; p < n; ++p) urPos[p] = ur[static_cast<std::size_t>(v.obs[p])];
  // Censoring influence: at block i a record still at risk (its block, plus one more block
  // for an event) carries M = -C(i); a record that has left carries a fixed value, plus
  // (h/R)(1 - q) of its own block when censored. Delta_i = sum_r M_r u_r / (h(h - 1)).
  double active = 0, fixed = 0;
  for (std::size_t r = 0; r < n; ++r) active += ur[r];
  for (std::size_t i = 0; i < nb; ++i) {
    auto retire = [&](std::size_t blk, bool events) {
      for (auto p = static_cast<std::size_t>(v.blockStart[blk]);
           p < static_cast<std::size_t>(v.blockStart[blk + 1]); ++p) {
        if ((v.event[p] != 0) != events) continue;
        const double val = urPos[p];
        active -= val;
        fixed += events ? -Cpre[blk + 1] * val : (-Cpre[blk] + censoredGain[blk]) * val;
      }
    };
    if (i >= 1) retire(i - 1, false);
    if (i >= 2) retire(i - 2, true);
    const double delta = (-Cpre[i] * active + fixed) / t.scale;
    P[i] = 1 / ((1 - delta) * (1 - delta));
  }
  double Db = 0;
  for (std::size_t s = 0; s < t.parts.size(); ++s) {
    const SourcePart& sp = t.parts[s];
    double c1 = 0, d1 = 0, t1 = 0;
    for (std::size_t i = 0; i < nb; ++i) {
      c1 += P[i] * sp.blockConc[i];
      d1 += P[i] * sp.blockDisc[i];
      t1 += P[i] * sp.blockTies[i];
    }
    const double X = sp.X;
    const double T1 = c1 + d1 + t1;
    const double N0 = sp.c0 + sp.d0 + sp.t0;
    double d = (sums2[s][0] * (1 - X) + sums2[s][2] * (0.5 - X) - sums2[s][1] * X) / N0 -
               (sp.c0 * (1 - X) - sp.d0 * X + sp.t0 * (0.5 - X)) / T1 +
               (c1 * (1 - X) - d1 * X + t1 * (0.5 - X)) / T1;
    if (HasCoefficientData(sp.node)) d += -X + PerturbForBeta(t.w, sp.node, sp.k, ur, t.h, t.cens.A);
    Db += s == 0 ? d : -d;
  }
  return Db;
}

}  // namespace

std::vector<double> PerturbSamples(ConcordanceWork* w, const ConcordanceResult* result) {
  std::vector<double> out;
  const std::int32_t B = w->samples;
  if (B <= 0 || w->n == 0 || w->seed == 0) return out;
  if (w->seed < 1 || w->seed > 2147483398) {
    if (w->refusalNoted == 0) {
      host::xpmlog(host::kProcCatalog, 140, static_cast<long long>(w->seed));
      RaiseReturnCode(w->ctx, 4);
      w->refusalNoted = 1;
    }
    return out;
  }
  const SurvivalView* vp = GetSortedView(w);
  if (vp == nullptr) return out;
  const SurvivalView& v = *vp;
  const auto n = static_cast<std::size_t>(v.n);

  // Frequencies and replicates in record order: record r owns floor(F_r) replicates.
  std::vector<std::int64_t> counts(n);
  for (std::size_t p = 0; p < n; ++p) {
    counts[static_cast<std::size_t>(v.obs[p])] = static_cast<std::int64_t>(std::trunc(v.freq[p]));
  }
  std::int64_t h = 0;
  for (std::int64_t c : counts) h += c;
  if (h < 2) return out;
  if (h > kMaxReplicates) {
    if (w->refusalNoted == 0) {
      host::xpmlog(host::kProcCatalog, 241, static_cast<long long>(h), static_cast<long long>(kMaxReplicates));
      RaiseReturnCode(w->ctx, 4);
      w->refusalNoted = 1;
    }
    return out;
  }
  const double hh = static_cast<double>(h);
  const double scale = hh * (hh - 1);

  // The unperturbed censoring survival before each block and the pair weight of its events.
  const double tau = w->uno != 0 ? w->tau : 1.3407807929943e154;
  const CensoringTerms cens = PrepareCensoring(v, tau, hh);
  const std::vector<double>& A = cens.A;
  std::vector<SourcePart> parts;
  if (result->kind == kResultSource) {
    parts.push_back(SourcePart{result->i, result->estimate, result->node, {}, {}, {}});
  } else {
    parts.push_back(SourcePart{result->i, result->ci, result->node, {}, {}, {}});
    parts.push_back(SourcePart{result->j, result->cj, result->node2, {}, {}, {}});
  }
  for (SourcePart& s : parts) PrepareSource(w, v, A, &s);

  // Every call draws the same stream from the seed, so every source and both members of a
  // pair see the same replicate weights in sample b.
  ReplicateWeights weights(std::move(counts), w->seed, w->systematic != 0);
  const PerturbationTerms terms{w, v, cens, parts, h, scale};
  // Samples are independent: drawn in order from the one stream, then computed on the
  // session's threads kLanes at a time (a group), each group into its own slots, so the result
  // does not depend on the thread count. A thread keeps its lane tree, lane weights and block
  // scratch from group to group.
  const int threads = WorkerCount();
  const std::int32_t batch = kLanes * 4 * threads;
  struct Scratch {
    LaneRankTree tree;
    std::vector<Lanes> xi;
    std::vector<double> P, urPos;
  };
  // The pair weights by position, for the lane sweeps.
  std::vector<double> Apos(n);
  for (std::size_t p = 0; p < n; ++p) Apos[p] = v.event[p] != 0 ? A[static_cast<std::size_t>(v.obs[p])] : 0.0;
  std::vector<Scratch> scratch(static_cast<std::size_t>(threads));
  std::vector<ReplicateDraw> draws(static_cast<std::size_t>(batch));
  std::vector<double> Db(static_cast<std::size_t>(batch));
  out.reserve(static_cast<std::size_t>(B));
  for (std::int32_t first = 1; first <= B; first += batch) {
    const std::int32_t count = std::min(batch, B - first + 1);
    for (std::int32_t j = 0; j < count; ++j) {
      if (weights.Next(&draws[static_cast<std::size_t>(j)]) != 0) {
        out.clear();
        return out;
      }
    }
    const std::int32_t groups = (count + kLanes - 1) / kLanes;
    ParallelForThreads(groups, threads, [&](std::int64_t g, int t) {
      Scratch& sc = scratch[static_cast<std::size_t>(t)];
      const auto j0 = static_cast<std::size_t>(g * kLanes);
      const std::size_t lanes = std::min<std::size_t>(kLanes, static_cast<std::size_t>(count) - j0);
      sc.xi.resize(n);
      if (lanes < kLanes) std::fill(sc.xi.begin(), sc.xi.end(), Lanes{});
      for (std::size_t l = 0; l < lanes; ++l) {
        const std::vector<double>& sum = draws[j0 + l].sum;
        for (std::size_t p = 0; p < n; ++p) sc.xi[p][l] = sum[static_cast<std::size_t>(v.obs[p])];
      }
      Lanes sums[2][3];
      for (std::size_t s = 0; s < parts.size(); ++s) {
        LanePairSums(v, parts[s].k, w->ranks[parts[s].k], Apos, sc.xi, &sc.tree, sums[s]);
      }
      for (std::size_t l = 0; l < lanes; ++l) {
        double sums2[2][3];
        for (std::size_t s = 0; s < parts.size(); ++s) {
          for (int c = 0; c < 3; ++c) sums2[s][c] = sums[s][c][l];
        }
        Db[j0 + l] = SampleChange(terms, draws[j0 + l].pair, sums2, &sc.P, &sc.urPos);
      }
    });
    for (std::int32_t j = 0; j < count; ++j) out.push_back(Db[static_cast<std::size_t>(j)]);
  }
  return out;
}

int PerturbVariance(ConcordanceWork* w, ConcordanceResult* result) {
  result->stdErr = MissingValue();
  const std::vector<double> D = PerturbSamples(w, result);
  if (D.empty()) return 1;
  if (D.size() < 2) return 0;
  // Two passes (mean, then squared deviations), so that samples that are all equal give a
  // variance of exactly 0 rather than the rounding noise of a difference of large sums.
  const auto B = static_cast<double>(D.size());
  double mean = 0;
  for (double d : D) mean += d;
  mean /= B;
  double V = 0;
  for (double d : D) V += (d - mean) * (d - mean);
  V /= B - 1;
  if (V > 0) {
    result->stdErr = std::sqrt(V);
  } else if (V == 0 && w->ad != nullptr) {
    // The samples do not vary: the data leave nothing to perturb (a constant predictor, two
    // identical sources). A standard error of 0 would make any difference "significant".
    std::string name = SourceName(w->ad, result->i);
    if (result->kind == kResultPair) name += " - " + SourceName(w->ad, result->j);
    host::xpmlog(host::kProcCatalog, 242, name);
  }
  return 0;
}

}  // namespace kav
