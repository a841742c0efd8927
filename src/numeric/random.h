// Seeded uniform random numbers: L'Ecuyer's combination of two multiplicative congruential
// generators with a Bays-Durham shuffle (zranui / zranu), and the seed routine zranms that
// replaces an unusable seed by a clock seed and publishes seeds in host macro variables.
#pragma once

#include <cstdint>

namespace kav {

// Generator state, one per stream, owned by the caller. The stream is a pure function of the
// seed: equal seeds give equal streams however the draws are split into calls.
struct RandomState {
  std::int64_t seed = 0;
  std::int32_t pending = 0;    // 1 until the first draw has filled the table
  std::int32_t tableSize = 0;  // always 50
  std::int64_t table[50] = {};
  std::int64_t x1 = 0;  // first congruential generator (m1 = 2147483563)
  std::int64_t x2 = 0;  // second congruential generator (m2 = 2147483399)
  std::int64_t y = 0;   // last output, selects the next table slot
};

// Clears the state and records the seed. Never fails.
void zranui(RandomState* state, std::int64_t seed);

// Writes count uniform deviates in (0, 1) to out, continuing the state's stream. Returns 1 and
// writes nothing when the seed is outside 1 .. 2147483398; else 0.
int zranu(RandomState* state, std::int64_t count, double* out);

// Seed repair and publication. kSeedRepair: a seed below 1 or above 2147483646 is replaced by a
// clock seed in 1 .. 10^9 (written back through seed); kSeedRepairAndPublish: the same, then the
// host macro variable SYSRANDOM is set to the seed; kSeedPublishEnd: SYSRANEND is set to the seed
// as given, without repair. Publishing needs an installed host table; without one only the
// repair happens.
inline constexpr int kSeedRepair = 0;
inline constexpr int kSeedRepairAndPublish = 1;
inline constexpr int kSeedPublishEnd = 2;
void zranms(std::int64_t* seed, int mode);

// The clock value the repair uses: seconds since 1960-01-01 with sub-second resolution.
double wzdttme();

}  // namespace kav
