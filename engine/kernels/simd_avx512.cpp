// The AVX-512 build of the shared vector loops, plus the loops only AVX-512 BF16 can run.
#include "engine/kernels/simd_avx512.h"

#include "engine/kernels/simd_table.h"
#include "engine/kernels/simd_kernels_impl.h"
#include "engine/kernels/attention_bf16_impl.h"

namespace tavik::engine::kernels {
namespace {

constexpr SimdKernels withBFloat16Loops(SimdKernels k) {
  k.attentionBFloat16 = &AttentionLoops<Avx512, BFloat16Products>::run;
  k.attentionPackBFloat16 = &AttentionLoops<Avx512, BFloat16Products>::packShared;
  return k;
}

}  // namespace

extern const SimdKernels avx512Kernels;
constinit const SimdKernels avx512Kernels = withBFloat16Loops(makeSimdKernels<Avx512>(Isa::Avx512));

}  // namespace tavik::engine::kernels
