// The rank-weight tree: a Fenwick (binary indexed) tree of weights over the predictor ranks
// 0..D-1, the one tree behind every pair count of the concordance and ROC estimators. Adding a
// weight and the weight below a rank are O(log D); the weight at a rank is kept beside the tree
// so that ties in the predictor cost nothing. Each cell holds a Fenwick sum and the weight at
// the rank below it, so the first cell an operation touches also holds the rank's own weight:
// at a million ranks, where every step is a cache miss, a query costs no extra miss for ties.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace kav {

class RankWeightTree {
 public:
  explicit RankWeightTree(std::int64_t D = 0) { Reset(D); }

  // Sizes the tree for ranks 0..D-1, every weight zero.
  void Reset(std::int64_t D) {
    const auto d = static_cast<std::size_t>(std::max<std::int64_t>(D, 0));
    D_ = static_cast<std::int64_t>(d);
    cells_.assign(d + 1, Cell{});
    total_ = 0;
  }
  // Sizes the tree for ranks 0..D-1 with the weights next() returns for ranks 0, 1, ... in
  // turn: O(D), each cell's sum passed once to the cell that covers it (a cell is complete when
  // it is reached, so the weights can come from a stream). With whole-number weights the sums
  // equal those of D Adds.
  template <typename Next>
  void Assign(std::int64_t D, Next&& next) {
    Reset(D);
    for (std::size_t i = 1; i < cells_.size(); ++i) {
      const double w = next();
      cells_[i].at = w;
      cells_[i].sum += w;
      total_ += w;
      const std::size_t up = i + (i & (~i + 1));
      if (up < cells_.size()) cells_[up].sum += cells_[i].sum;
    }
  }
  // Every weight back to zero, the size kept.
  void Clear() {
    std::fill(cells_.begin(), cells_.end(), Cell{});
    total_ = 0;
  }

  // Adds w (negative to remove) at rank r.
  void Add(std::int64_t r, double w) {
    const auto first = static_cast<std::size_t>(r) + 1;
    cells_[first].at += w;
    total_ += w;
    for (auto i = first; i < cells_.size(); i += i & (~i + 1)) cells_[i].sum += w;
  }
  // Weight at the ranks below r (0 <= r <= D).
  double Below(std::int64_t r) const {
    double s = 0;
    for (auto i = static_cast<std::size_t>(r); i > 0; i -= i & (~i + 1)) s += cells_[i].sum;
    return s;
  }
  // Asks the processor to fetch the cell of rank r that Add, Below and At start from, ahead of
  // its use: over many ranks the tree is far larger than the caches, and a sweep knows its
  // next ranks.
  void Prefetch(std::int64_t r) const { __builtin_prefetch(&cells_[static_cast<std::size_t>(r)]); }
  // Weight at rank r.
  double At(std::int64_t r) const { return cells_[static_cast<std::size_t>(r) + 1].at; }
  // Weight of the whole tree (the running sum of every Add).
  double Total() const { return total_; }
  std::int64_t Size() const { return D_; }

  // Weights at the ranks smaller than, equal to and larger than r; larger is the total less the
  // other two.
  void Query(std::int64_t r, double* smaller, double* equal, double* larger) const {
    *smaller = Below(r);
    *equal = At(r);
    *larger = total_ - *smaller - *equal;
  }

 private:
  struct Cell {
    double sum = 0;  // Fenwick sum of the ranks (i - lowbit(i), i], 1-based
    double at = 0;   // weight at rank i - 1
  };
  std::int64_t D_ = 0;
  std::vector<Cell> cells_;  // D + 1 cells; cell 0 holds nothing
  double total_ = 0;
};

// The same tree keeping only the Fenwick sums, for sweeps where the tree is most of the memory
// (a view streamed from files): Count = std::uint32_t takes 4 bytes a rank and is exact for
// whole-number weights whose total stays below 2^32 (the sums wrap modulo 2^32, and every
// prefix sum, the true one, is below it); Count = double takes 8 bytes a rank for any whole
// numbers up to 2^53. The weight at a rank is the difference of two prefix sums. Same
// interface and, for whole-number weights, the same results as RankWeightTree.
template <typename Count>
class CompactRankTree {
 public:
  explicit CompactRankTree(std::int64_t D = 0) { Reset(D); }

  void Reset(std::int64_t D) {
    const auto d = static_cast<std::size_t>(std::max<std::int64_t>(D, 0));
    D_ = static_cast<std::int64_t>(d);
    cells_.assign(d + 1, Count{});
    total_ = 0;
  }
  template <typename Next>
  void Assign(std::int64_t D, Next&& next) {
    Reset(D);
    for (std::size_t i = 1; i < cells_.size(); ++i) {
      const double w = next();
      cells_[i] += ToCount(w);
      total_ += w;
      const std::size_t up = i + (i & (~i + 1));
      if (up < cells_.size()) cells_[up] += cells_[i];
    }
  }
  void Add(std::int64_t r, double w) {
    const Count c = ToCount(w);
    total_ += w;
    for (auto i = static_cast<std::size_t>(r) + 1; i < cells_.size(); i += i & (~i + 1)) cells_[i] += c;
  }
  double Below(std::int64_t r) const { return static_cast<double>(Sum(r)); }
  double At(std::int64_t r) const { return static_cast<double>(Count(Sum(r + 1) - Sum(r))); }
  void Prefetch(std::int64_t r) const { __builtin_prefetch(&cells_[static_cast<std::size_t>(r) + 1]); }
  double Total() const { return total_; }
  std::int64_t Size() const { return D_; }
  void Query(std::int64_t r, double* smaller, double* equal, double* larger) const {
    const Count below = Sum(r);
    *smaller = static_cast<double>(below);
    *equal = static_cast<double>(Count(Sum(r + 1) - below));
    *larger = total_ - *smaller - *equal;
  }

 private:
  static Count ToCount(double w) {
    if constexpr (std::is_floating_point_v<Count>) {
      return w;
    } else {
      return static_cast<Count>(static_cast<std::int64_t>(w));  // a negative weight wraps
    }
  }
  Count Sum(std::int64_t r) const {
    Count s{};
    for (auto i = static_cast<std::size_t>(r); i > 0; i -= i & (~i + 1)) s += cells_[i];
    return s;
  }

  std::int64_t D_ = 0;
  std::vector<Count> cells_;  // D + 1 cells; cell 0 holds nothing
  double total_ = 0;
};

}  // namespace kav
