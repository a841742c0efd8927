// The standard missing value shared by the host and the procedure.
// Every estimate, standard error, limit or design entry that cannot be computed holds this
// value: a quiet NaN with the bit pattern 0xFFFFFE0000000000.
#pragma once

#include <bit>
#include <cstdint>

namespace kav {

inline constexpr std::uint64_t kMissingBits = 0xFFFFFE0000000000ULL;

// The missing value itself. std::bit_cast keeps the exact bit pattern (a NaN literal would not).
inline double MissingValue() { return std::bit_cast<double>(kMissingBits); }

// True for the standard missing value and for any other NaN (a computation that produced a NaN
// is treated as missing everywhere).
inline bool IsMissing(double v) { return v != v; }

}  // namespace kav
