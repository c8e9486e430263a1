/*
 * Picks a kernel table by instruction-set family and throws EngineError when this processor cannot
 * run that family.
 */
#include "engine/kernels/simd_table.h"

#include "engine/kernels/types.h"

namespace tavik::engine::kernels {

extern const SimdKernels avx2Kernels;
extern const SimdKernels avx512Kernels;

const SimdKernels& simdKernels(Isa isa) {
  if (!isaAvailable(isa)) {
    throw EngineError(std::string("this processor cannot run the ") + isaName(isa) + " kernels");
  }
  return isa == Isa::Avx512 ? avx512Kernels : avx2Kernels;
}

const SimdKernels& simdKernels() {
  // Resolved on the first call only; later calls return the same table without checking
  // availability again.
  static const SimdKernels& best = simdKernels(bestIsa());
  return best;
}

}  // namespace tavik::engine::kernels
