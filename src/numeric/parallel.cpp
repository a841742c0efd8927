// Threads for divisible work.
#include "numeric/parallel.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "host/host.h"

namespace kav {

int WorkerCount() {
  const auto& ops = host::Ops();
  if (ops.optionInt == nullptr || ops.optionInt("THREADS") <= 0) return 1;
  int c = ops.optionInt("CPUCOUNT");
  if (c == 0) c = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, c);
}

void ParallelForThreads(std::int64_t count, int threads,
                        const std::function<void(std::int64_t, int)>& fn) {
  const auto t = static_cast<std::int64_t>(std::max(1, threads));
  const std::int64_t used = std::min(t, count);
  auto run = [&](std::int64_t first) {
    for (std::int64_t i = first; i < count; i += used) fn(i, static_cast<int>(first));
  };
  if (used <= 1) {
    run(0);
    return;
  }
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<std::size_t>(used - 1));
  for (std::int64_t k = 1; k < used; ++k) helpers.emplace_back(run, k);
  run(0);
  for (std::thread& h : helpers) h.join();
}

void ParallelFor(std::int64_t count, int threads, const std::function<void(std::int64_t)>& fn) {
  ParallelForThreads(count, threads, [&](std::int64_t i, int) { fn(i); });
}

}  // namespace kav
