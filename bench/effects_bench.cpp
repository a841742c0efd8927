// Design rows of a model with constructed effects: a cubic B-spline with 5 equally spaced
// knots on x, the class main effects A, B, C and their 3-way crossing A*B*C, built through the
// effect model processing (zlevmod) and levelized (zlevrgi); then zlevrgd + zlevrgx + the
// linear predictor for every observation.
// Build and run: bench/effects_bench.sh [N] [repetitions]   (see bench/effects.md)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "lev/lev.h"
#include "lev/model_builder.h"
#include "lev_scoring.h"
#include "mem_host.h"
#include "numeric/missing.h"

using namespace kav::lev;
using Clock = std::chrono::steady_clock;

// Arguments are the observation count (default 10^6) and the number of scoring passes (default 1).
// The data and model are built first, then levelization and the scoring passes are timed
// separately.
int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 1;
  test::MemHost host;
  test::MemData data;
  // A fixed seed, so each run at a given N scores the same data.
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> x(n), a(n), b(n), c(n);
  for (std::size_t k = 0; k < n; ++k) {
    x[k] = 60 + 10 * z(rng);
    // A takes 0..4, B 1..4 and C 0..2, so A*B*C can have up to 5*4*3 = 60 level combinations.
    a[k] = static_cast<double>(rng() % 5);
    b[k] = static_cast<double>(1 + rng() % 4);
    c[k] = static_cast<double>(rng() % 3);
  }
  // The variable numbers used below (x as 1 in vx, A..C as 2..4 in the class requests) follow this
  // order of addition.
  data.Num("x", x).Num("A", a).Num("B", b).Num("C", c);

  // EFFECT s = SPLINE(x / KNOTMETHOD=EQUAL(5));  MODEL ... = s A B C A*B*C;
  const std::vector<std::int32_t> vx = {1};
  // Starts from the defaults and sets only what the spline needs.
  LevEffectStmt st = DefaultEffectStmt();
  st.name = "s";
  st.nameLen = 1;
  st.type = kEftSpline;
  st.nVars = 1;
  st.vars = vx.data();
  st.knotMethod = kKnotEqual;
  st.nKnots = 5;
  std::vector<LevClassRequest> classes(3);
  for (int i = 0; i < 3; ++i) {
    // Variables 2, 3 and 4 (A, B, C), each with the reference parameterization.
    classes[static_cast<std::size_t>(i)].var = 2 + i;
    classes[static_cast<std::size_t>(i)].param = kParamReference;
  }
  // sRef refers to the EFFECT statement through kEftStmtCode. a0, b0, c0 and abc hold positions in
  // the classes array (0 = A, 1 = B, 2 = C), not data variable numbers. These arrays must stay
  // alive while spec is used.
  const std::int32_t sRef[] = {kEftStmtCode}, a0[] = {0}, b0[] = {1}, c0[] = {2}, abc[] = {0, 1, 2};
  std::vector<LevEffectSpec> effects(5);
  effects[0].nCrossed = 1, effects[0].crossed = sRef;
  effects[1].nCrossed = 1, effects[1].crossed = a0;
  effects[2].nCrossed = 1, effects[2].crossed = b0;
  effects[3].nCrossed = 1, effects[3].crossed = c0;
  effects[4].nCrossed = 3, effects[4].crossed = abc;
  LevModelSpec spec{};
  spec.nCont = 0;
  spec.nClass = 3;
  spec.classVars = classes.data();
  spec.nStmt = 1;
  spec.stmts = &st;
  spec.nEffect = 5;
  spec.effects = effects.data();

  kav::host::Pool* pool = host.NewPool();
  // The model's memory comes from the pool, not the heap, and is not freed separately.
  auto* m = static_cast<LevModel*>(kav::host::Ops().poolAlloc(pool, sizeof(LevModel), 0x2006));
  m->fmtLenOption = -1;
  // A nonzero return means model processing failed; the benchmark exits with 1 and prints nothing.
  if (zlevmod(m, data.Handle(), pool, spec, 0, 1) != 0) return 1;
  LevContext* ctx = NewContext(pool, data.Handle(), m);
  // CPU is read before the wall clock here and after it below, so the CPU interval encloses the
  // wall interval.
  const double c0s = CpuSeconds();
  const auto t0 = Clock::now();
  if (zlevrgi(ctx) != kRgiReady) return 1;
  const auto t1 = Clock::now();
  const double c1s = CpuSeconds();
  // Scoring needs this second step to return kSeciReady after levelization.
  if (zlevseci(ctx, pool, 0) != kSeciReady) return 1;
  std::vector<double> beta(static_cast<std::size_t>(m->nParm));
  // Coefficients 0.01, 0.02, ... give every column its own weight, so the checksum changes if any
  // column changes.
  for (std::size_t j = 0; j < beta.size(); ++j) beta[j] = 0.01 * static_cast<double>(j + 1);

  std::size_t used = 0;
  const double c2s = CpuSeconds();
  const auto t2 = Clock::now();
  // used accumulates over all passes, so it is reps times the count of one pass.
  const double sum = ScorePasses(ctx, beta, reps, &used);
  const auto t3 = Clock::now();
  const double c3s = CpuSeconds();
  // The label pairs m->effects[1] with the spline and m->effects[5] with A*B*C, which are the
  // spec's effects[0] and [4].
  std::printf("observations %zu, columns %d (spline %d, A*B*C %d)\n", n, m->nParm, m->effects[1].nCols, m->effects[5].nCols);
  std::printf("levelization (zlevrgi)  wall %.3f s, cpu %.3f s\n", std::chrono::duration<double>(t1 - t0).count(), c1s - c0s);
  // Times are per pass. Nanoseconds per observation divide CPU time by n*reps, e.g. 0.5 s for n =
  // 10^6 and reps = 1 gives 500.
  std::printf("design rows (rgd+rgx+eta) wall %.3f s, cpu %.3f s per pass  (%.0f ns/observation; %zu scored, checksum %.6g)\n",
              std::chrono::duration<double>(t3 - t2).count() / reps, (c3s - c2s) / reps,
              1e9 * (c3s - c2s) / (static_cast<double>(n) * reps), used, sum);
  return 0;
}
