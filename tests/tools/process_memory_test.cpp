/*
 * Checks that peakResidentMiB rises by about the size of a touched 96 MiB mapping and falls back
 * near the baseline after resetPeakResident, skipping where the kernel cannot reset the peak.
 */
#include "tools/bench-networks/process_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

namespace tavik::bench {
namespace {

TEST(ProcessMemory, PeakFollowsTouchedMemoryAndResets) {
  if (!resetPeakResident()) GTEST_SKIP() << "this kernel does not let a process reset its peak resident size";
  const double before = peakResidentMiB();
  EXPECT_GT(before, 1.0);
  {
    // Straight from the system: a sanitizer's allocator would keep freed heap memory resident.
    constexpr size_t kBytes = size_t(96) << 20;
    void* block = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    // Writing every page makes it resident; an untouched mapping would not raise the peak.
    std::memset(block, 1, kBytes);
    EXPECT_GE(peakResidentMiB(), before + 90.0);
    ::munmap(block, kBytes);
  }
  ASSERT_TRUE(resetPeakResident());
  // After unmapping and resetting, the peak must stay within 48 MiB of the baseline, half the
  // block's size.
  EXPECT_LT(peakResidentMiB(), before + 48.0);
}

}  // namespace
}  // namespace tavik::bench
