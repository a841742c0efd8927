// Dense ranks of a vector of doubles: each value's place among the distinct values (0 for the
// smallest), as the resampling needs them for a perturbed linear predictor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kav {

// ranks[i] = the number of distinct values below values[i]; returns the number of distinct
// values D (ranks lie in 0..D-1). O(n log n), one sorted copy of the values.
// Example: {2.5, 1, 2.5, 7} gives ranks {1, 0, 1, 2} and D = 3.
inline std::int64_t DenseRanks(const std::vector<double>& values, std::vector<std::int32_t>* ranks) {
  std::vector<double> distinct(values);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  ranks->resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    (*ranks)[i] = static_cast<std::int32_t>(
        std::lower_bound(distinct.begin(), distinct.end(), values[i]) - distinct.begin());
  }
  return static_cast<std::int64_t>(distinct.size());
}

}  // namespace kav
