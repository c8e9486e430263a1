// The AVX2 + FMA build of the shared vector loops.
#include "engine/kernels/simd_avx2.h"

#include "engine/kernels/simd_table.h"
#include "engine/kernels/simd_kernels_impl.h"

namespace tavik::engine::kernels {

extern const SimdKernels avx2Kernels;
constinit const SimdKernels avx2Kernels = makeSimdKernels<Avx2>(Isa::Avx2);

}  // namespace tavik::engine::kernels
