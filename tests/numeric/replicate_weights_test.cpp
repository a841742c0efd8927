// Replicate weights of the perturbation resampling: the random stream against the generator
// drawn replicate by replicate, the systematic strata as a permutation that changes with every
// sample and with the seed, and the per-record sums against their definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "numeric/random.h"
#include "numeric/replicate_weights.h"

namespace kav {
namespace {

// The definition: per record, sum xi and sum xi (T - xi) over its replicates.
ReplicateDraw Oracle(const std::vector<std::int64_t>& counts, const std::vector<double>& xi) {
  ReplicateDraw d;
  d.total = 0;
  for (double x : xi) d.total += x;
  std::size_t k = 0;
  for (std::int64_t c : counts) {
    double s = 0, p = 0;
    for (std::int64_t i = 0; i < c; ++i, ++k) {
      s += xi[k];
      p += xi[k] * (d.total - xi[k]);
    }
    d.sum.push_back(s);
    d.pair.push_back(p);
  }
  return d;
}

TEST(ReplicateWeights, StratumIsAPermutationForEveryKey) {
  for (std::uint64_t h : {1u, 2u, 3u, 5u, 16u, 17u, 100u, 1000u, 4097u}) {
    for (std::uint64_t key : {0ull, 1ull, 0x123456789abcdefull}) {
      std::vector<std::uint8_t> seen(h, 0);
      for (std::uint64_t k = 0; k < h; ++k) {
        const std::uint64_t j = ReplicateWeights::Stratum(k, h, key);
        ASSERT_LT(j, h);
        ASSERT_EQ(seen[j], 0) << "h " << h << " key " << key;
        seen[j] = 1;
      }
    }
  }
  // Different keys give different orders.
  std::vector<std::uint64_t> a, b;
  for (std::uint64_t k = 0; k < 50; ++k) {
    a.push_back(ReplicateWeights::Stratum(k, 50, 1));
    b.push_back(ReplicateWeights::Stratum(k, 50, 2));
  }
  EXPECT_NE(a, b);
}

TEST(ReplicateWeights, RandomSamplesContinueTheGeneratorStream) {
  const std::vector<std::int64_t> counts = {1, 0, 3, 2, 5000, 1};  // spans a draw chunk
  std::int64_t h = 0;
  for (auto c : counts) h += c;
  ReplicateWeights w(counts, 2024, false);
  RandomState g;
  zranui(&g, 2024);
  for (int b = 0; b < 3; ++b) {
    std::vector<double> u(static_cast<std::size_t>(h));
    ASSERT_EQ(zranu(&g, h, u.data()), 0);
    for (double& x : u) x = -std::log(x);
    const ReplicateDraw want = Oracle(counts, u);
    ReplicateDraw got;
    ASSERT_EQ(w.Next(&got), 0);
    EXPECT_NEAR(got.total, want.total, 1e-9 * want.total);
    for (std::size_t r = 0; r < counts.size(); ++r) {
      EXPECT_NEAR(got.sum[r], want.sum[r], 1e-12 * (1 + want.sum[r]));
      EXPECT_NEAR(got.pair[r], want.pair[r], 1e-9 * (1 + want.pair[r]));
    }
  }
}

// With one replicate per record, u = exp(-xi) recovers the uniforms: h u - U_b runs over the
// strata 0 .. h-1 once each, in an order that differs from sample to sample and from seed to seed.
std::vector<std::int64_t> StrataOfSample(ReplicateWeights& w, std::size_t h) {
  ReplicateDraw d;
  EXPECT_EQ(w.Next(&d), 0);
  std::vector<double> pos(h);
  for (std::size_t r = 0; r < h; ++r) pos[r] = std::exp(-d.sum[r]) * static_cast<double>(h);
  const double offset = pos[0] - std::floor(pos[0]);
  std::vector<std::int64_t> strata(h);
  for (std::size_t r = 0; r < h; ++r) {
    EXPECT_NEAR(pos[r] - std::floor(pos[r]), offset, 1e-6) << "one offset per sample";
    strata[r] = static_cast<std::int64_t>(std::floor(pos[r]));
  }
  return strata;
}

TEST(ReplicateWeights, SystematicStrataAreFreshPermutationsPerSampleAndSeed) {
  const std::size_t h = 200;
  const std::vector<std::int64_t> ones(h, 1);
  ReplicateWeights a(ones, 5, true), b(ones, 5, true), c(ones, 6, true);
  std::set<std::vector<std::int64_t>> orders;
  for (int s = 0; s < 4; ++s) {
    const auto sa = StrataOfSample(a, h);
    EXPECT_EQ(sa, StrataOfSample(b, h)) << "reproducible per seed";
    EXPECT_NE(sa, StrataOfSample(c, h)) << "the seed matters";
    std::vector<std::int64_t> sorted = sa;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t j = 0; j < h; ++j) ASSERT_EQ(sorted[j], static_cast<std::int64_t>(j));
    orders.insert(sa);
  }
  EXPECT_EQ(orders.size(), 4u) << "every sample a different order";
}

TEST(ReplicateWeights, RefusedSeedDrawsNothing) {
  for (std::int64_t seed : {std::int64_t{-1}, std::int64_t{2147483399}}) {
    for (bool systematic : {false, true}) {
      ReplicateWeights w({1, 2}, seed, systematic);
      ReplicateDraw d;
      EXPECT_TRUE(w.refused());
      EXPECT_EQ(w.Next(&d), 1);
    }
  }
}

}  // namespace
}  // namespace kav
