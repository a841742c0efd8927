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

// A sweep over the blocks asks for the tree cells of the ranks kAhead beyond the block's start
// up to kAhead beyond its end, so that at many distinct ranks the cache misses overlap with the
// work.
constexpr std::size_t kAhead = 16;
template <typename Tree>
void PrefetchAhead(const Tree& tree, const ViewBlock& b) {
  const std::int32_t* end = b.rank + b.size + kAhead;
  if (end > b.aheadEnd) end = b.aheadEnd;
  for (const std::int32_t* q = b.rank + kAhead; q < end; ++q) tree.Prefetch(*q);
}

// Total weight of the block's events.
double EventWeight(const ViewBlock& b) {
  double sum = 0;
  for (std::size_t p = 0; p < b.size; ++p) {
    if (b.event[p] != 0) sum += b.freq[p];
  }
  return sum;
}

// The block's events against the tree, each pair weighing A times the event's frequency, and
// the pairs of events tied in time: each event with the later events of its block (a running
// sum of their weights) and the pairs among the replicates of one record.
template <typename Tree>
void CompareEvents(const ViewBlock& b, const Tree& tree, double A, PairCounts* c) {
  double s, e, l;
  double laterEvents = EventWeight(b);
  for (std::size_t p = 0; p < b.size; ++p) {
    if (b.event[p] == 0) continue;
    const double f = b.freq[p];
    laterEvents -= f;
    if (f > 1) c->tiesT += (f - 1) * 0.5 * f;
    c->tiesT += laterEvents * f;
    tree.Query(b.rank[p], &s, &e, &l);
    const double af = A * f;
    c->tiesX += e * af;
    c->smaller += s * af;
    c->larger += l * af;
  }
}

}  // namespace

// ---- Harrell ----------------------------------------------------------------------------------

