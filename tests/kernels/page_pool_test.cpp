// Mappings kept for reuse: what comes back, what is given up, and from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/kernels/page_pool.h"

namespace tavik::engine::kernels {
namespace {

// Sizes below are multiples of this.
constexpr size_t kMiB = size_t(1) << 20;

bool allZero(const PageBuffer& pages) {
  return std::all_of(pages.data(), pages.data() + pages.size(), [](std::byte b) { return b == std::byte{0}; });
}

TEST(PagePool, AMappingGivenBackServesTheNextRequestOfItsRoundedSize) {
  PagePool pool(64 * kMiB);
  PageBuffer first = pool.take(3 * kMiB);
  // A 3 MiB request comes back rounded up to 4 MiB.
  ASSERT_EQ(first.size(), 4 * kMiB);
  ASSERT_TRUE(allZero(first)) << "a new mapping is zero-filled";
  std::memset(first.data(), 0x5a, first.size());
  std::byte* const address = first.data();
  pool.give(std::move(first));
  // The kept total counts the rounded size of the mapping.
  EXPECT_EQ(pool.keptBytes(), 4 * kMiB);

  PageBuffer other = pool.take(5 * kMiB);  // 6 MiB: not the kept one's size
  EXPECT_NE(other.data(), address);
  EXPECT_TRUE(allZero(other));
  EXPECT_EQ(pool.keptBytes(), 4 * kMiB);

  // A request that rounds to the kept mapping's size gets that same mapping back, and it is not
  // cleared.
  PageBuffer again = pool.take(4 * kMiB - 100);
  EXPECT_EQ(again.data(), address);
  EXPECT_EQ(again.size(), 4 * kMiB);
  EXPECT_EQ(again.data()[again.size() - 1], std::byte{0x5a}) << "kept memory holds what its last user wrote";
  EXPECT_EQ(pool.keptBytes(), 0u);
}

// An 8 MiB cap holds two 4 MiB mappings, so giving back a third unmaps the one given earliest.
TEST(PagePool, TheCapUnmapsTheLongestKeptAndRefusesWhatCannotFit) {
  PagePool pool(8 * kMiB);
  std::vector<PageBuffer> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(pool.take(4 * kMiB));
  std::byte* const addresses[] = {taken[0].data(), taken[1].data(), taken[2].data()};
  for (PageBuffer& pages : taken) std::memset(pages.data(), 0x77, pages.size());
  for (PageBuffer& pages : taken) pool.give(std::move(pages));
  EXPECT_EQ(pool.keptBytes(), 8 * kMiB);

  // A single buffer larger than the cap is dropped without evicting anything already kept.
  pool.give(PageBuffer(10 * kMiB));  // larger than the cap
  EXPECT_EQ(pool.keptBytes(), 8 * kMiB) << "a mapping past the cap displaced the kept ones";

  // The last given comes back first; the first given was unmapped to stay under the cap.
  const PageBuffer a = pool.take(4 * kMiB), b = pool.take(4 * kMiB), c = pool.take(4 * kMiB);
  EXPECT_EQ(a.data(), addresses[2]);
  EXPECT_EQ(b.data(), addresses[1]);
  EXPECT_TRUE(allZero(c)) << "a third kept mapping outlived the cap";
  EXPECT_EQ(pool.keptBytes(), 0u);
}

TEST(PagePool, ThreadsTakingAndGivingNeverShareAMapping) {
  // Four threads each hold up to 4 MiB at once, which exceeds the 6 MiB cap.
  PagePool pool(6 * kMiB);  // fewer kept than the threads hold at once: some are unmapped, some new
  std::vector<std::thread> threads;
  std::vector<int> clashes(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const auto tag = static_cast<std::byte>(t + 1);
      for (int i = 0; i < 200; ++i) {
        // Requests alternate between 2 and 4 MiB, so kept mappings of both sizes get reused.
        PageBuffer pages = pool.take((i % 2 + 1) * 2 * kMiB);
        std::memset(pages.data(), static_cast<int>(tag), 4096);
        pages.data()[pages.size() - 1] = tag;
        std::this_thread::yield();
        // The tags are rechecked after a yield: if another thread held the same mapping, it would
        // have overwritten them with its own.
        clashes[t] += pages.data()[0] != tag || pages.data()[4095] != tag || pages.data()[pages.size() - 1] != tag;
        pool.give(std::move(pages));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clashes, std::vector<int>(4, 0));
  EXPECT_LE(pool.keptBytes(), pool.capacity());
}

}  // namespace
}  // namespace tavik::engine::kernels
