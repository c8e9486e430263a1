#pragma once
// Working memory for kernel runs: per thread, grow-only, shared by every kernel that runs on that
// thread, so hundreds of prepared kernels do not each hold their own.

#include <atomic>
#include <cstddef>

namespace tavik::engine::kernels {

// Independent regions, so one kernel can hold several at once.
enum class ScratchSlot { Library, OperandA, OperandB, Tile };
inline constexpr int kScratchSlots = 4;

// At least `bytes` bytes, 64-byte aligned, valid until the next call for the same slot on this
// thread. Contents are not kept across growth.
std::byte* scratch(ScratchSlot slot, size_t bytes);

// Frees the calling thread's regions when together they hold more than `keep` bytes: a run that
// needed much (a decoder at a large size) does not leave it held for the runs that follow.
void trimScratch(size_t keep);

// What one piece of prepared work that runs again and again (a compiled plan) asks of the scratch
// of its calling thread, learnt from its runs, for as long as it lives. Between runs the thread
// keeps as much as the largest live need: a UNet step's library scratchpads (about 190 MB) are
// then not given back and faulted in again every step, while a large one-off's scratch goes as
// soon as another run ends and no live work needs that much.
class ScratchNeed {
 public:
  ScratchNeed();
  ~ScratchNeed();
  ScratchNeed(const ScratchNeed&) = delete;
  ScratchNeed& operator=(const ScratchNeed&) = delete;

  // Around one run on the calling thread: after it the need of each slot grows to what the run
  // asked of it, and the thread keeps no more than `floor` or, slot by slot, the largest live need
  // (which plans that take turns fill anyway).
  void beginRun();
  void endRun(size_t floor);

  size_t bytes(ScratchSlot slot) const { return bytes_[static_cast<int>(slot)].load(); }
  size_t bytes() const;  // over all slots

 private:
  std::atomic<size_t> bytes_[kScratchSlots] = {};
};

// Bytes held by the scratch regions of all threads, and of the calling thread.
size_t scratchBytes();
size_t threadScratchBytes();

}  // namespace tavik::engine::kernels
