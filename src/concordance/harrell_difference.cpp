// The delta-method standard error of the difference of two sources' Harrell concordance on the
// same observations: the U-statistic variance of the single-source standard error applied to
// the difference of the two kernels, so that it accounts for the covariance of the estimates.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "concordance/concordance_work.h"
#include "numeric/missing.h"

namespace kav {

// With a_jl = sign(x_j - x_l) and b_jl = A_jl - B_jl as in the single-source standard error,
// C = (1 + B/A) / 2 with B = S_ab / (W(W-1)) and A = S_bb / (W(W-1)), so
//   C_1 - C_2 = (B_1 - B_2) / (2A) = (B_d / A) / 2,   B_d the mean of the kernel (a_1 - a_2) b.
// Its variance is the delta method over the pair (B_d, A), with the U-statistic variances of
// the single-source formula for the kernel d = a_1 - a_2:
//   V_Bd  = (4 R_dd - 2 Q_dd - N S_d^2) / K,    R_dd = sum_j w_j (G_1j - G_2j)^2,
//   C_ABd = (4 R_dh - 2 S_d - N S_d S_bb) / K,   R_dh = sum_j w_j (G_1j - G_2j) H_j,
//   V_A   = (4 R_hh - 2 S_bb - N S_bb^2) / K,
//   Var(C_1 - C_2) = (A^2 V_Bd - 2 A B_d C_ABd + B_d^2 V_A) / (4 A^4),
// K = W(W-1)(W-2)(W-3), N = 2(2W-3)/(W(W-1)). Q_dd = sum over ordered pairs of w_j w_l d_jl^2
// b_jl^2 = Q_11 + Q_22 - 2 Q_12 with Q_uv = sum w_j w_l a_u a_v b^2: twice the sum, over the
// comparable pairs, of sign(x_1 difference) * sign(x_2 difference), which needs the two
// predictors together (PairSignSum). With one source against a constant predictor this is the
// single-source variance; with two identical sources it is exactly 0.
namespace {

// One observation of a cross count: its two predictor ranks and its frequency.
struct Item {
  std::int32_t r1, r2;
  double w;
};

// Fenwick tree of weights over local ranks 0..m-1.
class LocalTree {
 public:
  explicit LocalTree(std::size_t m) : cell_(m + 1, 0.0) {}
  void Add(std::size_t r, double w) {
    for (std::size_t i = r + 1; i < cell_.size(); i += i & (~i + 1)) cell_[i] += w;
    total_ += w;
  }
  // Weight at local ranks below r.
  double Below(std::size_t r) const {
    double s = 0;
    for (std::size_t i = r; i > 0; i -= i & (~i + 1)) s += cell_[i];
    return s;
  }
  double Total() const { return total_; }

 private:
  std::vector<double> cell_;
  double total_ = 0;
};

// sum over l in L, j in R of w_l w_j sign(x1_j - x1_l) sign(x2_j - x2_l), in O((|L| + |R|)
// log |R|): with R's second ranks compressed into a tree, the members of R are added in
// descending first rank; each l reads sum sign(x2_j - x2_l) over the members with a larger
// first rank (before its own value's members join) and over those with a larger or equal one
// (after), and over all of R at the end; the members with a smaller first rank count negative:
//   T_l = S_gt + S_ge - S_all.
double CrossSum(std::vector<Item>& L, std::vector<Item>& R) {
  if (L.empty() || R.empty()) return 0;
  std::vector<std::int32_t> keys;
  keys.reserve(R.size());
  for (const Item& it : R) keys.push_back(it.r2);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto local = [&](std::int32_t r2) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), r2) - keys.begin());
  };
  auto byFirstDesc = [](const Item& a, const Item& b) { return a.r1 > b.r1; };
  std::sort(L.begin(), L.end(), byFirstDesc);
  std::sort(R.begin(), R.end(), byFirstDesc);
  LocalTree tree(keys.size());
  // sum over the tree's members of w_j sign(x2_j - x2_l).
  auto signSum = [&](std::int32_t r2) {
    const std::size_t lo = local(r2);
    const double below = tree.Below(lo);
    const bool present = lo < keys.size() && keys[lo] == r2;
    const double upTo = present ? tree.Below(lo + 1) : below;
    return (tree.Total() - upTo) - below;
  };
  std::vector<double> part(L.size(), 0.0);  // S_gt + S_ge of each l
  std::size_t a = 0, b = 0;
  while (a < L.size()) {
    const std::int32_t value = L[a].r1;
    while (b < R.size() && R[b].r1 > value) {
      tree.Add(local(R[b].r2), R[b].w);
      ++b;
    }
    std::size_t end = a;
    while (end < L.size() && L[end].r1 == value) ++end;
    for (std::size_t i = a; i < end; ++i) part[i] = signSum(L[i].r2);
    while (b < R.size() && R[b].r1 == value) {
      tree.Add(local(R[b].r2), R[b].w);
      ++b;
    }
    for (std::size_t i = a; i < end; ++i) part[i] += signSum(L[i].r2);
    a = end;
  }
  while (b < R.size()) {
    tree.Add(local(R[b].r2), R[b].w);
    ++b;
  }
  long double sum = 0;
  for (std::size_t i = 0; i < L.size(); ++i) {
    sum += static_cast<long double>(L[i].w) * (part[i] - signSum(L[i].r2));
  }
  return static_cast<double>(sum);
}

}  // namespace

