#pragma once
// The reference interpreter: op by op, float32 values inside for float16 and float32 tensors,
// exact integers for int32 and uint8. Plain loops, multithreaded; the semantics every compiled
// plan has to keep.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/compiler/ir.h"
#include "engine/tensor_data.h"

namespace tavik::engine {

struct ReferenceValue {
  Shape shape;
  DataType type = DataType::Float32;
  std::vector<float> floats;    // float16 and float32 tensors
  std::vector<int32_t> ints;    // int32 and uint8 tensors
};

// Evaluates `targets` with the placeholders `feeds` bound to `inputs` (already checked).
std::vector<TensorData> runReference(const GraphIR& ir, std::span<const NodeId> feeds,
                                     std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                     int threads);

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
