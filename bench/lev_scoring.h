// What the levelization benchmarks share: this thread's CPU clock, and the scoring pass they time
// (design row of every observation, times a coefficient vector).
#pragma once

#include <ctime>
#include <vector>

#include "lev/lev.h"

// CPU time of this thread: the machine may be shared, wall time then overstates the cost.
inline double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// reps passes over the data: every observation's design row (zlevrgd, zlevrgx) times beta.
// Returns the sum of the linear predictors (a checksum); *used counts the observations scored
// (missing values and unknown levels are skipped).
inline double ScorePasses(kav::lev::LevContext* ctx, const std::vector<double>& beta, int reps,
                          std::size_t* used) {
  using namespace kav::lev;
  std::vector<double> row(beta.size());
  double sum = 0;
  for (int rep = 0; rep < reps; ++rep) {
    ctx->GetInit(ctx);
    while (ctx->GetNext(ctx) > 0) {
      const int status = zlevrgd(ctx, nullptr, nullptr, nullptr);
      if (status & (kObsExplMissing | kObsUnknownLevel)) continue;
      zlevrgx(ctx, nullptr, nullptr, row.data());
      double eta = 0;
      for (std::size_t j = 0; j < row.size(); ++j) eta += row[j] * beta[j];
      sum += eta;
      ++*used;
    }
  }
  return sum;
}
