// The kernel of the KM and NNE estimators (km.cpp, nne.cpp): Kaplan-Meier survival within a
// set of predictor ranks, kept up to date as ranks enter and leave the set, the sensitivity and
// specificity of every cutoff from it, and the loop over a request's sources.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "numeric/missing.h"
#include "numeric/parallel.h"
#include "numeric/rank_weight_tree.h"
#include "roc/auc_work.h"

namespace kav {

namespace {

// Kaplan-Meier survival of a changing set of observations at a few ascending time points.
// The event times that matter are the blocks before the last time point that hold an event of
// a member ("listed" blocks), each with its member event weight d and member weight at risk R;
// the survival at a time point is the product of (R - d)/R over the listed blocks before it.
// Members enter and leave through Change, which only collects the change; the next Survival
// applies the collected changes while it forms the products, in one pass over the list: an
// entering member raises R of every listed block up to its own, so the pass adds an amount
// that steps down past each changed block. A block that gains its first member event waits in
// a short side list, merged into the sorted list every kSide blocks; a block that loses its
// last stays listed with d = 0 (a factor of 1, its R kept up to date) until the next merge. So
// a call costs O(L + m log m) for L listed blocks and m collected changes, and no change moves
// the list.
// Eight doubles handled lane by lane (one AVX-512 instruction, or two AVX ones).
typedef double Lanes8 __attribute__((vector_size(64)));

// Product of (R[i] - d[i])/R[i] over the entries i < n with d[i] != 0, after R[i] += add
// (written back). A division per factor would bound the loop, so the numerators and the
// denominators are multiplied separately in 32 lanes over groups of 128 factors (eight per
// lane and quotient) and divided once per group; an entry with d = 0 multiplies both by R, a
// factor of 1 up to rounding. Frequencies are whole numbers, so 1 <= R <= W for an entry with
// events and a group's products stay within range unless W exceeds about 10^36 or an entry
// with d = 0 has R = 0; such a group is recomputed factor by factor. The grouping only changes
// the rounding of the product (the results agree with a plain product to about 1e-14).
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default"))) double RaisedProduct(
    double* R, const double* d, std::size_t n, double add) {
  constexpr double kLow = 1e-290, kHigh = 1e290;
  const Lanes8 one = {1, 1, 1, 1, 1, 1, 1, 1};
  const Lanes8 a = one * add;
  Lanes8 prod = one;
  double exact = 1;
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    // Named accumulators, so that they stay in registers.
    Lanes8 n0 = one, n1 = one, n2 = one, n3 = one, d0 = one, d1 = one, d2 = one, d3 = one;
    for (std::size_t j = i; j < i + 128; j += 32) {
      Lanes8 r0, r1, r2, r3, e0, e1, e2, e3;
      std::memcpy(&r0, R + j, sizeof r0);
      std::memcpy(&r1, R + j + 8, sizeof r1);
      std::memcpy(&r2, R + j + 16, sizeof r2);
      std::memcpy(&r3, R + j + 24, sizeof r3);
      if (add != 0) {
        r0 += a;
        r1 += a;
        r2 += a;
        r3 += a;
        std::memcpy(R + j, &r0, sizeof r0);
        std::memcpy(R + j + 8, &r1, sizeof r1);
        std::memcpy(R + j + 16, &r2, sizeof r2);
        std::memcpy(R + j + 24, &r3, sizeof r3);
      }
      std::memcpy(&e0, d + j, sizeof e0);
      std::memcpy(&e1, d + j + 8, sizeof e1);
      std::memcpy(&e2, d + j + 16, sizeof e2);
      std::memcpy(&e3, d + j + 24, sizeof e3);
      n0 *= r0 - e0;
      n1 *= r1 - e1;
      n2 *= r2 - e2;
      n3 *= r3 - e3;
      d0 *= r0;
      d1 *= r1;
      d2 *= r2;
      d3 *= r3;
    }
    n0 *= n1;
    d0 *= d1;
    n2 *= n3;
    d2 *= d3;
    bool inRange = true;
    for (int l = 0; l < 8; ++l) {
      inRange = inRange && d0[l] >= kLow && d0[l] <= kHigh && d2[l] >= kLow && d2[l] <= kHigh;
    }
    if (inRange) {
      prod *= (n0 / d0) * (n2 / d2);
    } else {
      for (std::size_t j = i; j < i + 128; ++j) {
        if (d[j] != 0) exact *= (R[j] - d[j]) / R[j];
      }
    }
  }
  for (; i < n; ++i) {
    R[i] += add;
    if (d[i] != 0) exact *= (R[i] - d[i]) / R[i];
  }
  return (((prod[0] * prod[1]) * (prod[2] * prod[3])) * ((prod[4] * prod[5]) * (prod[6] * prod[7]))) *
         exact;
}

