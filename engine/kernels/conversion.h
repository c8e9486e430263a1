#pragma once
// Element conversions on the way into the compute kernels: float16 weights to float32, float32
// activations to bfloat16 (round to nearest even), and gathers of strided views. Multithreaded.

#include <cstdint>
#include <string>

#include "engine/kernels/strided_shape.h"
#include "engine/kernels/types.h"

namespace tavik::engine::kernels {

// Plain parallel copy.
void copyFloats(const float* in, float* out, int64_t n);

// IEEE binary16 bits to float32 (exact).
void halfToFloat(const uint16_t* in, float* out, int64_t n);
void toBFloat16(const float* in, uint16_t* out, int64_t n);

// Copies the view `layout` of `in` into a dense row-major array of its shape.
void gatherDense(const float* in, const StridedShape& layout, float* out);
// The same, rounding into bfloat16.
void gatherDenseBFloat16(const float* in, const StridedShape& layout, uint16_t* out);

// Operand bytes given once at preparation: float32 or float16, laid out as the operand's
// StridedShape says.
struct ConstantData {
  const void* data = nullptr;
  DataType type = DataType::Float32;
  // When not empty, names these bytes (the weight file, say): kernels prepared from equally named
  // constants into the same packed layout share one packed copy while any of them lives.
  std::string key = {};
};

// Bytes held by the packed constants of all live kernels of the process.
size_t packedConstantBytes();

// A constant operand as dense float32 (a copy, converted from float16 where needed).
std::vector<float> denseFloat32(const ConstantData& constant, const StridedShape& layout);
// The same into `dense` (elementCount(layout.shape) floats), for large temporaries the caller
// holds outside the heap.
void denseFloat32Into(const ConstantData& constant, const StridedShape& layout, float* dense);

}  // namespace tavik::engine::kernels
