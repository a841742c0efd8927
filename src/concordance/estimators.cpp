// The estimators of one source: Harrell's pair counts, its delta-method standard error, and
// Uno's censoring-weighted pair sums. The counts are one pass over the group's survival block
// view with O(log D) rank-tree work per observation.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <numeric>

#include "concordance/concordance_work.h"
#include "numeric/missing.h"

namespace kav {

const SurvivalView* GetSortedView(ConcordanceWork* w) {
  w->view = GroupSurvivalView(w->ad);
  return w->view;
}

namespace {

// The view with the parts an estimator reads (the pair counts need only its core).
const SurvivalView* ViewWith(ConcordanceWork* w, unsigned parts) {
  const SurvivalView* v = GroupSurvivalView(w->ad, parts);
  if (w->view == nullptr) w->view = v;
  return v;
}

// A sweep over the blocks asks for the tree cells of the positions kAhead beyond the block it
// is at, so that at many distinct ranks the cache misses overlap with the work.
constexpr std::size_t kAhead = 16;
void PrefetchAhead(const RankTree& tree, const std::vector<std::int32_t>& rank, std::size_t lo,
                   std::size_t hi) {
  for (std::size_t q = lo + kAhead; q < hi + kAhead && q < rank.size(); ++q) tree.Prefetch(rank[q]);
}
void PrefetchBehind(const RankTree& tree, const std::vector<std::int32_t>& rank, std::size_t lo,
                    std::size_t hi) {
  for (std::size_t q = lo; q < hi; ++q) {
    if (q >= kAhead) tree.Prefetch(rank[q - kAhead]);
  }
}

// Total weight of the events at positions lo..hi-1.
double EventWeight(const SurvivalView& v, std::size_t lo, std::size_t hi) {
  double sum = 0;
  for (std::size_t p = lo; p < hi; ++p) {
    if (v.event[p] != 0) sum += v.freq[p];
  }
  return sum;
}

// The events of positions lo..hi against the tree, each pair weighing A times the event's
// frequency, and the pairs of events tied in time: each event with the later events of its
// block (a running sum of their weights) and the pairs among the replicates of one record.
void CompareEvents(const SurvivalView& v, const std::vector<std::int32_t>& rank, std::size_t lo,
                   std::size_t hi, const RankTree& tree, double A, PairCounts* c) {
  double s, e, l;
  double laterEvents = EventWeight(v, lo, hi);
  for (std::size_t p = lo; p < hi; ++p) {
    if (v.event[p] == 0) continue;
    const double f = v.freq[p];
    laterEvents -= f;
    if (f > 1) c->tiesT += (f - 1) * 0.5 * f;
    c->tiesT += laterEvents * f;
    tree.Query(rank[p], &s, &e, &l);
    const double af = A * f;
    c->tiesX += e * af;
    c->smaller += s * af;
    c->larger += l * af;
  }
}

}  // namespace

// ---- Harrell ----------------------------------------------------------------------------------

int concordance13(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  *c = PairCounts{};
  const SurvivalView* vp = ViewWith(w, 0);
  if (vp == nullptr) return 1;
  const SurvivalView& v = *vp;
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  RankTree tree(w->ranks[k]);
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto lo = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b) + 1]);
    PrefetchAhead(tree, rank, lo, hi);
    // a. Events against the events of earlier times, and the ties in time within the block.
    CompareEvents(v, rank, lo, hi, tree, 1.0, c);
    // b. The block's events join the tree.
    for (std::size_t p = lo; p < hi; ++p) {
      if (v.event[p] != 0) tree.Add(rank[p], v.freq[p]);
    }
    // c. Censored observations against every event up to and including their own time.
    double s, e, l;
    for (std::size_t p = lo; p < hi; ++p) {
      if (v.event[p] != 0) continue;
      const double f = v.freq[p];
      tree.Query(rank[p], &s, &e, &l);
      c->tiesX += e * f;
      c->smaller += s * f;
      c->larger += l * f;
    }
  }
  return 0;
}

