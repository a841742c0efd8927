// The rank tree and the estimators of one source: Harrell's pair counts, its delta-method
// standard error, and Uno's censoring-weighted pair sums. The counts are one pass over the
// time-block file with O(log D) tree work per observation.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "concordance/concordance_work.h"
#include "numeric/missing.h"

namespace kav {

// ---- Rank tree --------------------------------------------------------------------------------

void AssociateNIDtoXRanks(std::int64_t D, std::int64_t* P) {
  if (D <= 0) return;
  // The working list lives in the scratch half of P.
  std::int64_t* list = P + D;
  std::iota(list, list + D, std::int64_t{0});
  std::int64_t len = D;
  std::int64_t f = 1;
  while (f * 2 <= D) f *= 2;
  // Bottom level: nodes f..D take the ranks at the even positions of the list.
  auto takeEven = [&](std::int64_t firstNode, std::int64_t count) {
    std::int64_t keep = 0, node = firstNode, placed = 0;
    for (std::int64_t i = 0; i < len; ++i) {
      if (i % 2 == 0 && placed < count) {
        P[list[i]] = node++;
        ++placed;
      } else {
        list[keep++] = list[i];
      }
    }
    len = keep;
  };
  takeEven(f, D - f + 1);
  while (f > 1) {
    const std::int64_t g = f / 2;
    takeEven(g, g);
    f = g;
  }
}

RankTree::RankTree(std::int64_t d)
    : D(d),
      P(static_cast<std::size_t>(2 * std::max<std::int64_t>(d, 1))),
      T(static_cast<std::size_t>(std::max<std::int64_t>(d, 1))),
      V(static_cast<std::size_t>(std::max<std::int64_t>(d, 1))) {
  AssociateNIDtoXRanks(D, P.data());
}

void RankTree::Clear() {
  std::fill(T.begin(), T.end(), 0.0);
  std::fill(V.begin(), V.end(), 0.0);
}

void RankTree::Add(std::int64_t r, double w) {
  auto a = static_cast<std::size_t>(P[static_cast<std::size_t>(r)] - 1);
  V[a] += w;
  for (;;) {
    T[a] += w;
    if (a == 0) break;
    a = (a - 1) / 2;
  }
}

void RankTree::Query(std::int64_t r, double* smaller, double* equal, double* larger) const {
  auto a = static_cast<std::size_t>(P[static_cast<std::size_t>(r)] - 1);
  const auto d = static_cast<std::size_t>(D);
  double s = 0, l = 0;
  *equal = V[a];
  if (2 * a + 1 < d) s += T[2 * a + 1];
  if (2 * a + 2 < d) l += T[2 * a + 2];
  while (a > 0) {
    const std::size_t p = (a - 1) / 2;
    // T[p] - T[a]: the parent's own weight and the sibling subtree, all on one side of r.
    if (a % 2 == 1) {
      l += T[p] - T[a];
    } else {
      s += T[p] - T[a];
    }
    a = p;
  }
  *smaller = s;
  *larger = l;
}

// ---- Time-block file --------------------------------------------------------------------------

namespace {

// Sequential reader of the time-block file.
struct BlockReader {
  ConcordanceWork* w;
  std::vector<double> buf;
  explicit BlockReader(ConcordanceWork* work)
      : w(work), buf(static_cast<std::size_t>(work->blockLen)) {
    host::Ops().utilRewind(w->timeBlockFile);
  }
  bool Next() {
    return host::Ops().utilRead(w->timeBlockFile, buf.data(), w->blockBytes) == 0;
  }
  std::int64_t m() const { return static_cast<std::int64_t>(buf[0]); }
  double time() const { return buf[4]; }
  std::int64_t rank(std::int32_t k, std::int64_t i) const {
    return static_cast<std::int64_t>(
        buf[static_cast<std::size_t>(w->rankOffset + k * w->maxTies + i)]);
  }
  double status(std::int64_t i) const {
    return buf[static_cast<std::size_t>(w->statusOffset + i)];
  }
  double weight(std::int64_t i) const {
    return buf[static_cast<std::size_t>(w->weightOffset + i)];
  }
  double obsNo(std::int64_t i) const { return buf[static_cast<std::size_t>(w->obsNoOffset + i)]; }
};

// Total weight of the events of the block in the reader.
double EventWeight(const BlockReader& br, std::int64_t m) {
  double sum = 0;
  for (std::int64_t i = 0; i < m; ++i) {
    if (br.status(i) == 1) sum += br.weight(i);
  }
  return sum;
}

}  // namespace

SortedView* GetSortedView(ConcordanceWork* w) {
  if (w->view != nullptr) return w->view;
  auto* v = new (std::nothrow) SortedView;
  if (v == nullptr) {
    host::xpmlog(505, 72);
    return nullptr;
  }
  try {
    const auto n = static_cast<std::size_t>(w->n);
    v->blockStart.reserve(static_cast<std::size_t>(w->blockCount) + 1);
    v->obs.reserve(n);
    v->event.reserve(n);
    v->weight.reserve(n);
    v->rank.assign(static_cast<std::size_t>(w->S), {});
    for (auto& r : v->rank) r.reserve(n);
    BlockReader br(w);
    for (std::int64_t b = 0; b < w->blockCount && br.Next(); ++b) {
      v->blockStart.push_back(static_cast<std::int64_t>(v->obs.size()));
      v->blockTime.push_back(br.time());
      v->blockTotal.push_back(br.buf[2]);
      v->blockCensored.push_back(br.buf[3]);
      for (std::int64_t i = 0; i < br.m(); ++i) {
        v->obs.push_back(static_cast<std::int64_t>(br.obsNo(i)));
        v->event.push_back(br.status(i) == 1 ? 1 : 0);
        v->weight.push_back(br.weight(i));
        for (std::int32_t k = 0; k < w->S; ++k) {
          v->rank[static_cast<std::size_t>(k)].push_back(static_cast<std::int32_t>(br.rank(k, i)));
        }
      }
    }
    v->blocks = static_cast<std::int64_t>(v->blockTime.size());
    v->blockStart.push_back(static_cast<std::int64_t>(v->obs.size()));
    v->n = static_cast<std::int64_t>(v->obs.size());
  } catch (const std::bad_alloc&) {
    delete v;
    host::xpmlog(505, 72);
    return nullptr;
  }
  w->view = v;
  return v;
}

// ---- Harrell ----------------------------------------------------------------------------------

int concordance13(ConcordanceWork* w, std::int32_t k, PairCounts* c) {
  *c = PairCounts{};
  const std::int64_t D = w->ranks[k];
  RankTree tree(D);
  BlockReader br(w);
  for (std::int64_t b = 0; b < w->blockCount; ++b) {
    if (!br.Next()) {
      host::xpmlog(1054, 100);
      return 1;
    }
    const std::int64_t m = br.m();
    double s, e, l;
    // a. Events against the events of earlier times; ties in time within the block: each
    // event with the later events of its block (a running sum of their weights) and the pairs
    // among the replicates of one record.
    double laterEvents = EventWeight(br, m);
    for (std::int64_t i = 0; i < m; ++i) {
      if (br.status(i) != 1) continue;
      const double v = br.weight(i);
      laterEvents -= v;
      if (v > 1) c->tiesT += (v - 1) * 0.5 * v;
      c->tiesT += laterEvents * v;
      tree.Query(br.rank(k, i), &s, &e, &l);
      c->tiesX += e * v;
      c->smaller += s * v;
      c->larger += l * v;
    }
    // b. The block's events join the tree.
    for (std::int64_t i = 0; i < m; ++i) {
      if (br.status(i) == 1) tree.Add(br.rank(k, i), br.weight(i));
    }
    // c. Censored observations against every event up to and including their own time.
    for (std::int64_t i = 0; i < m; ++i) {
      if (br.status(i) != 0) continue;
      const double v = br.weight(i);
      tree.Query(br.rank(k, i), &s, &e, &l);
      c->tiesX += e * v;
      c->smaller += s * v;
      c->larger += l * v;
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
  SortedView* v = GetSortedView(w);
  if (v == nullptr) return MissingValue();
  const auto n = static_cast<std::size_t>(v->n);
  const auto D = static_cast<std::size_t>(w->ranks[k]);
  const std::vector<std::int32_t>& rank = v->rank[static_cast<std::size_t>(k)];
  std::vector<double> fen(D + 1), point(D);
  double inserted = 0;
  auto reset = [&]() {
    std::fill(fen.begin(), fen.end(), 0.0);
    std::fill(point.begin(), point.end(), 0.0);
    inserted = 0;
  };
  auto add = [&](std::size_t r, double wt) {
    point[r] += wt;
    inserted += wt;
    for (std::size_t i = r + 1; i <= D; i += i & (~i + 1)) fen[i] += wt;
  };
  auto less = [&](std::size_t r) {
    double s = 0;
    for (std::size_t i = r; i > 0; i -= i & (~i + 1)) s += fen[i];
    return s;
  };
  std::vector<double> G(n), H(n), Htie(n), T3(n);
  // Ascending sweep: the tree holds the events with time <= the block's time.
  reset();
  for (std::int64_t b = 0; b < v->blocks; ++b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) T3[p] = -point[static_cast<std::size_t>(rank[p])];
    }
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] != 0) add(static_cast<std::size_t>(rank[p]), v->weight[p]);
    }
    for (std::size_t p = lo; p < hi; ++p) {
      const auto r = static_cast<std::size_t>(rank[p]);
      const double ls = less(r), eq = point[r], gt = inserted - ls - eq;
      G[p] = ls - gt;
      H[p] = inserted;
      Htie[p] = eq;
      if (v->event[p] != 0) T3[p] += eq;
    }
  }
  // Descending sweep: the tree holds every observation with time >= the block's time.
  reset();
  for (std::int64_t b = v->blocks - 1; b >= 0; --b) {
    const auto lo = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v->blockStart[static_cast<std::size_t>(b) + 1]);
    double eventsHere = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      add(static_cast<std::size_t>(rank[p]), v->weight[p]);
      if (v->event[p] != 0) eventsHere += v->weight[p];
    }
    for (std::size_t p = lo; p < hi; ++p) {
      if (v->event[p] == 0) continue;
      const auto r = static_cast<std::size_t>(rank[p]);
      const double ls = less(r), eq = point[r], gt = inserted - ls - eq;
      G[p] -= ls - gt;
      H[p] += inserted - 2 * eventsHere;
      Htie[p] += eq - 2 * T3[p];
    }
  }
  long double W = 0, Sab = 0, Sbb = 0, Qab = 0, Rgg = 0, Rhh = 0, Rgh = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const long double wp = v->weight[p], g = G[p], h = H[p];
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
  const std::int64_t D = w->ranks[k];
  RankTree tree(D);
  double R = 0;
  {
    BlockReader br(w);
    for (std::int64_t b = 0; b < w->blockCount; ++b) {
      if (!br.Next()) {
        host::xpmlog(1054, 100);
        return 1;
      }
      for (std::int64_t i = 0; i < br.m(); ++i) {
        tree.Add(br.rank(k, i), br.weight(i));
        R += br.weight(i);
      }
    }
  }
  BlockReader br(w);
  double G = 1;
  for (std::int64_t b = 0; b < w->blockCount; ++b) {
    if (!br.Next()) {
      host::xpmlog(1054, 100);
      return 1;
    }
    const std::int64_t m = br.m();
    const double t = br.time();
    // The block leaves the tree before its events are compared: an event is compared only
    // with observations whose time is strictly later.
    double cens = 0;
    for (std::int64_t i = 0; i < m; ++i) {
      tree.Add(br.rank(k, i), -br.weight(i));
      if (br.status(i) == 0) cens = std::trunc(cens + br.weight(i));
    }
    const double Gnext = R > 0 ? G * (1 - cens / R) : G;
    const double A = t < w->tau ? 1 / (G * G) : 0.0;
    double s, e, l;
    double laterEvents = EventWeight(br, m);
    for (std::int64_t i = 0; i < m; ++i) {
      const double v = br.weight(i);
      if (br.status(i) == 1) {
        laterEvents -= v;
        if (v > 1) c->tiesT += (v - 1) * 0.5 * v;
        c->tiesT += laterEvents * v;
        tree.Query(br.rank(k, i), &s, &e, &l);
        const double av = A * v;
        c->tiesX += e * av;
        c->smaller += s * av;
        c->larger += l * av;
      }
      R -= v;
    }
    G = Gnext;
  }
  return 0;
}

}  // namespace kav