class SubsetKm {
 public:
  SubsetKm(const RocView& v, const std::vector<TimePoint>& times)
      : v_(v), times_(times), fen_(v.blocks) {
    for (const TimePoint& tp : times) maxBlocks_ = std::max(maxBlocks_, tp.blocksUpTo);
  }

  // The member at position pos enters (sign 1) or leaves (sign -1) the set.
  void Change(std::int64_t pos, double sign) {
    const auto pu = static_cast<std::size_t>(pos);
    const double f = v_.freq[pu] * sign;
    if (f == 0) return;
    const std::int64_t b = v_.blockOf[pu];
    fen_.Add(b, f);
    weight_ += f;
    pending_.push_back({b, f, v_.event[pu] != 0 && b < maxBlocks_});
  }

  // Survival at every time point into q (one per time point), after the collected changes.
  void Survival(double* q) {
    // The collected changes in block order; suffix_[p] = the sum of the changes p, p+1, ...
    // (what a listed block after change p - 1 and up to change p gains).
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.block < b.block; });
    const std::size_t m = pending_.size();
    suffix_.assign(m + 1, 0.0);
    for (std::size_t p = m; p-- > 0;) suffix_[p] = suffix_[p + 1] + pending_[p].f;
    for (Entry& e : side_) e.R += suffix_[FirstChangeAtOrAfter(e.block)];
    ApplyEvents();
    // The products, the sorted list raised on the way.
    double prod = 1;
    std::size_t i = 0, pa = 0;
    for (std::size_t k = 0; k < times_.size(); ++k) {
      const std::int64_t limit = times_[k].blocksUpTo;
      for (;;) {
        // The stretch of listed blocks before the limit that gain suffix_[pa]: up to the block
        // of change pa.
        const std::int64_t stop = pa < m ? std::min(limit, pending_[pa].block + 1) : limit;
        const auto e = static_cast<std::size_t>(
            std::lower_bound(blk_.begin() + static_cast<std::ptrdiff_t>(i), blk_.end(), stop) -
            blk_.begin());
        prod *= RaisedProduct(R_.data() + i, d_.data() + i, e - i, suffix_[pa]);
        i = e;
        if (stop == limit) break;
        while (pa < m && pending_[pa].block < stop) ++pa;
      }
      const std::int64_t from = k == 0 ? 0 : times_[k - 1].blocksUpTo;
      for (const Entry& e : side_) {
        if (e.block >= from && e.block < limit && e.d != 0) prod *= (e.R - e.d) / e.R;
      }
      q[k] = prod;
    }
    pending_.clear();
    if (side_.size() >= kSide || dropped_ > kSide) Merge();
  }

  double Weight() const { return weight_; }

 private:
  static constexpr std::size_t kSide = 64;

  struct Pending {
    std::int64_t block;
    double f;
    bool listed;  // an event before the last time point: changes d of its block
  };
  struct Entry {
    std::int64_t block;
    double d, R;
  };

  std::size_t FirstChangeAtOrAfter(std::int64_t b) const {
    return static_cast<std::size_t>(
        std::lower_bound(pending_.begin(), pending_.end(), b,
                         [](const Pending& p, std::int64_t x) { return p.block < x; }) -
        pending_.begin());
  }

  // d of the listed blocks; a block not yet listed joins the side list with its weight at
  // risk after every collected change.
  void ApplyEvents() {
    const std::size_t m = pending_.size();
    for (std::size_t pe = 0; pe < m;) {
      const std::int64_t y = pending_[pe].block;
      double dSum = 0;
      bool any = false;
      for (; pe < m && pending_[pe].block == y; ++pe) {
        if (!pending_[pe].listed) continue;
        dSum += pending_[pe].f;
        any = true;
      }
      if (!any) continue;
      const auto at = static_cast<std::size_t>(
          std::lower_bound(blk_.begin(), blk_.end(), y) - blk_.begin());
      if (at < blk_.size() && blk_[at] == y) {
        const bool was = d_[at] != 0;
        d_[at] += dSum;
        if (was && d_[at] == 0) ++dropped_;
        continue;
      }
      auto side = std::find_if(side_.begin(), side_.end(), [&](const Entry& e) { return e.block == y; });
      if (side != side_.end()) {
        side->d += dSum;
      } else if (dSum != 0) {
        side_.push_back({y, dSum, weight_ - fen_.Below(y)});
      }
    }
  }

  // The side list joins the sorted list; blocks without member events leave it.
  void Merge() {
    std::sort(side_.begin(), side_.end(), [](const Entry& a, const Entry& b) { return a.block < b.block; });
    const std::size_t L = blk_.size();
    mBlk_.clear();
    mD_.clear();
    mR_.clear();
    std::size_t i = 0;
    auto keep = [&](std::int64_t b, double d, double R) {
      if (d == 0) return;
      mBlk_.push_back(b);
      mD_.push_back(d);
      mR_.push_back(R);
    };
    for (const Entry& e : side_) {
      for (; i < L && blk_[i] < e.block; ++i) keep(blk_[i], d_[i], R_[i]);
      keep(e.block, e.d, e.R);
    }
    for (; i < L; ++i) keep(blk_[i], d_[i], R_[i]);
    blk_.swap(mBlk_);
    d_.swap(mD_);
    R_.swap(mR_);
    side_.clear();
    dropped_ = 0;
  }

  const RocView& v_;
  const std::vector<TimePoint>& times_;
  RankWeightTree fen_;  // member weight by block
  std::int64_t maxBlocks_ = 0;
  double weight_ = 0;
  std::vector<std::int64_t> blk_, mBlk_;
  std::vector<double> d_, R_, mD_, mR_, suffix_;
  std::vector<Entry> side_;
  std::size_t dropped_ = 0;
  std::vector<Pending> pending_;
};

