// Work that divides cleanly (perturbation samples, sources, time points) spread over the threads
// the session allows: OPTIONS THREADS with CPUCOUNT=n, or the machine's count for
// CPUCOUNT=ACTUAL; NOTHREADS means one. Every item writes only its own result, so the results
// are those of one thread whatever the count.
#pragma once

#include <cstdint>
#include <functional>

namespace kav {

// Threads to use for divisible work: 1 under NOTHREADS, else CPUCOUNT (the machine's count for
// ACTUAL), at least 1.
int WorkerCount();

// Calls fn(i) for i = 0..count-1 on up to `threads` threads (the calling one included); each
// thread takes the items i = t, t + threads, ... Returns when every call has returned; an
// exception thrown by a call ends that thread's share and is rethrown here once every thread is
// done (the first thread's, in thread order).
void ParallelFor(std::int64_t count, int threads, const std::function<void(std::int64_t)>& fn);
// The same, fn(i, t) also told the thread t (0 .. threads-1) that runs it, for per-thread scratch.
void ParallelForThreads(std::int64_t count, int threads,
                        const std::function<void(std::int64_t, int)>& fn);

}  // namespace kav
