// A double as an unsigned integer that sorts in the same order, for radix and key sorts: the
// data pass's sort of times and values and the host sort's normalized keys use this one mapping.
#pragma once

#include <bit>
#include <cstdint>

namespace kav {

// Negative values: all bits flipped; others: the sign bit set. -0 is taken as 0, so equal values
// give equal keys. x must not be NaN (no double maps to 0, which a caller may keep for NaN).
// Example: OrderedBits(-1.0) < OrderedBits(0.0) == OrderedBits(-0.0) < OrderedBits(2.0).
inline std::uint64_t OrderedBits(double x) {
  const std::uint64_t u = std::bit_cast<std::uint64_t>(x == 0 ? 0.0 : x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// The double whose OrderedBits are u.
inline double FromOrderedBits(std::uint64_t u) {
  return std::bit_cast<double>((u >> 63) != 0 ? u & ~(std::uint64_t{1} << 63) : ~u);
}

}  // namespace kav