// The same survival for short lists, factor by factor: each change updates the list at once
// (O(L) per change), and the product divides per factor. Below kHlpGroupedFrom blocks this
// costs little, and it keeps the quotients of the plain product bit for bit.
// Members enter and leave one position at a time. The event times that matter (blocks before
// the last time point holding an event of a member) are kept in a compact list with their event
// weight d and at-risk weight R within the set; an entering member raises R of every listed
// block up to its own. The survival at the time points is one product over the list.
// Four doubles handled lane by lane (one AVX instruction where the machine has it).
typedef double Lanes __attribute__((vector_size(32)));

// x[i] += f for i < n, four at a time.
__attribute__((target_clones("avx2", "default"))) void AddToAll(double* x, std::size_t n, double f) {
  const Lanes add = {f, f, f, f};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Lanes v;
    std::memcpy(&v, x + i, sizeof v);
    v += add;
    std::memcpy(x + i, &v, sizeof v);
  }
  for (; i < n; ++i) x[i] += f;
}

class PerFactorKm {
 public:
  PerFactorKm(const RocView& v, const std::vector<TimePoint>& times)
      : v_(v), times_(times), fen_(v.blocks) {
    for (const TimePoint& tp : times) maxBlocks_ = std::max(maxBlocks_, tp.blocksUpTo);
  }

