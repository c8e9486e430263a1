#include "engine/compiler/strided_copy.h"

#include "engine/kernels/parallel.h"
#include "engine/compiler/shape_rules.h"

namespace tavik::engine {

LoopNest::LoopNest(const Shape& in, std::vector<std::vector<int64_t>> operandStrides) {
  const size_t operands = operandStrides.size();
  strides.assign(operands, {});
  for (size_t axis = 0; axis < in.size(); ++axis) {
    if (in[axis] == 1) continue;
    bool merge = !shape.empty();
    for (size_t o = 0; merge && o < operands; ++o) {
      merge = strides[o].back() == operandStrides[o][axis] * in[axis];
    }
    if (merge) {
      shape.back() *= in[axis];
      for (size_t o = 0; o < operands; ++o) strides[o].back() = operandStrides[o][axis];
    } else {
      shape.push_back(in[axis]);
      for (size_t o = 0; o < operands; ++o) strides[o].push_back(operandStrides[o][axis]);
    }
  }
  if (shape.empty()) {
    shape.push_back(1);
    for (auto& s : strides) s.push_back(0);
  }
}

int64_t LoopNest::rows() const { return elementCount(shape) / shape.back(); }

void LoopNest::rowOffsets(int64_t row, int64_t* offsets) const {
  for (size_t o = 0; o < strides.size(); ++o) offsets[o] = 0;
  for (size_t axis = shape.size() - 1; axis-- > 0;) {
    const int64_t index = row % shape[axis];
    row /= shape[axis];
    for (size_t o = 0; o < strides.size(); ++o) offsets[o] += index * strides[o][axis];
  }
}

void copyStrided(const uint32_t* source, const Shape& shape, const std::vector<int64_t>& strides,
                 uint32_t* destination) {
  const LoopNest nest(shape, {rowMajorStrides(shape), strides});
  const int64_t columns = nest.columns();
  const int64_t step = nest.strides[1].back();
  kernels::parallelFor(nest.rows(), std::max<int64_t>(1, 16384 / columns), [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      int64_t offsets[2];
      nest.rowOffsets(r, offsets);
      uint32_t* out = destination + offsets[0];
      const uint32_t* in = source + offsets[1];
      if (step == 1) {
        for (int64_t c = 0; c < columns; ++c) out[c] = in[c];
      } else {
        for (int64_t c = 0; c < columns; ++c) out[c] = in[c * step];
      }
    }
  });
}

}  // namespace tavik::engine
