// The kernels' thread count belongs to the calling thread: a run for one device does not change
// what a run for another, on another thread, uses.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/kernels/parallel.h"

namespace tavik::engine::kernels {
namespace {

// The largest number of ranges one parallelFor hands out at once with the caller's count.
int rangesAtOnce() {
  std::atomic<int> ranges{0};
  parallelFor(1024, 1, [&](int64_t, int64_t) { ranges.fetch_add(1); });
  return ranges.load();
}

TEST(ThreadCount, EachThreadKeepsItsOwnAndAScopeRestoresIt) {
  const int before = threadCount();
  {
    const ThreadCountScope one(1);
    EXPECT_EQ(threadCount(), 1);
    EXPECT_EQ(rangesAtOnce(), 1);
    std::atomic<int> seenElsewhere{0}, rangesElsewhere{0};
    std::thread other([&] {
      const ThreadCountScope two(2);
      seenElsewhere = threadCount();
      rangesElsewhere = rangesAtOnce();
    });
    other.join();
    EXPECT_EQ(seenElsewhere.load(), 2);
    EXPECT_EQ(rangesElsewhere.load(), 2);
    EXPECT_EQ(threadCount(), 1) << "another thread's scope left this one alone";
    {
      const ThreadCountScope three(3);
      EXPECT_EQ(threadCount(), 3);
    }
    EXPECT_EQ(threadCount(), 1);
  }
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace tavik::engine::kernels