// The comparable pairs {l, j} are: l an event and j at a later time, or at the same time and
// censored. Divide and conquer over the blocks: a single block pairs its events with its
// censored observations; a range of blocks is the sum of its two halves plus the events of the
// first half against every observation of the second. O(n log(blocks) log n).
double PairSignSum(const SurvivalView& v, const std::vector<std::int32_t>& rank1,
                   const std::vector<std::int32_t>& rank2) {
  std::vector<Item> L, R;
  auto collect = [&](std::int64_t b0, std::int64_t b1, bool eventsOnly, bool censoredOnly,
                     std::vector<Item>* out) {
    out->clear();
    const auto lo = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b0)]);
    const auto hi = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b1)]);
    for (std::size_t p = lo; p < hi; ++p) {
      if (eventsOnly && v.event[p] == 0) continue;
      if (censoredOnly && v.event[p] != 0) continue;
      out->push_back(Item{rank1[p], rank2[p], v.freq[p]});
    }
  };
  long double total = 0;
  // An explicit stack of block ranges in place of recursion.
  std::vector<std::pair<std::int64_t, std::int64_t>> stack;
  if (v.blocks > 0) stack.emplace_back(0, v.blocks);
  while (!stack.empty()) {
    const auto [b0, b1] = stack.back();
    stack.pop_back();
    if (b1 - b0 == 1) {
      collect(b0, b1, true, false, &L);
      collect(b0, b1, false, true, &R);
    } else {
      const std::int64_t mid = b0 + (b1 - b0) / 2;
      collect(b0, mid, true, false, &L);
      collect(mid, b1, false, false, &R);
      stack.emplace_back(b0, mid);
      stack.emplace_back(mid, b1);
    }
    total += CrossSum(L, R);
  }
  return static_cast<double>(total);
}

namespace {

// G_j of source k by position (see HarrellStdErr): sum over the events up to t_j of
// sign(x_j - x_l), less, for an event, the same sum over the observations from t_j on; and, when
// h is given, H_j: the events up to t_j, plus for an event the observations from t_j on less
// twice the events at t_j.
void KernelSums(const SurvivalView& v, std::int32_t k, std::vector<double>* g,
                std::vector<double>* h) {
  const auto ku = static_cast<std::size_t>(k);
  const std::vector<std::int32_t>& rank = v.rank[ku];
  const auto n = static_cast<std::size_t>(v.n);
  std::vector<double> weight(static_cast<std::size_t>(v.D[ku]), 0.0);
  for (std::size_t p = 0; p < n; ++p) weight[static_cast<std::size_t>(rank[p])] += v.freq[p];
  RankTree fromHere, events(v.D[ku]);
  std::size_t next = 0;
  fromHere.Assign(v.D[ku], [&] { return weight[next++]; });
  g->assign(n, 0.0);
  if (h != nullptr) h->assign(n, 0.0);
  for (std::int64_t b = 0; b < v.blocks; ++b) {
    const auto lo = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b)]);
    const auto hi = static_cast<std::size_t>(v.blockStart[static_cast<std::size_t>(b) + 1]);
    double eventsHere = 0;
    for (std::size_t p = lo; p < hi; ++p) {
      if (v.event[p] != 0) {
        events.Add(rank[p], v.freq[p]);
        eventsHere += v.freq[p];
      }
    }
    const double atRisk = fromHere.Total();
    for (std::size_t p = lo; p < hi; ++p) {
      const std::int32_t r = rank[p];
      const double ls = events.Below(r), eq = events.At(r), gt = events.Total() - ls - eq;
      double gp = ls - gt, hp = events.Total();
      if (v.event[p] != 0) {
        const double lsAll = fromHere.Below(r), eqAll = fromHere.At(r);
        gp -= lsAll - (fromHere.Total() - lsAll - eqAll);
        hp += atRisk - 2 * eventsHere;
      }
      (*g)[p] = gp;
      if (h != nullptr) (*h)[p] = hp;
    }
    for (std::size_t p = lo; p < hi; ++p) fromHere.Add(rank[p], -v.freq[p]);
  }
}

}  // namespace

int HarrellDiffStdErr(ConcordanceWork* w, std::int32_t i, std::int32_t j, double* se) {
  *se = MissingValue();
  if (w->ad->survivalView == nullptr) {
    // The pair sums over both predictors need the in-memory view: error 249 names its memory.
    LogViewNeedsMemory(w->ad);
    return 1;
  }
  const SurvivalView& v = *w->ad->survivalView;
  std::vector<double> gi, gj, h;
  long double W = 0, Sd = 0, Sbb = 0, Rdd = 0, Rdh = 0, Rhh = 0, Qdd = 0;
  try {
    KernelSums(v, i, &gi, &h);
    KernelSums(v, j, &gj, nullptr);
    const auto& ri = v.rank[static_cast<std::size_t>(i)];
    const auto& rj = v.rank[static_cast<std::size_t>(j)];
    Qdd = 2.0L * (static_cast<long double>(PairSignSum(v, ri, ri)) + PairSignSum(v, rj, rj) -
                  2.0L * PairSignSum(v, ri, rj));
  } catch (const std::bad_alloc&) {
    host::xpmlog(host::kGeneralCatalog, host::kOutOfMemory);
    return 1;
  }
  for (std::size_t p = 0; p < gi.size(); ++p) {
    const long double wp = v.freq[p], d = gi[p] - gj[p], hp = h[p];
    W += wp;
    Sd += wp * d;
    Sbb += wp * hp;
    Rdd += wp * d * d;
    Rdh += wp * d * hp;
    Rhh += wp * hp * hp;
  }
  // b is -1, 0 or 1 for each source, so the denominator's Q_bb is S_bb; the numerator's kernel is
  // the difference d of the two sources' a b.
  const double delta = DeltaRatioStdErr(W, Sd, Sbb, Qdd, Sbb, Sd, Rdd, Rhh, Rdh);
  if (!std::isnan(delta)) *se = delta;
  return 0;
}

}  // namespace kav
