// Tests of the seeded uniform generator and the seed routine: reproducibility, independence of
// the call split, the seed range, an independent re-derivation of the first deviates, and the
// publication of SYSRANDOM / SYSRANEND through the host table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"
#include "numeric/random.h"

namespace kav {
namespace {

std::vector<double> Draw(std::int64_t seed, const std::vector<int>& chunks) {
  RandomState s;
  zranui(&s, seed);
  std::vector<double> out;
  for (int n : chunks) {
    std::vector<double> part(static_cast<std::size_t>(n));
    EXPECT_EQ(zranu(&s, n, part.data()), 0);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(Random, SameSeedSameStreamHoweverSplit) {
  const auto one = Draw(12345, {1000});
  EXPECT_EQ(one, Draw(12345, {1000}));
  EXPECT_EQ(one, Draw(12345, {1, 1, 1, 997}));
  EXPECT_EQ(one, Draw(12345, {3, 500, 0, 497}));
  EXPECT_NE(one, Draw(12346, {1000}));
  for (double u : one) {
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(Random, SeedRange) {
  RandomState s;
  double u = -1.0;
  for (std::int64_t bad : {0LL, -5LL, 2147483399LL, 2147483646LL}) {
    zranui(&s, bad);
    EXPECT_EQ(zranu(&s, 1, &u), 1) << bad;
    EXPECT_EQ(u, -1.0);
  }
  for (std::int64_t good : {1LL, 2147483398LL}) {
    zranui(&s, good);
    EXPECT_EQ(zranu(&s, 1, &u), 0) << good;
  }
}

// The generator written out independently with full 64-bit products instead of Schrage steps.
TEST(Random, AgreesWithDirectModularArithmetic) {
  const std::int64_t m1 = 2147483563, m2 = 2147483399, seed = 987654321;
  std::int64_t x1 = seed, x2 = seed;
  for (int i = 0; i < 10; ++i) x1 = 40014 * x1 % m1;
  std::int64_t table[50];
  for (auto& t : table) t = x1 = 40014 * x1 % m1;
  std::int64_t y = table[0];
  std::vector<double> want;
  for (int i = 0; i < 200; ++i) {
    x1 = 40014 * x1 % m1;
    x2 = 40692 * x2 % m2;
    const std::int64_t j = y / 42949672;
    y = table[j] - x2;
    if (y <= 0) y += m1 - 1;
    table[j] = x1;
    want.push_back(static_cast<double>(y) * 4.656613057391769e-10);
  }
  const auto got = Draw(seed, {200});
  EXPECT_EQ(got, want);
}

// A host table that records macro variables.
std::vector<std::pair<std::string, std::string>> g_macros;
int RecordMacro(const char* name, int len, std::string_view value) {
  g_macros.emplace_back(std::string(name, static_cast<std::size_t>(len)), std::string(value));
  return 0;
}

class SeedTest : public testing::Test {
 protected:
  void SetUp() override {
    g_macros.clear();
    ops_.macroSet = RecordMacro;
    host::Install(&ops_);
  }
  void TearDown() override { host::Install(nullptr); }
  host::HostOps ops_{};
};

TEST_F(SeedTest, ZeroSeedBecomesClockSeedPublishedInSysrandom) {
  std::int64_t seed = 0;
  zranms(&seed, 1);
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 1000000000);
  ASSERT_EQ(g_macros.size(), 1u);
  EXPECT_EQ(g_macros[0].first, "SYSRANDOM");
  EXPECT_EQ(g_macros[0].second, std::to_string(seed));
}

TEST_F(SeedTest, UsableSeedsAreKeptAndSysranendIsNotRepaired) {
  std::int64_t seed = 2147483646;  // kept by the repair although zranu refuses it
  zranms(&seed, 0);
  EXPECT_EQ(seed, 2147483646);
  EXPECT_TRUE(g_macros.empty());
  seed = 2147483647;
  zranms(&seed, 0);
  EXPECT_LE(seed, 1000000000);
  seed = -4;
  zranms(&seed, 2);
  EXPECT_EQ(seed, -4);
  ASSERT_EQ(g_macros.size(), 1u);
  EXPECT_EQ(g_macros[0].first, "SYSRANEND");
  EXPECT_EQ(g_macros[0].second, "-4");
}

}  // namespace
}  // namespace kav