  void Change(std::int64_t pos, double sign) {
    const auto pu = static_cast<std::size_t>(pos);
    const double f = v_.freq[pu] * sign;
    if (f == 0) return;
    const std::int64_t b = v_.blockOf[pu];
    const auto upTo = static_cast<std::size_t>(
        std::upper_bound(blk_.begin(), blk_.end(), b) - blk_.begin());
    AddToAll(R_.data(), upTo, f);
    fen_.Add(b, f);
    weight_ += f;
    if (v_.event[pu] == 0 || b >= maxBlocks_) return;
    if (upTo > 0 && blk_[upTo - 1] == b) {
      d_[upTo - 1] += f;
      if (d_[upTo - 1] == 0) {
        blk_.erase(blk_.begin() + static_cast<std::ptrdiff_t>(upTo - 1));
        d_.erase(d_.begin() + static_cast<std::ptrdiff_t>(upTo - 1));
        R_.erase(R_.begin() + static_cast<std::ptrdiff_t>(upTo - 1));
      }
      return;
    }
    const double atRisk = weight_ - fen_.Below(b);
    blk_.insert(blk_.begin() + static_cast<std::ptrdiff_t>(upTo), b);
    d_.insert(d_.begin() + static_cast<std::ptrdiff_t>(upTo), f);
    R_.insert(R_.begin() + static_cast<std::ptrdiff_t>(upTo), atRisk);
  }

  // Survival at every time point into q (one per time point).
  // Every listed R is positive (it counts the block's own events). Four independent products,
  // one per lane, keep the divisions pipelined (four at once where the machine has AVX); the
  // order of the factors only affects rounding.
  __attribute__((target_clones("avx2", "default"))) void Survival(double* q) const {
    double prod = 1;
    std::size_t i = 0;
    const double* R = R_.data();
    const double* d = d_.data();
    for (std::size_t k = 0; k < times_.size(); ++k) {
      const std::int64_t limit = times_[k].blocksUpTo;
      const auto end = static_cast<std::size_t>(
          std::lower_bound(blk_.begin() + static_cast<std::ptrdiff_t>(i), blk_.end(), limit) - blk_.begin());
      Lanes p = {1, 1, 1, 1};
      for (; i + 4 <= end; i += 4) {
        Lanes r, dd;
        std::memcpy(&r, R + i, sizeof r);
        std::memcpy(&dd, d + i, sizeof dd);
        p *= (r - dd) / r;
      }
      for (; i < end; ++i) p[0] *= (R[i] - d[i]) / R[i];
      prod *= (p[0] * p[1]) * (p[2] * p[3]);
      q[k] = prod;
    }
  }

  double Weight() const { return weight_; }

 private:
  const RocView& v_;
  const std::vector<TimePoint>& times_;
  RankWeightTree fen_;  // member weight by block
  std::int64_t maxBlocks_ = 0;
  double weight_ = 0;
  std::vector<std::int64_t> blk_;
  std::vector<double> d_, R_;
};

// Positions grouped by rank: pos[start[r] .. start[r+1]).
struct RankIndex {
  std::vector<std::int64_t> start, pos;
  RankIndex(const RocView& v, std::int32_t k) {
    const auto D = static_cast<std::size_t>(v.D[static_cast<std::size_t>(k)]);
    const auto& rank = v.rank[static_cast<std::size_t>(k)];
    start.assign(D + 1, 0);
    for (std::int64_t p = 0; p < v.n; ++p) ++start[static_cast<std::size_t>(rank[static_cast<std::size_t>(p)]) + 1];
    for (std::size_t r = 0; r < D; ++r) start[r + 1] += start[r];
    pos.resize(static_cast<std::size_t>(v.n));
    std::vector<std::int64_t> fill(start.begin(), start.end() - 1);
    for (std::int64_t p = 0; p < v.n; ++p) {
      pos[static_cast<std::size_t>(fill[static_cast<std::size_t>(rank[static_cast<std::size_t>(p)])]++)] = p;
    }
  }
  template <typename F>
  void ForEach(std::int64_t r, F&& f) const {
    for (auto i = start[static_cast<std::size_t>(r)]; i < start[static_cast<std::size_t>(r) + 1]; ++i) {
      f(pos[static_cast<std::size_t>(i)]);
    }
  }
};

