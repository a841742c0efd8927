// Scoring speed of the design-row path: levelize a 20-column model on N generated
// observations, then time zlevrgd + zlevrgx + the linear predictor for every observation.
// Build and run: bench/lev_bench.sh [N]   (see bench/lev.md)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "lev_scoring.h"
#include "mem_host.h"

using namespace kav::lev;
using Clock = std::chrono::steady_clock;

// Arguments: N (default 10^6), "char" to store A as text, and the number of scoring passes
// (default 1).
int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  // Any second argument other than exactly "char" keeps A numeric.
  const bool charClass = argc > 2 && std::string(argv[2]) == "char";
  test::MemHost host;
  test::MemData data;
  std::mt19937_64 rng(20240611);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> x1(n), x2(n), x3(n), x4(n), a(n), b(n), c(n);
  std::vector<std::string> at;
  for (std::size_t k = 0; k < n; ++k) {
    x1[k] = z(rng);
    x2[k] = 50 + 10 * z(rng);
    x3[k] = z(rng);
    x4[k] = z(rng);
    a[k] = static_cast<double>(rng() % 5);
    b[k] = static_cast<double>(1 + rng() % 4);
    c[k] = static_cast<double>(rng() % 3);
  }
  // A is added last in both branches. The builder below finds variables by name, so their order
  // here does not matter.
  data.Num("x1", x1).Num("x2", x2).Num("x3", x3).Num("x4", x4).Num("B", b).Num("C", c);
  if (charClass) {
    // Each A value 0..4 indexes these five names, so the character and numeric runs have the same
    // five levels.
    static const char* names[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
    for (double v : a) at.emplace_back(names[static_cast<int>(v)]);
    data.Text("A", at);
  } else {
    data.Num("A", a);
  }

  ModelBuilder mb(data.Handle());
  // Only B uses the reference parameterization; A and C keep the builder's default. Each name in
  // an effect joined by '*' must be a continuous variable or a declared class.
  mb.Class("A").Class("B", ClassSpec().Param(kParamReference)).Class("C")
      .Effect("x1").Effect("x2").Effect("x3").Effect("x4")
      .Effect("A").Effect("B").Effect("C").Effect("x1*A").Effect("x2*C");
  kav::host::Pool* pool = host.NewPool();
  // On failure Build returns null and the reason is in Error().
  LevModel* m = mb.Build(pool);
  if (m == nullptr) {
    std::fprintf(stderr, "model: %s\n", mb.Error().c_str());
    return 1;
  }
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  // The CPU interval encloses the wall interval, as in the scoring measurement below.
  if (zlevrgi(ctx) != kRgiReady) return 1;
  const auto t1 = Clock::now();
  const double c1 = CpuSeconds();
  if (zlevseci(ctx, pool, 0) != kSeciReady) return 1;
  std::vector<double> beta(static_cast<std::size_t>(m->nParm));
  // Coefficients 0.1, 0.2, ... give each column a distinct weight for the checksum.
  for (std::size_t j = 0; j < beta.size(); ++j) beta[j] = 0.1 * static_cast<double>(j + 1);

  std::size_t used = 0;
  // The number of passes is read only now; levelization always runs once.
  const int reps = argc > 3 ? std::atoi(argv[3]) : 1;
  const double c2 = CpuSeconds();
  const auto t2 = Clock::now();
  const double sum = ScorePasses(ctx, beta, reps, &used);
  const auto t3 = Clock::now();
  const double c3 = CpuSeconds();
  const double lev = std::chrono::duration<double>(t1 - t0).count();
  const double score = std::chrono::duration<double>(t3 - t2).count();
  std::printf("observations %zu, columns %d, class A %s\n", n, m->nParm, charClass ? "character" : "numeric");
  // Total observations over all passes: n = 10^6 and reps = 3 give 3*10^6, and 0.9 s of CPU then
  // reports 300 ns per observation.
  const double nn = static_cast<double>(n) * reps;
  std::printf("levelization (zlevrgi)  wall %.3f s, cpu %.3f s\n", lev, c1 - c0);
  std::printf("scoring (rgd+rgx+eta)   wall %.3f s, cpu %.3f s  (cpu %.0f ns/observation; %zu scored, checksum %.6g)\n",
              score / reps, (c3 - c2) / reps, 1e9 * (c3 - c2) / nn, used, sum);
  return 0;
}
