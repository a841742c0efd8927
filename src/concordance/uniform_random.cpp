// The seeded uniform generator: two multiplicative congruential generators stepped with
// Schrage's method (no 64-bit overflow), combined, and shuffled through a 50-entry table.
#include "concordance/uniform_random.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "host/host.h"

namespace kav {

namespace {

// Schrage's constants: kQ1 and kR1 are the quotient and remainder of kM1 by kA1 (40014 * 53668 +
// 12211 = 2147483563), and likewise for generator 2, so each step's products stay well inside 64
// bits.
constexpr std::int64_t kM1 = 2147483563, kA1 = 40014, kQ1 = 53668, kR1 = 12211;
constexpr std::int64_t kM2 = 2147483399, kA2 = 40692, kQ2 = 52774, kR2 = 3791;
constexpr std::int64_t kRange = kM1 - 1;  // 2147483562
// y lies in 1..kRange, and y / kDiv is at most 2147483562 / 42949672 = 49, so j always indexes one
// of the 50 entries.
constexpr std::int64_t kDiv = 1 + kRange / 50;
constexpr double kScale = 4.656613057391769e-10;

void Step1(std::int64_t& x) {
  const std::int64_t k = x / kQ1;
  x = kA1 * (x - k * kQ1) - k * kR1;
  if (x < 0) x += kM1;
}
void Step2(std::int64_t& x) {
  const std::int64_t k = x / kQ2;
  x = kA2 * (x - k * kQ2) - k * kR2;
  if (x < 0) x += kM2;
}

}  // namespace

// Only zeroes the state and stores the seed. Validation and the table fill wait for the first
// UniformDraw, which is why pending starts at 1.
void UniformInit(UniformState* s, std::int64_t seed) {
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->seed = seed;
  s->pending = 1;
  s->tableSize = 50;
}

bool UniformSeedAccepted(std::int64_t seed) { return seed > 0 && seed < kM2; }

int UniformDraw(UniformState* s, std::int64_t count, double* out) {
  if (s->pending != 0) {
    // A rejected seed leaves pending set, so every later draw fails too.
    if (!UniformSeedAccepted(s->seed)) return 1;
    s->x1 = s->x2 = s->seed;
    for (int i = 0; i < 10; ++i) Step1(s->x1);
    for (int j = 0; j < 50; ++j) {
      Step1(s->x1);
      s->table[j] = s->x1;
    }
    s->y = s->table[0];
    s->pending = 0;
  }
  std::int64_t x1 = s->x1, x2 = s->x2, y = s->y;
  for (std::int64_t i = 0; i < count; ++i) {
    Step1(x1);
    Step2(x2);
    const std::int64_t j = y / kDiv;
    y = s->table[j] - x2;
    // Keeps y in 1..kRange, so each output is above zero and the next j stays valid.
    if (y <= 0) y += kRange;
    s->table[j] = x1;
    out[i] = static_cast<double>(y) * kScale;
  }
  // Written back so the next call continues the same stream.
  s->x1 = x1;
  s->x2 = x2;
  s->y = y;
  return 0;
}

void UniformSeedRepair(std::int64_t* seed) {
  if (*seed < 1 || *seed >= 2147483647) {
    const double t =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double m = t * 0.001;
    *seed = static_cast<std::int64_t>(std::floor((m - std::floor(m)) * 1e9)) + 1;
  }
  const std::string text = std::to_string(*seed);
  if (host::Installed() && host::Ops().macroSet != nullptr) {
    host::Ops().macroSet("SYSRANDOM", 9, text);
  }
}

double ChiSquare1Upper(double x) {
  // A non-positive or NaN x gives 1. Otherwise P(chi-square_1 > x) = P(|Z| > sqrt x) = erfc(sqrt(x
  // / 2)).
  if (!(x > 0)) return 1.0;
  return std::erfc(std::sqrt(0.5 * x));
}

}  // namespace kav
