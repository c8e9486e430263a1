// The AVX-512 build of the shared vector loops.
#include "engine/kernels/simd_avx512.h"

#include "engine/kernels/simd_table.h"
#include "engine/kernels/simd_kernels_impl.h"

namespace tavik::engine::kernels {

extern const SimdKernels avx512Kernels;
const SimdKernels avx512Kernels = makeSimdKernels<Avx512>(Isa::Avx512);

}  // namespace tavik::engine::kernels
