// Replicate weights of the perturbation resampling, drawn one sample at a time and summed per
// record, so that a sample needs memory in the number of records, not in the number of
// replicates (the sum of the frequencies).
#pragma once

#include <cstdint>
#include <vector>

#include "numeric/random.h"

namespace kav {

// The most replicates (sum of the truncated frequencies) a resampling draws per sample: each
// sample costs time in proportion, so a larger total is refused with a message.
inline constexpr std::int64_t kMaxReplicates = 2147483647;

// One sample's weights xi = -ln u, summed over the replicates of each record r:
//   sum[r]  = sum_k xi_k,
//   pair[r] = sum_k xi_k (T - xi_k)   (the weight of the ordered pairs (k, l), l != k),
// k running over the replicates of r and T = sum of every xi.
struct ReplicateDraw {
  std::vector<double> sum;
  std::vector<double> pair;
  double total = 0;
};

// The stream of samples of one request. Random weights take h fresh uniforms per sample from the
// generator, replicate by replicate in record order. Systematic weights stratify the uniforms:
// sample b uses u = (j + U_b) / h, j = 0 .. h-1, one stratum per replicate, assigned to the
// replicates in an order that is a fresh pseudo-random permutation for every sample (a keyed
// Feistel network, so no h-sized table is held) and a fresh offset U_b; the key and the offset
// come from the seeded generator, so both kinds are reproducible per seed.
// Example: ReplicateWeights w(counts, seed, false); ReplicateDraw d; while (...) w.Next(&d);
class ReplicateWeights {
 public:
  // counts[r] = replicates of record r (the frequency truncated toward zero, at least 0).
  ReplicateWeights(std::vector<std::int64_t> counts, std::int64_t seed, bool systematic);

  std::int64_t replicates() const { return h_; }
  // The seed is outside what the generator accepts (1 .. 2147483398): no sample can be drawn.
  bool refused() const { return refused_; }

  // Draws the next sample. Returns 1 (and leaves out unspecified) when the seed is refused.
  [[nodiscard]] int Next(ReplicateDraw* out);

  // The stratum (0 .. h-1) of replicate k under the permutation keyed by key: a bijection of
  // 0 .. h-1 for every key. Exposed for tests.
  static std::uint64_t Stratum(std::uint64_t k, std::uint64_t h, std::uint64_t key);
  // The permutation key of a systematic sample from its first two uniforms (the third is the
  // offset U_b). Exposed for tests.
  static std::uint64_t SampleKey(double u0, double u1);

 private:
  std::vector<std::int64_t> counts_;
  std::int64_t h_ = 0;
  bool systematic_ = false;
  bool refused_ = false;
  RandomState gen_{};
  std::vector<double> buffer_;
};

}  // namespace kav
