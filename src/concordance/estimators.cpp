// The estimators of one source: Harrell's pair counts, its delta-method standard error, and
// Uno's censoring-weighted pair sums. The counts are one pass over the group's survival block
// view with O(log D) rank-tree work per observation.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "concordance/concordance_work.h"
#include "numeric/missing.h"

namespace kav {

const SurvivalView* GetSortedView(ConcordanceWork* w) {
  if (w->view == nullptr) w->view = GroupSurvivalView(w->ad);
  return w->view;
}

namespace {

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
  const SurvivalView* vp = GetSortedView(w);
  if (vp == nullptr) return 1;
  const SurvivalView& v = *vp;
  const std::vector<std::int32_t>& rank = v.rank[static_cast<std::size_t>(k)];
  RankTree tree(w->ranks[k]);
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto lo = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b) + 1]);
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
// Q_bb = S_bb and Q_x = S_ab; Q_ab drops from H_j the pairs tied in x. An ascending sweep over
// the events and a descending sweep over all observations, each with a Fenwick tree over the
// ranks, give all of them in O(n log D).
double concordance1_se_delta(ConcordanceWork* w, std::int32_t k) {
  const SurvivalView* v = GetSortedView(w);
  if (v == nullptr) return MissingValue();
  const auto n = static_cast<std::size_t>(v->n);
  const auto D = static_cast<std::size_t>(w->ranks[k]);
  const std::vector<std::int32_t>& rank = v->rank[static_cast<std::size_t>(k)];
  RankTree tree(static_cast<std::int64_t>(D));
  std::vector<double> G(n), H(n), Htie(n), T3(n);
  // Ascending sweep: the tree holds the events with time <= the block's time.
  tree.Clear();
  for (std::int64_t b = 0; b < v->blocks; ++b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) T3[p] = -tree.At(rank[p]);
    }
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) tree.Add(rank[p], v->freq[p]);
    }
    for (std::size_t p = lo; p < hi; ++p) {
      const std::int32_t r = rank[p];
      const double ls = tree.Below(r), eq = tree.At(r), gt = tree.Total() - ls - eq;
      G[p] = ls - gt;
      H[p] = tree.Total();
      Htie[p] = eq;
      if (v->event[p] != 0) T3[p] += eq;
    }
  }
  // Descending sweep: the tree holds every observation with time >= the block's time.
  tree.Clear();
  for (std::int64_t b = v->blocks - 1; b >= 0; --b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    double eventsHere = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      tree.Add(rank[p], v->freq[p]);
      if (v->event[p] != 0) eventsHere += v->freq[p];
    }
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] == 0) continue;
      const std::int32_t r = rank[p];
      const double ls = tree.Below(r), eq = tree.At(r), gt = tree.Total() - ls - eq;
      G[p] -= ls - gt;
      H[p] += tree.Total() - 2 * eventsHere;
      Htie[p] += eq - 2 * T3[p];
    }
  }
  long double W = 0, Sab = 0, Sbb = 0, Qab = 0, Rgg = 0, Rhh = 0, Rgh = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const long double wp = v->freq[p], g = G[p], h = H[p];
    W += wp;
    Sab += wp * g;
    Sbb += wp * h;
    Qab += wp * (h - Htie[p]);
    Rgg += wp * g * g;
    Rhh += wp * h * h;
    Rgh += wp * g * h;
  }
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
  const SurvivalView* vp = GetSortedView(w);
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
    for (std::size_t p = lo; p < hi; ++p) tree.Add(rank[p], -v.freq[p]);
    const double G = v.censG[bu];
    const double A = v.blockTime[bu] < w->tau ? 1 / (G * G) : 0.0;
    CompareEvents(v, rank, lo, hi, tree, A, c);
  }
  return 0;
}

}  // namespace kav
