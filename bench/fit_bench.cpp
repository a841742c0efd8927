// Fitter speed: a Cox model with Efron ties and a Weibull AFT model, 10 parameters each, on N
// generated rows (times in whole days, so there are ties). Prints wall and CPU seconds, the
// iterations and the status of each fit. Usage: fit_bench [N] [csv-out]
// With csv-out the generated data are also written (time,status,x1..x10) for other tools.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "fit/aft.h"
#include "fit/cox.h"

namespace {
struct Timer {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  std::clock_t cpu = std::clock();
  [[nodiscard]] double Wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  [[nodiscard]] double Cpu() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::stoull(argv[1])) : 1000000;
  constexpr int p = 10;
  std::mt19937_64 rng(20261213);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const double beta[p] = {0.5, -0.3, 0.2, 0.0, 0.8, -0.6, 0.1, 0.4, -0.2, 0.3};
  std::vector<double> time(n), event(n), x(n * p), xi(n * (p + 1));
  for (std::size_t i = 0; i < n; ++i) {
    double eta = 0;
    for (int j = 0; j < p; ++j) {
      const double v = j < 6 ? normal(rng) : (unif(rng) < 0.4 ? 1.0 : 0.0);
      x[i * p + static_cast<std::size_t>(j)] = v;
      eta += beta[j] * v;
    }
    // Weibull event times (shape 1.5) in days, uniform censoring: about 30% censored.
    const double t = 365.0 * std::pow(-std::log(unif(rng)) * std::exp(-eta), 1.0 / 1.5);
    const double c = 3000.0 * unif(rng);
    time[i] = std::ceil(std::min(t, c));
    event[i] = t <= c ? 1.0 : 0.0;
    xi[i * (p + 1)] = 1.0;
    for (int j = 0; j < p; ++j) xi[i * (p + 1) + 1 + static_cast<std::size_t>(j)] = x[i * p + static_cast<std::size_t>(j)];
  }
  if (argc > 2) {
    FILE* f = std::fopen(argv[2], "w");
    if (f == nullptr) return 1;
    std::fprintf(f, "time,status");
    for (int j = 0; j < p; ++j) std::fprintf(f, ",x%d", j + 1);
    std::fprintf(f, "\n");
    for (std::size_t i = 0; i < n; ++i) {
      std::fprintf(f, "%.0f,%.0f", time[i], event[i]);
      for (int j = 0; j < p; ++j) std::fprintf(f, ",%.17g", x[i * p + static_cast<std::size_t>(j)]);
      std::fprintf(f, "\n");
    }
    std::fclose(f);
  }
  {
    kav::fit::CoxData d;
    d.time = time;
    d.event = event;
    d.x = x;
    d.p = p;
    const Timer tm;
    const kav::fit::CoxFit fit = kav::fit::FitCox(d, kav::fit::Ties::kEfron);
    std::printf("cox efron     n=%zu p=%d wall %.2f s cpu %.2f s iterations %d status %d -2LogL %.6f b1 %.6f events %.0f\n",
                n, p, tm.Wall(), tm.Cpu(), fit.iterations, fit.status, fit.m2LogL(), fit.estimate[0], fit.events);
  }
  {
    kav::fit::AftData d;
    d.time = time;
    d.event = event;
    d.x = xi;
    d.p = p + 1;
    const Timer tm;
    const kav::fit::AftFit fit = kav::fit::FitAft(d, kav::fit::AftDist::kWeibull);
    std::printf("aft weibull   n=%zu p=%d wall %.2f s cpu %.2f s iterations %d status %d -2LogL %.6f scale %.6f\n",
                n, p + 1, tm.Wall(), tm.Cpu(), fit.iterations, fit.status, fit.m2LogLTime(), fit.scale);
  }
  return 0;
}
