// Streams N records (default 10^7) of 24 bytes through a utility file with the default 64 MB
// budget, sorts them by two double keys with the external sort, and checks the order:
// sort_bench [N]. Prints the wall and CPU time of writing, sorting and reading back.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>

#include "runtime/data/external_sort.h"
#include "runtime/data/util_file.h"

namespace {
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}
struct Rec {
  double a, b;
  long long seq;
};
}  // namespace

int main(int argc, char** argv) {
  const long long n = argc > 1 ? std::atoll(argv[1]) : 10'000'000LL;
  try {
    using Clock = std::chrono::steady_clock;
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    auto lap = [&](const char* what) {
      const double w = std::chrono::duration<double>(Clock::now() - t0).count();
      const double c = CpuSeconds() - c0;
      std::printf("%-8s wall %.2f s, cpu %.2f s\n", what, w, c);
      t0 = Clock::now();
      c0 = CpuSeconds();
    };
    kav::runtime::UtilFile in(sizeof(Rec));
    std::mt19937_64 rng(7);
    for (long long i = 0; i < n; ++i) {
      Rec r{static_cast<double>(rng() % 1000), static_cast<double>(rng() % 1000003) * 1e-3, i};
      in.Write(&r);
    }
    lap("write");
    auto out = kav::runtime::SortUtilFile(in, {{0, 8, 1, 1}, {8, 8, 1, 2}});
    lap("sort");
    Rec prev{-1, 0, -1}, r{};
    long long count = 0;
    while (out->Read(&r)) {
      const bool ok = r.a > prev.a || (r.a == prev.a && (r.b < prev.b || (r.b == prev.b && r.seq > prev.seq)));
      if (count > 0 && !ok) {
        std::fprintf(stderr, "order broken at record %lld\n", count);
        return 1;
      }
      prev = r;
      ++count;
    }
    lap("read");
    std::printf("%lld records sorted (input spilled: %s, output spilled: %s)\n", count,
                in.Spilled() ? "yes" : "no", out->Spilled() ? "yes" : "no");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