namespace {

template <typename Tree>
int HarrellCounts(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  Tree tree;
  try {
    tree.Reset(w->ranks[k]);
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  return ForEachBlock(w->ad, k, [&](const ViewBlock& b) {
    PrefetchAhead(tree, b);
    // a. Events against the events of earlier times, and the ties in time within the block.
    CompareEvents(b, tree, 1.0, c);
    // b. The block's events join the tree.
    for (std::size_t p = 0; p < b.size; ++p) {
      if (b.event[p] != 0) tree.Add(b.rank[p], b.freq[p]);
    }
    // c. Censored observations against every event up to and including their own time.
    double s, e, l;
    for (std::size_t p = 0; p < b.size; ++p) {
      if (b.event[p] != 0) continue;
      const double f = b.freq[p];
      tree.Query(b.rank[p], &s, &e, &l);
      c->tiesX += e * f;
      c->smaller += s * f;
      c->larger += l * f;
    }
  });
}

// Runs run.operator()<Tree>() with the rank tree the group's view calls for: the full tree in
// memory; over a streamed view, whose trees are most of the memory, a compact one with 4-byte
// counts when the whole-number weights add up to less than 2^32, else with 8-byte sums.
template <typename Run>
auto WithRankTree(const ConcordanceWork* w, Run&& run) {
  if (w->ad->streamedView == nullptr) return run.template operator()<RankTree>();
  if (w->totalWeight >= 0 && w->totalWeight < (std::int64_t{1} << 32)) {
    return run.template operator()<CompactRankTree<std::uint32_t>>();
  }
  return run.template operator()<CompactRankTree<double>>();
}

}  // namespace

int concordance13(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  *c = PairCounts{};
  return WithRankTree(w, [&]<typename Tree>() { return HarrellCounts<Tree>(w, k, c); });
}

// The standard error sums of the ordered-pair formula, per observation j:
//   a_jl = sign(x_j - x_l),  b_jl = A_jl - B_jl,
//   A_jl = [event l, t_l <= t_j],  B_jl = [event j, t_j <= t_l],
//   G_j = sum_l w_l a b = (less - greater over {A}) - event_j (less - greater over {t_l >= t_j})
//   H_j = sum_l w_l b^2 = E(<= t_j) + event_j (R(>= t_j) - 2 E(= t_j))
// (b^2 = A + B - 2AB; the pair of j with itself contributes 0 to both). Since b is -1, 0 or 1,
// Q_bb = S_bb and Q_x = S_ab; Q_ab drops from H_j the pairs tied in x:
//   Q_ab = S_bb - sum_j w_j (X(<= t_j) + event_j (X(>= t_j) - 2 X_E(= t_j))),
// X the weight at j's rank of the events (<=) or of all observations (>=), X_E that of the
// events of j's own time. One ascending sweep over the blocks with two Fenwick trees over the
// ranks: the events up to the block's time, and every observation from the block's time on
// (built from the weights of the distinct values, each block leaving it once it is done). Every
// sum is added in block order: O(n log D) time and nothing per observation, so a streamed view
// runs in the memory of the trees (compact ones: 8 or 16 bytes per distinct value).
double HarrellStdErrFromSums(long double W, long double Sab, long double Sbb, long double tie,
                             long double Rgg, long double Rhh, long double Rgh) {
  return DeltaRatioStdErr(W, Sab, Sbb, Sbb - tie, Sbb, Sab, Rgg, Rhh, Rgh);
}

double DeltaRatioStdErr(long double W, long double Sab, long double Sbb, long double Qab, long double Qbb,
                        long double Qx, long double Rgg, long double Rhh, long double Rgh) {
  if (!(W > 3) || !(Sbb > 0)) return std::nan("");
  const long double K = W * (W - 1) * (W - 2) * (W - 3);
  const long double N = 2 * (2 * W - 3) / (W * (W - 1));
  const long double A = Sbb / (W * (W - 1)), B = Sab / (W * (W - 1));
  const long double VB = (4 * Rgg - 2 * Qab - N * Sab * Sab) / K;
  const long double VA = (4 * Rhh - 2 * Qbb - N * Sbb * Sbb) / K;
  const long double CAB = (4 * Rgh - 2 * Qx - N * Sab * Sbb) / K;
  const long double V = (A * A * VB - 2 * A * B * CAB + B * B * VA) / (A * A * A * A);
  return V > 0 ? static_cast<double>(std::sqrt(0.25L * V)) : std::nan("");
}

namespace {

template <typename Tree>
int HarrellStdErr(ConcordanceWork* w, std::int32_t k, double* se) {
  *se = MissingValue();
  Tree fromHere, events;
  if (AssignValueWeights(w->ad, k, &fromHere) != 0) return 1;
  try {
    events.Reset(w->ranks[k]);
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  const double total = fromHere.Total();  // R(>= t_0): every observation
  long double W = 0, Sab = 0, Sbb = 0, tie = 0, Rgg = 0, Rhh = 0, Rgh = 0;
  double before = 0;  // weight of the blocks before this one
  const int rc = ForEachBlock(w->ad, k, [&](const ViewBlock& b) {
    PrefetchAhead(events, b);
    PrefetchAhead(fromHere, b);
    // The block's events at each rank before they join (for X_E), then the tree holds the
    // events with time <= this time.
    for (std::size_t p = 0; p < b.size; ++p) {
      if (b.event[p] != 0) tie += 2.0L * b.freq[p] * events.At(b.rank[p]);
    }
    double eventsHere = 0, blockTotal = 0;
    for (std::size_t p = 0; p < b.size; ++p) {
      blockTotal += b.freq[p];
      if (b.event[p] != 0) {
        events.Add(b.rank[p], b.freq[p]);
        eventsHere += b.freq[p];
      }
    }
    const double atRisk = total - before;  // R(>= t_b)
    for (std::size_t p = 0; p < b.size; ++p) {
      const std::int32_t r = b.rank[p];
      const double ls = events.Below(r), eq = events.At(r), gt = events.Total() - ls - eq;
      double g = ls - gt, h = events.Total();
      const long double wp = b.freq[p];
      tie += wp * eq;
      if (b.event[p] != 0) {
        // The second half of G and X(>= t_j): the observations of this time and later.
        const double lsAll = fromHere.Below(r), eqAll = fromHere.At(r);
        g -= lsAll - (fromHere.Total() - lsAll - eqAll);
        tie += wp * eqAll;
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
    for (std::size_t p = 0; p < b.size; ++p) fromHere.Add(b.rank[p], -b.freq[p]);
    before += blockTotal;
  });
  if (rc != 0) return 1;
  const double v = HarrellStdErrFromSums(W, Sab, Sbb, tie, Rgg, Rhh, Rgh);
  if (!std::isnan(v)) *se = v;
  return 0;
}

}  // namespace

int concordance1_se_delta(ConcordanceWork* w, std::int32_t k, double* se) {
  return WithRankTree(w, [&]<typename Tree>() { return HarrellStdErr<Tree>(w, k, se); });
}

// ---- Uno --------------------------------------------------------------------------------------

namespace {

// Uno's pair sums in one ascending sweep: the tree starts with every observation and each block
// leaves it before its events are compared (an event is compared only with observations whose
// time is strictly later); events before tau weigh 1/G(t-)^2, the censoring Kaplan-Meier formed
// block by block as the sweep goes (the products of CensoringSurvival, in the same order).
template <typename Tree>
int UnoCounts(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  Tree tree;
  if (AssignValueWeights(w->ad, k, &tree) != 0) return 1;
  double G = 1, atRisk = static_cast<double>(w->totalWeight);
  return ForEachBlock(w->ad, k, [&](const ViewBlock& b) {
    PrefetchAhead(tree, b);
    double total = 0, censored = 0;
    for (std::size_t p = 0; p < b.size; ++p) {
      tree.Add(b.rank[p], -b.freq[p]);
      total += b.freq[p];
      if (b.event[p] == 0) censored += b.freq[p];
    }
    CompareEvents(b, tree, b.time < w->tau ? 1 / (G * G) : 0.0, c);
    if (atRisk > 0) G *= 1.0 - censored / atRisk;
    atRisk -= total;
  });
}

}  // namespace

int concordance13_uno(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  *c = PairCounts{};
  ++w->unoPairSumPasses;
  return WithRankTree(w, [&]<typename Tree>() { return UnoCounts<Tree>(w, k, c); });
}

}  // namespace kav
