#pragma once
// The loops that are written once over a vector type and built once per instruction-set family.
// Everything here works on contiguous float32 arrays; callers split the work across threads.

#include <cstdint>

#include "engine/kernels/attention_plan.h"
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
  // Round to nearest even; subnormal inputs may flush to zero.
  void (*toBFloat16)(const float* in, uint16_t* out, int64_t n);
  // Work items [begin, end) of an attention plan (batch index * query tiles + query tile).
  void (*attention)(const AttentionPlan& plan, int64_t begin, int64_t end, int64_t* packedBatch);
  // The same with bfloat16 products (float32 accumulation); null where there is no native
  // bfloat16 dot product.
  void (*attentionBFloat16)(const AttentionPlan& plan, int64_t begin, int64_t end, int64_t* packedBatch);
  // Packs keys [j0, j1) (multiples of the vector width) of batch index b into plan.sharedPacked,
  // in the layout of the matching loops above.
  void (*attentionPack)(const AttentionPlan& plan, int64_t b, int64_t j0, int64_t j1);
  void (*attentionPackBFloat16)(const AttentionPlan& plan, int64_t b, int64_t j0, int64_t j1);
  // Over `positions` rows of `channels` values: s1[c] += x - shift[c], s2[c] += (x - shift[c])^2.
  void (*normAccumulate)(const float* x, int64_t positions, int64_t channels, const float* shift, double* s1,
                         double* s2);
  // y = (x - m[c]) * a[c] + b[c], then SiLU if `silu`.
  void (*normApply)(const float* x, float* y, int64_t positions, int64_t channels, const float* m, const float* a,
                    const float* b, bool silu);
  // The same rounded into bfloat16.
  void (*normApplyBFloat16)(const float* x, uint16_t* y, int64_t positions, int64_t channels, const float* m,
                            const float* a, const float* b, bool silu);
  // Layer norm of whole rows, both passes per row.
  void (*normRows)(const float* x, float* y, int64_t rows, int64_t channels, const float* scale, const float* shift,
                   float epsilon, bool silu);
  void (*normRowsBFloat16)(const float* x, uint16_t* y, int64_t rows, int64_t channels, const float* scale,
                           const float* shift, float epsilon, bool silu);
};

// The table for a family this processor runs (isaAvailable(isa) must hold).
const SimdKernels& simdKernels(Isa isa);
// The table for the widest family this processor runs.
const SimdKernels& simdKernels();

}  // namespace tavik::engine::kernels
