// Scratch kept between runs: what live work needs again stays, a finished one-off's goes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kFloor = 2 * kMiB;

// One run of `need` on this thread that asks for `libraryBytes` and `operandBytes`.
void runOnce(ScratchNeed& need, size_t libraryBytes, size_t operandBytes) {
  need.beginRun();
  scratch(ScratchSlot::Library, libraryBytes);
  scratch(ScratchSlot::OperandA, operandBytes);
  need.endRun(kFloor);
}

TEST(ScratchNeed, WorkThatRunsAgainKeepsItsScratchBetweenRuns) {
  trimScratch(0);
  // Plans taking turns, as a UNet's stages do, whose largest asks lie in different slots: the
  // thread ends up holding more than any one of them needs, and must keep it all the same.
  ScratchNeed head, body, tail;
  for (int round = 0; round < 3; ++round) {
    runOnce(head, 24 * kMiB, 1 * kMiB);
    runOnce(body, 1 * kMiB, 0);
    runOnce(tail, 8 * kMiB, 6 * kMiB);
    EXPECT_EQ(threadScratchBytes(), 30 * kMiB) << "round " << round;
  }
  EXPECT_EQ(head.bytes(), 25 * kMiB);
  EXPECT_EQ(body.bytes(ScratchSlot::OperandA), 64u);  // a slot asked for nothing still counts its 64 bytes
  EXPECT_EQ(tail.bytes(ScratchSlot::Library), 8 * kMiB);
}

TEST(ScratchNeed, AOneOffsScratchGoesOnceItIsGone) {
  trimScratch(0);
  ScratchNeed step;
  runOnce(step, 4 * kMiB, 0);
  {
    ScratchNeed decoder;  // built, run once and dropped
    runOnce(decoder, 0, 40 * kMiB);
    EXPECT_EQ(threadScratchBytes(), 44 * kMiB);  // what the two live needs ask, slot by slot
  }
  runOnce(step, 4 * kMiB, 0);
  EXPECT_LE(threadScratchBytes(), step.bytes()) << "the dropped one-off's 40 MiB are still held";
}

TEST(ScratchNeed, AGraphRunOnceBetweenStepsLeavesTheStepsScratchAlone) {
  trimScratch(0);
  ScratchNeed step;
  runOnce(step, 24 * kMiB, 0);
  for (int i = 0; i < 3; ++i) {
    ScratchNeed oneOff;  // a small graph compiled and run once per step
    runOnce(oneOff, 64 * 1024, 0);
  }
  EXPECT_EQ(threadScratchBytes(), 24 * kMiB + 64);
}

// A plan held by an object with static storage (a runner a test suite keeps for all its cases)
// ends at exit, after the function-local statics made after it; its need must still find the list
// of live needs. The address sanitizer reports the use after free at exit.
TEST(ScratchNeed, ANeedMadeBeforeAnyOtherEndsAtExitUnharmed) {
  static std::optional<ScratchNeed> kept;  // storage first, the need (and so the first need) after it
  kept.emplace();
  runOnce(*kept, 64 * 1024, 0);
  EXPECT_GT(kept->bytes(), 0u);
}

}  // namespace
}  // namespace tavik::engine::kernels
