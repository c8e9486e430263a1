#pragma once
// The reference interpreter: op by op, float32 values inside for float16 and float32 tensors,
// exact integers for int32 and uint8. Plain loops, multithreaded; the semantics every compiled
// plan has to keep.

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/compiler/ir.h"
#include "engine/tensor_data.h"

namespace tavik::engine {

// Leaves the elements a vector adds unset where it would zero them (an explicit value still
// sets them): the ops that make a value write every element of it, and a zero fill first would
// double the memory traffic of the large ones.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <typename U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct ReferenceValue {
  Shape shape;
  DataType type = DataType::Float32;
  std::vector<float, UnsetAllocator<float>> floats;    // float16 and float32 tensors
  std::vector<int32_t, UnsetAllocator<int32_t>> ints;  // int32 and uint8 tensors
};

// A reference program's constants as decoded by its first run, kept for the next ones up to
// kKeptBytes; past that they are decoded per run and dropped after their use, so that a run of
// a whole UNet never holds all of its weights in float32 at once.
class ReferenceConstants {
 public:
  static constexpr size_t kKeptBytes = size_t(1) << 30;
  std::shared_ptr<const ReferenceValue> value(const GraphIR& ir, NodeId id);

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<const ReferenceValue>> values_;
  size_t keptBytes_ = 0;
};

// Evaluates `targets` with the placeholders `feeds` bound to `inputs` (already checked).
// Constants come from `constants` where it keeps them, else are decoded for this run only.
std::vector<TensorData> runReference(const GraphIR& ir, std::span<const NodeId> feeds,
                                     std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                     int threads, ReferenceConstants* constants = nullptr);

// The same, giving the values as the interpreter holds them (float16 tensors not yet rounded).
std::vector<ReferenceValue> evaluateReference(const GraphIR& ir, std::span<const NodeId> feeds,
                                              std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                              int threads);
// A constant node's values.
ReferenceValue constantValue(const Node& node);

// Tensor data to a value and back (float16 decoded to float, written back rounded).
ReferenceValue valueFromTensorData(const TensorData& data);
TensorData tensorDataFromValue(const ReferenceValue& value);

// The layer operations, in reference_layers.cpp.
ReferenceValue referenceReduction(const Node& node, const ReferenceValue& x, int threads);
ReferenceValue referenceNormalization(const Node& node, std::span<const ReferenceValue* const> in, int threads);
ReferenceValue referenceSoftMax(const Node& node, const ReferenceValue& x, int threads);
ReferenceValue referenceMatrixMultiplication(const Node& node, const ReferenceValue& a, const ReferenceValue& b,
                                             int threads);
ReferenceValue referenceConvolution(const Node& node, const ReferenceValue& x, const ReferenceValue& w,
                                    int threads);
ReferenceValue referenceResize(const Node& node, const ReferenceValue& x, int threads);
ReferenceValue referenceRandom(const Node& node, int threads);

// Row-major C[M x N] (+)= A[M x K] B[K x N] with leading dimensions, on the calling thread.
void referenceGemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                   float* c, int64_t ldc);

}  // namespace tavik::engine
