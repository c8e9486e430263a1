// Scratch kept between runs: what live work needs again stays, a finished one-off's goes.
#include <gtest/gtest.h>

#include <memory>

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
  // Two plans taking turns, as a UNet's stages do: a big one and a small one.
  ScratchNeed big, small;
  for (int round = 0; round < 3; ++round) {
    runOnce(big, 24 * kMiB, 4 * kMiB);
    EXPECT_EQ(threadScratchBytes(), 28 * kMiB) << "round " << round;  // above the floor, yet kept
    runOnce(small, 1 * kMiB, 0);
    EXPECT_EQ(threadScratchBytes(), 28 * kMiB) << "round " << round;
  }
  EXPECT_EQ(big.bytes(), 28 * kMiB);
  EXPECT_EQ(small.bytes(), 1 * kMiB + 64);  // every slot asked for counts, the empty one as 64 bytes
}

TEST(ScratchNeed, AOneOffsScratchGoesOnceItIsGone) {
  trimScratch(0);
  ScratchNeed step;
  runOnce(step, 4 * kMiB, 0);
  {
    ScratchNeed decoder;  // built, run once and dropped
    runOnce(decoder, 0, 40 * kMiB);
    EXPECT_LE(threadScratchBytes(), decoder.bytes());  // never more than the largest live need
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

}  // namespace
}  // namespace tavik::engine::kernels
