#pragma once
// Loops over strided views: axes merged where the layouts allow, rows spread over threads.

#include <cstdint>
#include <vector>

#include "engine/types.h"

namespace tavik::engine {

// A loop nest over one shape with the strides of several operands (output first, by habit).
// Adjacent axes are merged wherever every operand allows it; size-1 axes vanish.
struct LoopNest {
  Shape shape;                                // at least one axis
  std::vector<std::vector<int64_t>> strides;  // per operand, one per axis

  LoopNest(const Shape& shape, std::vector<std::vector<int64_t>> operandStrides);
  int64_t columns() const { return shape.back(); }
  int64_t rows() const;
  // Each operand's offset of the first element of row `row`.
  void rowOffsets(int64_t row, int64_t* offsets) const;
};

// Dense copy of a strided view of 4-byte elements.
void copyStrided(const uint32_t* source, const Shape& shape, const std::vector<int64_t>& strides,
                 uint32_t* destination);

}  // namespace tavik::engine
