#pragma once
// The loops that are written once over a vector type and built once per instruction-set family.
// Everything here works on contiguous float32 arrays; callers split the work across threads.

#include <cstdint>

#include "engine/kernels/cpu_isa.h"

namespace tavik::engine::kernels {

using UnaryArrayFunction = void (*)(const float* in, float* out, int64_t n);

struct SimdKernels {
  Isa isa;
  UnaryArrayFunction exp;
  UnaryArrayFunction sigmoid;
  UnaryArrayFunction silu;
  UnaryArrayFunction tanh;
  UnaryArrayFunction erf;
  UnaryArrayFunction geluErf;
  UnaryArrayFunction sin;
  UnaryArrayFunction cos;
  // out = softmax(in) over one row of n values (in and out may be the same array).
  void (*softmaxRow)(const float* in, float* out, int64_t n);
  // Round to nearest even.
  void (*toBFloat16)(const float* in, uint16_t* out, int64_t n);
};

// The table for a family this processor runs (isaAvailable(isa) must hold).
const SimdKernels& simdKernels(Isa isa);
// The table for the widest family this processor runs.
const SimdKernels& simdKernels();

}  // namespace tavik::engine::kernels
