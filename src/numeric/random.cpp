// The seeded uniform generator (two Schrage-stepped congruential generators, combined, through a
// 50-slot shuffle table) and the clock seed routine that publishes SYSRANDOM / SYSRANEND.
#include "numeric/random.h"

#include <chrono>
#include <cmath>
#include <string>

#include "host/host.h"

namespace kav {

namespace {

// Schrage's constants satisfy q = m / a and r = m % a: 2147483563 / 40014 = 53668, remainder
// 12211.
constexpr std::int64_t kM1 = 2147483563, kA1 = 40014, kQ1 = 53668, kR1 = 12211;
constexpr std::int64_t kM2 = 2147483399, kA2 = 40692, kQ2 = 52774, kR2 = 3791;
constexpr std::int64_t kRange = kM1 - 1;                 // 2147483562
// y never exceeds kRange, so y / kSlotDivisor is at most 2147483562 / 42949672 = 49.99..., always
// a slot in 0..49.
constexpr std::int64_t kSlotDivisor = 1 + kRange / 50;  // 42949672
constexpr double kScale = 4.656613057391769e-10;         // 1 / m1

// x <- a x mod m by Schrage's method (no intermediate exceeds 2^31 in magnitude).
inline std::int64_t Step1(std::int64_t x) {
  const std::int64_t k = x / kQ1;
  x = kA1 * (x - k * kQ1) - k * kR1;
  return x < 0 ? x + kM1 : x;
}
inline std::int64_t Step2(std::int64_t x) {
  const std::int64_t k = x / kQ2;
  x = kA2 * (x - k * kQ2) - k * kR2;
  return x < 0 ? x + kM2 : x;
}

}  // namespace

void zranui(RandomState* state, std::int64_t seed) {
  *state = RandomState{};
  state->seed = seed;
  state->pending = 1;
  state->tableSize = 50;
}

int zranu(RandomState* state, std::int64_t count, double* out) {
  if (state->pending != 0) {
    // A rejected seed leaves pending at 1, so every later call fails the same way and writes
    // nothing.
    if (state->seed <= 0 || state->seed >= kM2) return 1;
    std::int64_t x1 = state->seed;
    state->x2 = state->seed;
    for (int i = 0; i < 10; ++i) x1 = Step1(x1);  // warm-up
    for (int j = 0; j < 50; ++j) {
      x1 = Step1(x1);
      state->table[j] = x1;
    }
    state->x1 = x1;
    // The first draw picks its slot from table[0]; the stream depends only on the seed.
    state->y = state->table[0];
    state->pending = 0;
  }
  std::int64_t x1 = state->x1, x2 = state->x2, y = state->y;
  for (std::int64_t i = 0; i < count; ++i) {
    x1 = Step1(x1);
    x2 = Step2(x2);
    const std::int64_t j = y / kSlotDivisor;
    // table[j] lies in 1..m1-1 and x2 in 1..m2-1; adding kRange to a non-positive difference keeps
    // y in 1..kRange, so out lies in (0, 1).
    y = state->table[j] - x2;
    if (y <= 0) y += kRange;
    // The used slot is refilled from the first generator, which is the shuffle.
    state->table[j] = x1;
    out[i] = static_cast<double>(y) * kScale;
  }
  state->x1 = x1;
  state->x2 = x2;
  state->y = y;
  return 0;
}

double wzdttme() {
  using namespace std::chrono;
  // 3653 days separate 1960-01-01 from the Unix epoch.
  const auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return static_cast<double>(us) * 1e-6 + 3653.0 * 86400.0;
}

void zranms(std::int64_t* seed, int mode) {
  if (mode != kSeedPublishEnd && (*seed < 1 || *seed >= 2147483647)) {
    // The fraction of the current thousand seconds, scaled by 1e9, gives 0..999999999 before the
    // +1; the clamp keeps the seed at most 10^9.
    const double m = wzdttme() * 0.001;
    *seed = static_cast<std::int64_t>(std::floor((m - std::floor(m)) * 1e9)) + 1;
    if (*seed > 1000000000) *seed = 1000000000;
  }
  // kSeedRepair, or a process without a host table, stops after the repair.
  if (mode == kSeedRepair || !host::Installed()) return;
  const char* name = mode == kSeedRepairAndPublish ? "SYSRANDOM" : "SYSRANEND";
  host::Ops().macroSet(name, 9, std::to_string(*seed));
}

}  // namespace kav