// The standard error sums of the ordered-pair formula, per observation j:
//   a_jl = sign(x_j - x_l),  b_jl = A_jl - B_jl,
//   A_jl = [event l, t_l <= t_j],  B_jl = [event j, t_j <= t_l],
//   G_j = sum_l w_l a b = (less - greater over {A}) - event_j (less - greater over {t_l >= t_j})
//   H_j = sum_l w_l b^2 = E(<= t_j) + event_j (R(>= t_j) - 2 E(= t_j))
// (b^2 = A + B - 2AB; the pair of j with itself contributes 0 to both). Since b is -1, 0 or 1,
// Q_bb = S_bb and Q_x = S_ab; Q_ab drops from H_j the pairs tied in x:
//   Q_ab = S_bb - sum_j w_j (X(<= t_j) + event_j (X(>= t_j) - 2 X_E(= t_j))),
// X the weight at j's rank of the events (ascending) or of all observations (descending), X_E
// that of the events of j's own time. H_j needs only per-block sums and the tie term enters
// Q_ab linearly, so only G is kept per observation: a descending sweep over all observations
// stores the second half of G for the events, and an ascending sweep whose tree holds the events
// completes G and adds every sum in position order. Each sweep is a Fenwick tree over the ranks:
// O(n log D) time, 8 bytes per observation besides the tree.
double concordance1_se_delta(ConcordanceWork* w, std::int32_t k) {
  const SurvivalView* v = ViewWith(w, 0);
  if (v == nullptr) return MissingValue();
  const auto n = static_cast<std::size_t>(v->n);
  const auto D = static_cast<std::size_t>(w->ranks[k]);
  const std::vector<std::int32_t>& rank = v->rank[static_cast<std::size_t>(k)];
  RankTree tree(static_cast<std::int64_t>(D));
  // Written before it is read (the descending sweep fills the events' entries, the ascending
  // sweep reads only those), so it is not zero-filled.
  std::unique_ptr<double[]> later(new (std::nothrow) double[std::max<std::size_t>(n, 1)]);
  if (later == nullptr) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return MissingValue();
  }
  long double tieDown = 0;  // sum over events of w_j X(>= t_j)
  for (std::int64_t b = v->blocks - 1; b >= 0; --b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    PrefetchBehind(tree, rank, lo, hi);
    for (std::size_t p = lo; p < hi; ++p) tree.Add(rank[p], v->freq[p]);
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] == 0) continue;
      const std::int32_t r = rank[p];
      const double ls = tree.Below(r), eq = tree.At(r), gt = tree.Total() - ls - eq;
      later[p] = ls - gt;
      tieDown += static_cast<long double>(v->freq[p]) * eq;
    }
  }
  const double total = tree.Total();  // R(>= t_0): every observation
  tree.Clear();
  long double W = 0, Sab = 0, Sbb = 0, tie = tieDown, Rgg = 0, Rhh = 0, Rgh = 0;
  double before = 0;  // weight of the blocks before this one
  for (std::int64_t b = 0; b < v->blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const auto lo = static_cast<std::size_t>(v->blockStart[bu]);
    const auto hi = static_cast<std::size_t>(v->blockStart[bu + 1]);
    PrefetchAhead(tree, rank, lo, hi);
    // The block's events at each rank before they join (for X_E), then the tree holds the
    // events with time <= this time.
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) tie += 2.0L * v->freq[p] * tree.At(rank[p]);
    }
    double eventsHere = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) {
        tree.Add(rank[p], v->freq[p]);
        eventsHere += v->freq[p];
      }
    }
    const double atRisk = total - before;  // R(>= t_b)
    for (std::size_t p = lo; p < hi; ++p) {
      const std::int32_t r = rank[p];
      const double ls = tree.Below(r), eq = tree.At(r), gt = tree.Total() - ls - eq;
      double g = ls - gt, h = tree.Total();
      const long double wp = v->freq[p];
      tie += wp * eq;
      if (v->event[p] != 0) {
        g -= later[p];
        h += atRisk - 2 * eventsHere;
        tie -= 2.0L * wp * eq;
      }
      W += wp;
      Sab += wp * g;
      Sbb += wp * h;
      Rgg += wp * g * g;
      Rhh += wp * static_cast<long double>(h) * h;
      Rgh += wp * g * h;
    }
    before += v->blockTotal[bu];
  }
  const long double Qab = Sbb - tie;
  const long double Qbb = Sbb, Qx = Sab;
  const long double K = W * (W - 1) * (W - 2) * (W - 3);
  if (!(W > 3) || !(Sbb > 0)) return MissingValue();
  const long double N = 2 * (2 * W - 3) / (W * (W - 1));
  const long double A = Sbb / (W * (W - 1)), B = Sab / (W * (W - 1));
  const long double VB = (4 * Rgg - 2 * Qab - N * Sab * Sab) / K;
  const long double VA = (4 * Rhh - 2 * Qbb - N * Sbb * Sbb) / K;
  const long double CAB = (4 * Rgh - 2 * Qx - N * Sab * Sbb) / K;
  const long double V = (A * A * VB - 2 * A * B * CAB + B * B * VA) / (A * A * A * A);
  if (!(V > 0)) return MissingValue();
  return static_cast<double>(std::sqrt(0.25L * V));
}

// ---- Uno --------------------------------------------------------------------------------------

int concordance13_uno(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  *c = PairCounts{};
  const SurvivalView* vp = ViewWith(w, kViewCensoring);
  if (vp == nullptr) return 1;
  const SurvivalView& v = *vp;
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  RankTree tree(w->ranks[k]);
  for (std::size_t p = 0; p < static_cast<std::size_t>(v.n); ++p) tree.Add(rank[p], v.freq[p]);
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto bu = static_cast<std::size_t>(b);
    const auto lo = static_cast<std::size_t>(v.blockStart[bu]);
    const auto hi = static_cast<std::size_t>(v.blockStart[bu + 1]);
    // The block leaves the tree before its events are compared: an event is compared only
    // with observations whose time is strictly later. Events before tau weigh 1/G(t-)^2.
    PrefetchAhead(tree, rank, lo, hi);
    for (std::size_t p = lo; p < hi; ++p) tree.Add(rank[p], -v.freq[p]);
    const double G = v.censG[bu];
    const double A = v.blockTime[bu] < w->tau ? 1 / (G * G) : 0.0;
    CompareEvents(v, rank, lo, hi, tree, A, c);
  }
  return 0;
}

}  // namespace kav
