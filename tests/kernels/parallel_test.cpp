// The kernels' thread count belongs to the calling thread: a run for one device does not change
// what a run for another, on another thread, uses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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

// --- groups of items shared out, with help for the slow

struct GroupCase {
  const char* name;
  int threads;
  int64_t groups, items, chunk, helpFrom;
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupedWork : public ::testing::TestWithParam<GroupCase> {};

// Every item once, in ranges of one group; a worker's calls all on one thread.
TEST_P(GroupedWork, EveryItemRunsOnceAndEachWorkerStaysOnOneThread) {
  const GroupCase& c = GetParam();
  const ThreadCountScope scope(c.threads);
  std::vector<std::atomic<int>> runs(static_cast<size_t>(c.groups * c.items));
  std::mutex lock;
  std::map<int64_t, std::thread::id> threadOf;
  bool sameThread = true, inGroup = true;
  parallelForGroups(c.groups, c.items, c.chunk, c.helpFrom, [&](int64_t worker, int64_t g, int64_t begin, int64_t end) {
    {
      const std::lock_guard hold(lock);
      const auto [at, first] = threadOf.try_emplace(worker, std::this_thread::get_id());
      sameThread = sameThread && (first || at->second == std::this_thread::get_id());
      inGroup = inGroup && begin < end && end <= c.items && worker < groupWorkers(c.groups);
    }
    for (int64_t i = begin; i < end; ++i) runs[static_cast<size_t>(g * c.items + i)].fetch_add(1);
  });
  EXPECT_TRUE(sameThread);
  EXPECT_TRUE(inGroup);
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

INSTANTIATE_TEST_SUITE_P(Parallel, GroupedWork,
                         ::testing::Values(GroupCase{"one_thread", 1, 5, 7, 1, 1},
                                           GroupCase{"groups_a_multiple_of_the_threads", 4, 16, 64, 1, 4},
                                           GroupCase{"more_threads_than_groups", 8, 3, 10, 2, 2},
                                           GroupCase{"chunks_that_do_not_divide_the_items", 3, 7, 13, 4, 1},
                                           GroupCase{"help_never_worth_it", 4, 6, 5, 1, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

// A worker on a slow core does not keep its whole share: the others take what it has not begun.
TEST(GroupedWork, OthersHelpWithASlowWorkersGroups) {
  const ThreadCountScope scope(4);
  constexpr int64_t groups = 8, items = 32;  // worker 0's own share: groups 0 and 1
  std::atomic<int64_t> helped{0};
  parallelForGroups(groups, items, 1, 2, [&](int64_t worker, int64_t group, int64_t begin, int64_t end) {
    if (worker == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // long beside the others, even on a loaded machine
    } else if (group < 2) {
      helped += end - begin;
    }
  });
  EXPECT_GT(helped.load(), items) << "of worker 0's " << 2 * items << " items";
}

}  // namespace
}  // namespace tavik::engine::kernels
