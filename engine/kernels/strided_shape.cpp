/*
 * Derives row-major strides from a shape and checks the optional strides of a StridedShape, where
 * an empty stride list stands for dense row-major layout in every method.
 */
#include "engine/kernels/strided_shape.h"

namespace tavik::engine::kernels {

Strides denseStrides(const Shape& shape) {
  Strides strides(shape.size());
  int64_t step = 1;
  // Walks from the last axis outward, so shape [2, 3, 4] gives strides [12, 4, 1].
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= shape[i];
  }
  return strides;
}

Strides StridedShape::effectiveStrides() const {
  return strides.empty() ? denseStrides(shape) : strides;
}

bool StridedShape::isDense() const {
  if (strides.empty()) return true;
  const Strides dense = denseStrides(shape);
  for (size_t i = 0; i < shape.size(); ++i) {
    // Axes of extent 1 are skipped because their stride never moves an address, so any stride
    // there still counts as dense.
    if (shape[i] != 1 && strides[i] != dense[i]) return false;
  }
  return true;
}

void StridedShape::validate(const char* what) const {
  for (int64_t d : shape) {
    if (d < 0) throw EngineError(std::string(what) + ": negative dimension in " + shapeString(shape));
  }
  if (strides.empty()) return;
  if (strides.size() != shape.size()) {
    throw EngineError(std::string(what) + ": " + std::to_string(strides.size()) +
                      " strides for shape " + shapeString(shape));
  }
  for (int64_t s : strides) {
    if (s < 0) throw EngineError(std::string(what) + ": negative strides are not supported");
  }
}

}  // namespace tavik::engine::kernels