// Marginal Kaplan-Meier survival at each time point.
std::vector<double> MarginalSurvival(const RocView& v, const std::vector<TimePoint>& times) {
  std::vector<double> out(times.size());
  double S = 1, R = v.W;
  std::int64_t b = 0;
  for (std::size_t i = 0; i < times.size(); ++i) {
    for (; b < times[i].blocksUpTo; ++b) {
      const auto bu = static_cast<std::size_t>(b);
      if (R > 0) S *= 1.0 - v.BlockEvents(b) / R;
      R -= v.blockTotal[bu];
    }
    out[i] = S;
  }
  return out;
}

// Round half away from zero.
double RoundHalfAway(double x) { return x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5); }

}  // namespace

template <typename Km>
int HlpAucWith(const RocView& v, std::int32_t k, const std::vector<TimePoint>& times, bool nne,
               double span, bool oneSided, double* auc, RocCells* cells) {
  const auto ku = static_cast<std::size_t>(k);
  const std::int64_t D = v.D[ku];
  const std::size_t K = times.size();
  if (K == 0 || D == 0 || v.blocks == 0) return 1;
  const std::vector<double> St = MarginalSurvival(v, times);
  const double W = v.W;
  RankIndex index(v, k);
  Km km(v, times);
  // sens[i][c], spec[i][c] for time point i.
  std::vector<std::vector<double>> sens(K, std::vector<double>(static_cast<std::size_t>(D)));
  std::vector<std::vector<double>> spec(K, std::vector<double>(static_cast<std::size_t>(D)));
  std::vector<double> q(K);
  if (!nne) {
    // KM: the set X > c grows as c goes down.
    for (std::int64_t c = D - 1; c >= 0; --c) {
      if (c + 1 < D) index.ForEach(c + 1, [&](std::int64_t p) { km.Change(p, 1.0); });
      km.Survival(q.data());
      const double P = W > 0 ? km.Weight() / W : 0.0;
      for (std::size_t i = 0; i < K; ++i) {
        const auto cu = static_cast<std::size_t>(c);
        spec[i][cu] = St[i] > 0 ? 1.0 - P * q[i] / St[i] : 1.0 - P;
        sens[i][cu] = St[i] < 1 ? (1.0 - q[i]) * P / (1.0 - St[i]) : MissingValue();
      }
    }
  } else {
    const auto& pw = v.pw[ku];
    const auto& cum = v.cum[ku];
    const auto& val = v.value[ku];
    const double kk = oneSided ? std::floor(span * W + 1e-8) : std::floor(span * W + 1e-8 + 0.5);
    // Survival at the time points within the window of every value.
    std::vector<std::vector<double>> Sx(static_cast<std::size_t>(D), std::vector<double>(K));
    std::int64_t lo = 0, hi = -1;  // current window [lo, hi] of ranks
    for (std::int64_t c = 0; c < D; ++c) {
      const auto cu = static_cast<std::size_t>(c);
      auto enough = [&](std::int64_t u) {
        return RoundHalfAway((pw[cu] + cum[static_cast<std::size_t>(u)] - cum[cu]) * W - 1) >= kk;
      };
      std::int64_t a = c, b = D - 1;
      if (!enough(b)) {
        a = D - 1;
      } else {
        while (a < b) {
          const std::int64_t m = a + (b - a) / 2;
          if (enough(m)) b = m; else a = m + 1;
        }
      }
      const std::int64_t up = a;
      std::int64_t low = c;
      if (!oneSided) {
        const double reach = (val[static_cast<std::size_t>(up)] - val[cu]) * 1.00001;
        std::int64_t l = 0, r = c;
        while (l < r) {
          const std::int64_t m = l + (r - l) / 2;
          if (val[cu] - val[static_cast<std::size_t>(m)] <= reach) r = m; else l = m + 1;
        }
        low = l;
      }
      if (low > hi || up < lo) {
        for (std::int64_t r = lo; r <= hi; ++r) index.ForEach(r, [&](std::int64_t p) { km.Change(p, -1.0); });
        lo = low;
        hi = low - 1;
      }
      while (hi < up) index.ForEach(++hi, [&](std::int64_t p) { km.Change(p, 1.0); });
      while (lo > low) index.ForEach(--lo, [&](std::int64_t p) { km.Change(p, 1.0); });
      while (hi > up) index.ForEach(hi--, [&](std::int64_t p) { km.Change(p, -1.0); });
      while (lo < low) index.ForEach(lo++, [&](std::int64_t p) { km.Change(p, -1.0); });
      km.Survival(Sx[cu].data());
    }
    for (std::size_t i = 0; i < K; ++i) {
      double Sm = 0;
      for (std::int64_t c = 0; c < D; ++c) Sm += pw[static_cast<std::size_t>(c)] * Sx[static_cast<std::size_t>(c)][i];
      double A = 0, B = 0, prevSpec = 0;
      for (std::int64_t c = D - 1; c >= 0; --c) {
        const auto cu = static_cast<std::size_t>(c);
        // No failure by t (the marginal estimate is exactly 1; the sum Sm may round below 1).
        sens[i][cu] = St[i] < 1 ? (B - A) / (1.0 - Sm) : MissingValue();
        spec[i][cu] = A;  // completed below
        A += pw[cu] * Sx[cu][i];
        B += pw[cu];
      }
      for (std::int64_t c = 0; c < D; ++c) {
        const auto cu = static_cast<std::size_t>(c);
        spec[i][cu] = Sm > 0 ? 1.0 - spec[i][cu] / Sm : prevSpec;
        prevSpec = spec[i][cu];
      }
    }
  }
  for (std::size_t i = 0; i < K; ++i) {
    double a = TrapezoidAuc(sens[i].data(), spec[i].data(), D, nne);
    if (!nne && !IsMissing(a)) a = std::min(a, 1.0);
    auc[i] = IsMissing(a) || !(a > 0) ? MissingValue() : a;
    if (cells != nullptr) {
      cells->Sens(i, k) = sens[i];
      cells->Spec(i, k) = spec[i];
    }
  }
  return 0;
}

