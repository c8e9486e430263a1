#pragma once
// The executable plan: a list of kernel steps over buffers. Values inside a plan have 4-byte
// elements: float32 for float16 and float32 tensors, int32 for int32 and uint8 tensors; only a
// value handed to bfloat16 products in bfloat16 (bfloat16_handoff.h) has 2-byte ones. Buffers
// are either constants prepared at compile time or slots of one arena placed by liveness.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/compiler/memory_plan.h"
#include "engine/kernels/epilogue.h"
#include "engine/kernels/precision.h"
#include "engine/kernels/scratch.h"
#include "engine/tensor_data.h"
#include "engine/types.h"

namespace tavik::engine {

// A strided view of a buffer, in elements; stride 0 on broadcast axes.
struct View {
  int buffer = -1;
  int64_t offset = 0;
  Shape shape;
  std::vector<int64_t> strides;

  bool isDense() const;
  int64_t elements() const { return elementCount(shape); }
};

View denseView(int buffer, Shape shape, int64_t offset = 0);

enum class BufferKind : uint8_t { Arena, Constant };

struct PlanBuffer {
  BufferKind kind = BufferKind::Arena;
  int64_t elements = 0;
  size_t arenaOffset = 0;          // bytes, for arena buffers
  std::vector<uint32_t> constant;  // 4-byte values, for constant buffers
  bool bfloat16 = false;           // 2-byte elements, for arena buffers only products read

  size_t bytes() const { return static_cast<size_t>(elements) * (bfloat16 ? 2 : 4); }
};

// Where every buffer is during one run.
struct RunState {
  std::vector<std::byte*> bases;
  template <typename T>
  T* at(const View& v) const { return reinterpret_cast<T*>(bases[v.buffer]) + v.offset; }
};

// What a step computes, as structure: for checks that look at a plan without reading its dump.
struct StepSummary {
  std::string kind;  // "matmul", "conv2d", "conv2d (weights per run)", "attention", "normalization",
                     // "convert to bf16", "elementwise"; "other" for the rest
  ComputePrecision precision = ComputePrecision::Float32;  // what products and attentions are fed
  kernels::EpilogueParts epilogue = {};                     // a product's
  bool bfloat16Source = false;  // reads an operand in bfloat16
  bool bfloat16Output = false;  // writes its value in bfloat16
};

class Step {
 public:
  virtual ~Step() = default;
  // Builds the kernel (primitives, packed weights) once lowering is done. Steps are prepared
  // concurrently, so it touches nothing but the step itself.
  virtual void prepare() {}
  virtual void run(const RunState& state) const = 0;
  // One line: kernel, shapes, precision, fused operations.
  virtual std::string describe() const = 0;
  virtual StepSummary summary() const { return {.kind = "other"}; }
  std::vector<int> reads, writes;  // buffers, for liveness
};

class SharedArena;

// When an arena buffer is live (its place is the buffer's arenaOffset).
struct ArenaSlot {
  int buffer = -1;
  Lifetime lifetime;
};

class Plan {
 public:
  ~Plan();
  std::vector<PlanBuffer> buffers;
  std::vector<std::unique_ptr<Step>> steps;
  std::vector<View> feedViews;  // per program feed; buffer -1 when unused
  std::vector<View> targetViews;
  std::vector<DataType> targetTypes;
  size_t arenaBytes = 0;
  std::vector<ArenaSlot> arenaSlots;
  int threads = 1;

  // Runs take their arena from `arena`, which the plans of one device share.
  void useArena(std::shared_ptr<SharedArena> arena);
  std::vector<TensorData> run(std::span<const TensorData> inputs) const;
  std::string dump() const;

 private:
  std::shared_ptr<SharedArena> arena_;
  mutable kernels::ScratchNeed scratchNeed_;
};

// Checks that every view stays inside its buffer and every step reads only what exists by then.
void verifyPlan(const Plan& plan);

}  // namespace tavik::engine
