#pragma once
// A view of a float32 tensor: its shape and, per axis, the distance in elements between
// neighbours (0 on a broadcast axis). Transposed or sliced operands are views, not copies.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kernels/types.h"

namespace tavik::engine::kernels {

using Strides = std::vector<int64_t>;

struct StridedShape {
  Shape shape;
  // Empty means dense row-major.
  Strides strides;

  StridedShape() = default;
  StridedShape(Shape s) : shape(std::move(s)) {}  // NOLINT: a dense shape is a view
  StridedShape(Shape s, Strides t) : shape(std::move(s)), strides(std::move(t)) {}

  int64_t rank() const { return static_cast<int64_t>(shape.size()); }
  // The strides, dense row-major ones when none were given.
  Strides effectiveStrides() const;
  bool isDense() const;
  // Checks that strides match the rank and are not negative; `what` names the operand.
  void validate(const char* what) const;
};

Strides denseStrides(const Shape& shape);

}  // namespace tavik::engine::kernels
