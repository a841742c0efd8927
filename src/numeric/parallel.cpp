// Threads for divisible work.
#include "numeric/parallel.h"

#include <algorithm>
#include <exception>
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
  // An exception (out of memory, most likely) must not leave its thread, where it would end
  // the process: each share keeps its own, the caller gets the first once every thread is done.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(used));
  auto share = [&](std::int64_t first) {
    try {
      run(first);
    } catch (...) {
      errors[static_cast<std::size_t>(first)] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  std::int64_t started = 1;
  try {
    helpers.reserve(static_cast<std::size_t>(used - 1));
    for (; started < used; ++started) helpers.emplace_back(share, started);
  } catch (...) {
    // No thread (or no memory) for the rest: this thread runs their shares below.
  }
  share(0);
  for (std::int64_t k = started; k < used; ++k) share(k);
  for (std::thread& h : helpers) h.join();
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

void ParallelFor(std::int64_t count, int threads, const std::function<void(std::int64_t)>& fn) {
  ParallelForThreads(count, threads, [&](std::int64_t i, int) { fn(i); });
}

}  // namespace kav
