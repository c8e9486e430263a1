#pragma once
// Working memory for kernel runs: per thread, grow-only, shared by every kernel that runs on that
// thread, so hundreds of prepared kernels do not each hold their own.

#include <cstddef>

namespace tavik::engine::kernels {

// Independent regions, so one kernel can hold several at once.
enum class ScratchSlot { Library, OperandA, OperandB, Tile };

// At least `bytes` bytes, 64-byte aligned, valid until the next call for the same slot on this
// thread. Contents are not kept across growth.
std::byte* scratch(ScratchSlot slot, size_t bytes);

// Frees the calling thread's regions when together they hold more than `keep` bytes: a run that
// needed much (a decoder at a large size) does not leave it held for the runs that follow.
void trimScratch(size_t keep);

// Bytes held by the scratch regions of all threads.
size_t scratchBytes();

}  // namespace tavik::engine::kernels
