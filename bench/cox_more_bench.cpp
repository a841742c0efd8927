// Cox fits of users' shapes at scale: N plain rows, the same subjects' follow-up split into
// (start, stop] pieces (a covariate that changes at the split, late entry), the pieces with the
// robust covariance by subject, and N rows in S strata; 10 covariates, EFRON ties, times in
// whole days (heavily tied). Prints wall and CPU seconds, iterations and status of each fit.
// Usage: cox_more_bench [N] [S] [csv-prefix]; with csv-prefix the (start, stop] and the
// stratified data are written as <prefix>_startstop.csv and <prefix>_strata.csv for R.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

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

constexpr int kP = 10;

void Report(const char* what, std::size_t n, const Timer& tm, const kav::fit::CoxFit& fit) {
  std::printf("%-24s n=%zu wall %.2f s cpu %.2f s iterations %d status %d -2LogL %.6f b1 %.6f\n", what, n, tm.Wall(),
              tm.Cpu(), fit.iterations, fit.status, fit.m2LogL(), fit.estimate.empty() ? 0.0 : fit.estimate[0]);
}

void WriteCsv(const std::string& path, const std::vector<double>* entry, const std::vector<double>& time,
              const std::vector<double>& event, const std::vector<double>& x, const std::vector<std::int64_t>& group,
              const char* groupName) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%s%s,time,status", entry ? "start," : "", groupName);
  for (int j = 0; j < kP; ++j) std::fprintf(f, ",x%d", j + 1);
  std::fprintf(f, "\n");
  for (std::size_t i = 0; i < time.size(); ++i) {
    if (entry) std::fprintf(f, "%.0f,", (*entry)[i]);
    std::fprintf(f, "%lld,%.0f,%.0f", static_cast<long long>(group[i]), time[i], event[i]);
    for (int j = 0; j < kP; ++j) std::fprintf(f, ",%.17g", x[i * kP + static_cast<std::size_t>(j)]);
    std::fprintf(f, "\n");
  }
  std::fclose(f);
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? static_cast<std::size_t>(std::stoull(argv[1])) : 1000000;
  const std::int64_t strata = argc > 2 ? std::stoll(argv[2]) : 100;
  const std::string prefix = argc > 3 ? argv[3] : "";
  std::mt19937_64 rng(20261214);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const double beta[kP] = {0.5, -0.3, 0.2, 0.0, 0.8, -0.6, 0.1, 0.4, -0.2, 0.3};
  // Plain rows (one per subject), and their stratum.
  std::vector<double> time(n), event(n), x(n * kP);
  std::vector<std::int64_t> stratum(n);
  for (std::size_t i = 0; i < n; ++i) {
    double eta = 0;
    for (int j = 0; j < kP; ++j) {
      const double v = j < 6 ? normal(rng) : (unif(rng) < 0.4 ? 1.0 : 0.0);
      x[i * kP + static_cast<std::size_t>(j)] = v;
      eta += beta[j] * v;
    }
    stratum[i] = static_cast<std::int64_t>(unif(rng) * static_cast<double>(strata));
    const double t = 365.0 * std::pow(-std::log(unif(rng)) * std::exp(-eta - 0.01 * static_cast<double>(stratum[i])), 1.0 / 1.5);
    const double c = 3000.0 * unif(rng);
    time[i] = std::ceil(std::min(t, c));
    event[i] = t <= c ? 1.0 : 0.0;
  }
  // (start, stop] pieces: n/2 subjects, each followed from a late entry (0 for half of them)
  // and split at a whole day inside its follow-up; the last binary covariate switches on at the
  // split for every other subject (a treatment started during follow-up). n rows at most.
  std::vector<double> pEntry, pTime, pEvent, pX;
  std::vector<std::int64_t> pId;
  for (std::size_t s = 0; s < n / 2; ++s) {
    const double stop = time[s] + 1.0;
    const double entry = unif(rng) < 0.5 ? 0.0 : std::floor(unif(rng) * (stop - 1.0));
    const double cut = entry + 1.0 + std::floor(unif(rng) * (stop - entry - 1.0));
    const double* xs = x.data() + s * kP;
    const double pieces[2][3] = {{entry, cut, 0.0}, {cut, stop, event[s]}};
    for (int k = 0; k < 2; ++k) {
      if (!(pieces[k][0] < pieces[k][1])) continue;
      pEntry.push_back(pieces[k][0]);
      pTime.push_back(pieces[k][1]);
      pEvent.push_back(k == 0 && cut >= stop ? event[s] : pieces[k][2]);
      for (int j = 0; j < kP; ++j) pX.push_back(j == kP - 1 && k == 1 && s % 2 == 0 ? 1.0 : xs[j]);
      pId.push_back(static_cast<std::int64_t>(s));
    }
  }
  if (!prefix.empty()) {
    WriteCsv(prefix + "_startstop.csv", &pEntry, pTime, pEvent, pX, pId, "id");
    WriteCsv(prefix + "_strata.csv", nullptr, time, event, x, stratum, "stratum");
  }
  using kav::fit::CoxData;
  using kav::fit::FitCox;
  using kav::fit::Ties;
  {
    CoxData d;
    d.time = time;
    d.event = event;
    d.x = x;
    d.p = kP;
    const Timer tm;
    Report("plain", n, tm, FitCox(d, Ties::kEfron));
  }
  {
    CoxData d;
    d.time = pTime;
    d.event = pEvent;
    d.x = pX;
    d.p = kP;
    d.entry = pEntry;
    const Timer tm;
    Report("(start, stop]", pTime.size(), tm, FitCox(d, Ties::kEfron));
    d.cluster = pId;
    d.robust = true;
    const Timer tr;
    Report("(start, stop] robust id", pTime.size(), tr, FitCox(d, Ties::kEfron));
  }
  {
    CoxData d;
    d.time = time;
    d.event = event;
    d.x = x;
    d.p = kP;
    d.strata = stratum;
    const Timer tm;
    char what[48];
    std::snprintf(what, sizeof what, "%lld strata", static_cast<long long>(strata));
    Report(what, n, tm, FitCox(d, Ties::kEfron));
  }
  return 0;
}
