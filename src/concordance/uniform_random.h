// The seeded uniform generator of the perturbation resampling (L'Ecuyer's combined
// congruential generator with a Bays-Durham shuffle), the seed repair for a seed of 0, and the
// upper-tail chi-square probability with one degree of freedom used by the difference tests.
#pragma once

#include <cstdint>

namespace kav {

struct UniformState {
  std::int64_t seed;
  std::int32_t pending;
  std::int32_t tableSize;
  std::int64_t table[50];
  std::int64_t x1, x2, y;
};

// Clears the state and sets the seed; the tables are filled on the first draw.
void UniformInit(UniformState* state, std::int64_t seed);
// Writes count deviates in (0, 1). 1 (nothing written) when the seed is outside 1..2147483398.
int UniformDraw(UniformState* state, std::int64_t count, double* out);
// True when the generator accepts the seed.
bool UniformSeedAccepted(std::int64_t seed);
// Replaces a seed below 1 or not below 2147483647 by one from the clock (1..10^9) and publishes
// the seed in the macro variable SYSRANDOM.
void UniformSeedRepair(std::int64_t* seed);
// Upper-tail probability of the chi-square distribution with one degree of freedom.
double ChiSquare1Upper(double x);

}  // namespace kav