int HlpAuc(const RocView& v, std::int32_t k, const std::vector<TimePoint>& times, bool nne,
           double span, bool oneSided, double* auc, RocCells* cells, std::int64_t groupedFrom) {
  std::int64_t upTo = 0;
  for (const TimePoint& tp : times) upTo = std::max(upTo, tp.blocksUpTo);
  return upTo < groupedFrom ? HlpAucWith<PerFactorKm>(v, k, times, nne, span, oneSided, auc, cells)
                            : HlpAucWith<SubsetKm>(v, k, times, nne, span, oneSided, auc, cells);
}

int HlpAllSources(AucWork* w, bool nne, RocCells* cells) {
  const std::size_t K = w->times.size();
  std::vector<int> failed(static_cast<std::size_t>(w->S), 0);
  ParallelFor(w->S, WorkerCount(), [&](std::int64_t k) {
    std::vector<double> auc(K);
    const auto k32 = static_cast<std::int32_t>(k);
    if (HlpAuc(*w->view, k32, w->times, nne, w->span, w->nneOption != 0, auc.data(), cells) != 0) {
      failed[static_cast<std::size_t>(k)] = 1;
      return;
    }
    for (std::size_t i = 0; i < K; ++i) w->times[i].slot[3 * k] = auc[i];
  });
  for (int f : failed) {
    if (f != 0) return 1;
  }
  return 0;
}

}  // namespace kav
