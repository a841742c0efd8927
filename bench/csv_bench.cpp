// Times the CSV reader on one file: csv_bench FILE [REPEATS]. Prints rows, columns, the
// column types, and the wall and CPU time of each read (CPU time is what an idle machine
// would show as wall time; on a shared machine the wall time includes waiting for a core).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "runtime/data/csv_reader.h"

static double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: csv_bench FILE [REPEATS]\n");
    return 2;
  }
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  try {
    for (int k = 0; k < repeats; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = CpuSeconds();
      auto t = kav::runtime::ReadCsv(argv[1], kav::runtime::CsvOptions{});
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double cpu = CpuSeconds() - c0;
      std::string types;
      for (const auto& v : t->Vars()) types += v.type == kav::runtime::kNumeric ? 'N' : 'C';
      std::printf("read %lld rows x %d columns (%s): wall %.3f s, cpu %.3f s\n",
                  static_cast<long long>(t->Rows()), t->VarCount(), types.c_str(), s, cpu);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
