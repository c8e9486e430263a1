/*
 * Converts and copies element arrays in parallel. Flat copies and float16 widening split the range
 * into chunks for parallelFor. Strided views are walked row by row through forEachRow, which turns
 * each flat row index into a source offset from the view's effective strides and passes the
 * callback a source offset, a dense destination offset, a length and an element step. Constant
 * operands become dense float32 in one of three ways: float32 is gathered directly, dense float16
 * is widened straight into the output, and a strided float16 view first has its whole reachable
 * span widened into a page buffer, which is then gathered.
 */
#include "engine/kernels/conversion.h"

#include <immintrin.h>

#include <cstring>

#include "engine/kernels/half.h"
#include "engine/kernels/page_memory.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/simd_table.h"

namespace tavik::engine::kernels {
namespace {

// Elements per parallel chunk; forEachRow divides it by the row length, so rows of 1024 floats go
// 16 to a chunk.
constexpr int64_t elementGrain = 1 << 14;

// Calls row(inOffset, outOffset, length, inStep) for every innermost row of the view.
template <class Row>
void forEachRow(const StridedShape& layout, Row&& row) {
  const Shape& shape = layout.shape;
  const Strides strides = layout.effectiveStrides();
  // A rank-0 view is a single element, read from offset 0 and written to offset 0.
  if (shape.empty()) {
    row(0, 0, 1, 1);
    return;
  }
  const int64_t length = shape.back();
  const int64_t step = strides.back();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < shape.size(); ++i) rows *= shape[i];
  // Any zero extent leaves nothing to copy.
  if (rows == 0 || length == 0) return;
  const int64_t grain = std::max<int64_t>(1, elementGrain / std::max<int64_t>(1, length));
  parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      int64_t offset = 0;
      int64_t rest = r;
      // Peels the outer indices off r like digits, innermost first: with shape [2, 3, L], row 4
      // gives 4 % 3 = 1 for dimension 1, then 1 % 2 = 1 for dimension 0.
      for (size_t i = shape.size() - 1; i-- > 0;) {
        offset += (rest % shape[i]) * strides[i];
        rest /= shape[i];
      }
      // The destination is dense, so row r starts at r * length.
      row(offset, r * length, length, step);
    }
  });
}

}  // namespace

void copyFloats(const float* in, float* out, int64_t n) {
  parallelFor(n, 1 << 15, [&](int64_t begin, int64_t end) {
    std::memcpy(out + begin, in + begin, static_cast<size_t>(end - begin) * sizeof(float));
  });
}

void halfToFloat(const uint16_t* in, float* out, int64_t n) {
  parallelFor(n, elementGrain, [&](int64_t begin, int64_t end) {
    engine::halfToFloat(in + begin, out + begin, static_cast<size_t>(end - begin));
  });
}

void toBFloat16(const float* in, uint16_t* out, int64_t n) {
  const auto convert = simdKernels().toBFloat16;
  parallelFor(n, elementGrain,
              [&](int64_t begin, int64_t end) { convert(in + begin, out + begin, end - begin); });
}

void gatherDense(const float* in, const StridedShape& layout, float* out) {
  forEachRow(layout, [&](int64_t from, int64_t to, int64_t length, int64_t step) {
    if (step == 1) {
      std::memcpy(out + to, in + from, static_cast<size_t>(length) * sizeof(float));
    } else {
      for (int64_t i = 0; i < length; ++i) out[to + i] = in[from + i * step];
    }
  });
}

void gatherDenseBFloat16(const float* in, const StridedShape& layout, uint16_t* out) {
  const auto convert = simdKernels().toBFloat16;
  forEachRow(layout, [&](int64_t from, int64_t to, int64_t length, int64_t step) {
    if (step == 1) {
      convert(in + from, out + to, length);
      return;
    }
    // Strided rows are collected 256 floats at a time into a stack buffer, so the vector converter
    // still reads contiguous input.
    constexpr int64_t block = 256;
    float staged[block];
    for (int64_t i = 0; i < length; i += block) {
      const int64_t count = std::min(block, length - i);
      for (int64_t j = 0; j < count; ++j) staged[j] = in[from + (i + j) * step];
      convert(staged, out + to + i, count);
    }
  });
}

void denseFloat32Into(const ConstantData& constant, const StridedShape& layout, float* dense) {
  if (!constant.data) throw EngineError("constant operand without data");
  const int64_t count = elementCount(layout.shape);
  if (constant.type == DataType::Float32) {
    gatherDense(static_cast<const float*>(constant.data), layout, dense);
    return;
  }
  if (constant.type != DataType::Float16) {
    throw EngineError("constant operands must be float16 or float32");
  }
  // Widen the elements the view can reach, then gather as float32.
  const Strides strides = layout.effectiveStrides();
  if (strides == denseStrides(layout.shape)) {
    // Already in order (most weight files): widened straight into place, no second copy.
    halfToFloat(static_cast<const uint16_t*>(constant.data), dense, count);
    return;
  }
  // span counts the elements from the first up to the farthest one the view can reach: shape [2,
  // 3] with strides [4, 1] gives 1 + 4 + 2 = 7.
  int64_t span = 1;
  for (size_t i = 0; i < layout.shape.size(); ++i) {
    // A zero extent means no elements, so the function returns before anything is allocated.
    if (layout.shape[i] == 0) return;
    span += (layout.shape[i] - 1) * strides[i];
  }
  // The widened copy is needed only for the gather that follows.
  const PageBuffer widened(static_cast<size_t>(span) * sizeof(float));
  auto* wide = reinterpret_cast<float*>(widened.data());
  halfToFloat(static_cast<const uint16_t*>(constant.data), wide, span);
  gatherDense(wide, layout, dense);
}

std::vector<float> denseFloat32(const ConstantData& constant, const StridedShape& layout) {
  std::vector<float> dense(static_cast<size_t>(elementCount(layout.shape)));
  denseFloat32Into(constant, layout, dense.data());
  return dense;
}

}  // namespace tavik::engine::kernels
