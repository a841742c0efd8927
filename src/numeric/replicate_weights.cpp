// Per-sample replicate weights, random or stratified, streamed record by record.
#include "numeric/replicate_weights.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "host/host.h"

namespace kav {

namespace {

constexpr std::size_t kChunk = 4096;  // uniforms drawn from the generator per call
constexpr int kRounds = 6;            // Feistel rounds of the stratum permutation

std::uint64_t Mix(std::uint64_t x) {  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

// A balanced Feistel network permutes the 2m-bit numbers (2m the smallest even width holding
// h - 1); values at or above h are walked through the network again until they fall below h,
// which keeps the map a bijection of 0 .. h-1 (cycle walking; fewer than four steps on average,
// since h > 2^(2m) / 4).
std::uint64_t ReplicateWeights::Stratum(std::uint64_t k, std::uint64_t h, std::uint64_t key) {
  if (h <= 1) return 0;
  int bits = static_cast<int>(std::bit_width(h - 1));
  if (bits % 2 != 0) ++bits;
  const int half = bits / 2;
  const std::uint64_t mask = (std::uint64_t{1} << half) - 1;
  std::uint64_t x = k;
  do {
    std::uint64_t left = x >> half, right = x & mask;
    for (int r = 0; r < kRounds; ++r) {
      const std::uint64_t f = Mix(right ^ Mix(key + static_cast<std::uint64_t>(r))) & mask;
      const std::uint64_t next = left ^ f;
      left = right;
      right = next;
    }
    x = (left << half) | right;
  } while (x >= h);
  return x;
}

std::uint64_t ReplicateWeights::SampleKey(double u0, double u1) {
  return Mix(std::bit_cast<std::uint64_t>(u0)) ^ std::bit_cast<std::uint64_t>(u1);
}

ReplicateWeights::ReplicateWeights(std::vector<std::int64_t> counts, std::int64_t seed,
                                   bool systematic)
    : counts_(std::move(counts)), systematic_(systematic) {
  for (std::int64_t c : counts_) h_ += std::max<std::int64_t>(c, 0);
  refused_ = seed < 1 || seed > 2147483398;
  zranui(&gen_, seed);
}

int ReplicateWeights::Next(ReplicateDraw* out) {
  // An interrupted run draws no more samples: the resampling ends as failed, and the host,
  // which asked for the stop, ends the step and the run.
  if (refused_ || host::xinterrupted()) return 1;
  const std::size_t n = counts_.size();
  // Every entry is written below: no zero fill.
  out->sum.resize(n);
  out->pair.resize(n);  // first the sum of squares, at the end the pair weight
  double total = 0;
  if (systematic_) {
    double draw[3];
    if (zranu(&gen_, 3, draw) != 0) return 1;
    const std::uint64_t key = SampleKey(draw[0], draw[1]);
    const double offset = draw[2];
    const auto hu = static_cast<std::uint64_t>(h_);
    const double hd = static_cast<double>(h_);
    std::uint64_t k = 0;
    for (std::size_t r = 0; r < n; ++r) {
      double s = 0, s2 = 0;
      for (std::int64_t i = 0; i < counts_[r]; ++i, ++k) {
        const double u = (static_cast<double>(Stratum(k, hu, key)) + offset) / hd;
        const double xi = -std::log(u);
        s += xi;
        s2 += xi * xi;
      }
      out->sum[r] = s;
      out->pair[r] = s2;
      total += s;
    }
  } else {
    buffer_.resize(kChunk);
    // Exactly h uniforms per sample, so that sample b starts at draw b h of the stream.
    std::size_t have = 0, at = 0;
    std::int64_t drawn = 0;
    for (std::size_t r = 0; r < n; ++r) {
      double s = 0, s2 = 0;
      for (std::int64_t i = 0; i < counts_[r]; ++i) {
        if (at == have) {
          have = static_cast<std::size_t>(
              std::min<std::int64_t>(h_ - drawn, static_cast<std::int64_t>(kChunk)));
          drawn += static_cast<std::int64_t>(have);
          if (zranu(&gen_, static_cast<std::int64_t>(have), buffer_.data()) != 0) return 1;
          at = 0;
        }
        const double xi = -std::log(buffer_[at++]);
        s += xi;
        s2 += xi * xi;
      }
      out->sum[r] = s;
      out->pair[r] = s2;
      total += s;
    }
  }
  for (std::size_t r = 0; r < n; ++r) out->pair[r] = out->sum[r] * total - out->pair[r];
  out->total = total;
  return 0;
}

}  // namespace kav
