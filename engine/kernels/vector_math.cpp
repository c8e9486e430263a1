/*
 * Maps a unary function to its array loop in the processor's best kernel table, and splits arrays
 * or softmax rows into chunks that parallelFor runs.
 */
#include "engine/kernels/vector_math.h"

#include "engine/kernels/parallel.h"
#include "engine/kernels/simd_table.h"
#include "engine/kernels/types.h"

namespace tavik::engine::kernels {

UnaryLoop unaryLoop(UnaryFunction f) {
  const SimdKernels& k = simdKernels();
  switch (f) {
    case UnaryFunction::Exp: return k.exp;
    case UnaryFunction::Sigmoid: return k.sigmoid;
    case UnaryFunction::SiLU: return k.silu;
    case UnaryFunction::Tanh: return k.tanh;
    case UnaryFunction::Erf: return k.erf;
    case UnaryFunction::GeluErf: return k.geluErf;
    case UnaryFunction::Sin: return k.sin;
    case UnaryFunction::Cos: return k.cos;
  }
  // Reached only when f holds a value outside the enumerators.
  throw EngineError("unknown unary function");
}

void applyUnary(UnaryFunction f, const float* in, float* out, int64_t n) {
  const UnaryLoop loop = unaryLoop(f);
  // Each chunk [begin, end) runs the single-threaded loop on its own slice; 1 << 13 = 8192 is the
  // grain handed to parallelFor.
  parallelFor(n, 1 << 13, [&](int64_t begin, int64_t end) { loop(in + begin, out + begin, end - begin); });
}

void softmax(const float* in, float* out, int64_t rows, int64_t length) {
  const auto row = simdKernels().softmaxRow;
  // The grain in rows aims at about 8192 values per chunk: length 768 gives 10 rows, and any
  // length over 8192 gives 1.
  const int64_t grain = std::max<int64_t>(1, (1 << 13) / std::max<int64_t>(1, length));
  parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) row(in + r * length, out + r * length, length);
  });
}

}  // namespace tavik::engine::kernels
