#include "tools/bench-networks/process_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tavik::bench {
namespace {

TEST(ProcessMemory, PeakFollowsTouchedMemoryAndResets) {
  ASSERT_TRUE(resetPeakResident());
  const double before = peakResidentMiB();
  EXPECT_GT(before, 1.0);
  {
    constexpr size_t kBytes = size_t(96) << 20;
    auto block = std::make_unique<char[]>(kBytes);
    std::memset(block.get(), 1, kBytes);
    EXPECT_GE(peakResidentMiB(), before + 90.0);
  }
  ASSERT_TRUE(resetPeakResident());
  EXPECT_LT(peakResidentMiB(), before + 48.0);
}

}  // namespace
}  // namespace tavik::bench
