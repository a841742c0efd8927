// Divisible work over threads: every item runs once, and an exception thrown by an item on any
// thread (out of memory, most likely) reaches the caller after every thread has finished,
// instead of ending the process from inside a helper thread.
#include "numeric/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <vector>

namespace kav {
namespace {

TEST(ParallelFor, ExceptionsOfAnyThreadReachTheCaller) {
  constexpr std::int64_t kItems = 40;
  for (int threads : {1, 2, 4}) {
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{1}, std::int64_t{3}, kItems - 1}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, item " << bad << " fails");
      std::vector<std::atomic<int>> seen(kItems);
      EXPECT_THROW(ParallelForThreads(kItems, threads,
                                      [&](std::int64_t i, int) {
                                        if (i == bad) throw std::bad_alloc();
                                        ++seen[static_cast<std::size_t>(i)];
                                      }),
                   std::bad_alloc);
      // The other shares ran to their end; the failing share stopped at its item.
      const std::int64_t used = std::min<std::int64_t>(threads, kItems);
      for (std::int64_t i = 0; i < kItems; ++i) {
        const bool sameShare = i % used == bad % used;
        const int want = sameShare && i >= bad ? 0 : 1;
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], want) << i;
      }
    }
  }
  std::atomic<std::int64_t> sum{0};
  ParallelFor(kItems, 3, [&](std::int64_t i) { sum += i; });
  EXPECT_EQ(sum, kItems * (kItems - 1) / 2);
}

}  // namespace
}  // namespace kav
