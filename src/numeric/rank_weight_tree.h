// The rank-weight tree: a Fenwick (binary indexed) tree of weights over the predictor ranks
// 0..D-1, the one tree behind every pair count of the concordance and ROC estimators. Adding a
// weight and the weight below a rank are O(log D); the weight at a rank is kept beside the tree
// so that ties in the predictor cost nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kav {

class RankWeightTree {
 public:
  explicit RankWeightTree(std::int64_t D = 0) { Reset(D); }

  // Sizes the tree for ranks 0..D-1, every weight zero.
  void Reset(std::int64_t D) {
    const auto d = static_cast<std::size_t>(std::max<std::int64_t>(D, 0));
    D_ = static_cast<std::int64_t>(d);
    fen_.assign(d + 1, 0.0);
    point_.assign(d, 0.0);
    total_ = 0;
  }
  // Every weight back to zero, the size kept.
  void Clear() {
    std::fill(fen_.begin(), fen_.end(), 0.0);
    std::fill(point_.begin(), point_.end(), 0.0);
    total_ = 0;
  }

  // Adds w (negative to remove) at rank r.
  void Add(std::int64_t r, double w) {
    point_[static_cast<std::size_t>(r)] += w;
    total_ += w;
    for (auto i = static_cast<std::size_t>(r) + 1; i < fen_.size(); i += i & (~i + 1)) fen_[i] += w;
  }
  // Weight at the ranks below r (0 <= r <= D).
  double Below(std::int64_t r) const {
    double s = 0;
    for (auto i = static_cast<std::size_t>(r); i > 0; i -= i & (~i + 1)) s += fen_[i];
    return s;
  }
  // Weight at rank r.
  double At(std::int64_t r) const { return point_[static_cast<std::size_t>(r)]; }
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
  std::int64_t D_ = 0;
  std::vector<double> fen_, point_;
  double total_ = 0;
};

}  // namespace kav
