/*
 * Implements the shape arithmetic declared alongside it: overflow-checked sizes, axis
 * normalisation, broadcasting of shapes and strides, enumeration of offsets over chosen axes, and
 * the nearest-resize source pixel. The functions hold no state and do not depend on each other's
 * calls. broadcastStrides assumes `in` has no more axes than `out`, as broadcastsTo checks.
 */
#include "engine/compiler/shape_rules.h"

#include <algorithm>
#include <cmath>

namespace tavik::engine {

std::optional<int64_t> checkedProduct(int64_t a, int64_t b) {
  int64_t product;
  // The builtin stores the wrapped product and returns true when it overflowed, which becomes
  // "none".
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product;
}

std::optional<int64_t> checkedByteSize(const Shape& shape, DataType type) {
  // A zero axis makes the tensor empty, so the answer is 0 even when the other axes alone would
  // overflow; checking first keeps that case from reporting none.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return 0;
  std::optional<int64_t> bytes = static_cast<int64_t>(elementSize(type));
  // Once a product overflows, `bytes` stays empty through the remaining axes; e.g. Float32 [2, 3]
  // gives 4 * 2 * 3 = 24.
  for (int64_t d : shape)
    if (bytes) bytes = checkedProduct(*bytes, d);
  return bytes;
}

int normaliseAxis(int axis, int rank, const std::string& op, const Shape& shape) {
  // For rank 3 this accepts -3..2, and -1 becomes 2.
  if (axis < -rank || axis >= rank) {
    throw EngineError(op + ": axis " + std::to_string(axis) + " out of range for shape " + shapeString(shape));
  }
  return axis < 0 ? axis + rank : axis;
}

Shape broadcastShapes(const Shape& a, const Shape& b, const std::string& op) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (size_t i = 0; i < rank; ++i) {
    // Missing leading axes read as 1: a = [3, 1] and b = [4] compare as [3, 1] and [1, 4], giving
    // [3, 4].
    const int64_t da = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const int64_t db = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (da != db && da != 1 && db != 1) {
      throw EngineError(op + ": shapes " + shapeString(a) + " and " + shapeString(b) + " do not broadcast");
    }
    out[i] = da == 1 ? db : da;
  }
  return out;
}

bool broadcastsTo(const Shape& from, const Shape& to) {
  if (from.size() > to.size()) return false;
  const size_t offset = to.size() - from.size();
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] != 1 && from[i] != to[i + offset]) return false;
  }
  return true;
}

std::vector<int64_t> broadcastStrides(const Shape& in, const Shape& out) {
  std::vector<int64_t> strides(out.size(), 0);
  const std::vector<int64_t> own = denseStrides(in);
  const size_t offset = out.size() - in.size();
  // A size-1 axis gets stride 0 so every output index along it reads the same element; leading
  // axes `in` lacks stay 0 too.
  for (size_t i = 0; i < in.size(); ++i) strides[i + offset] = in[i] == 1 ? 0 : own[i];
  return strides;
}

std::vector<int64_t> offsetsOverAxes(const Shape& shape, const std::vector<int64_t>& strides,
                                     const std::vector<int>& axes) {
  // Starts from the single offset 0, and each listed axis multiplies the count by its extent;
  // shape [2, 3], strides [3, 1], axes {0, 1} give 0..5 in order.
  std::vector<int64_t> offsets{0};
  for (int a : axes) {
    std::vector<int64_t> next;
    next.reserve(offsets.size() * shape[a]);
    for (int64_t base : offsets)
      for (int64_t i = 0; i < shape[a]; ++i) next.push_back(base + i * strides[a]);
    offsets = std::move(next);
  }
  return offsets;
}

int64_t nearestSourcePixel(int64_t i, int64_t in, int64_t out, bool centerResult, bool alignCorners) {
  double position;
  // With one output pixel, (out - 1) would be zero, so that case falls to the other branches.
  if (alignCorners && out > 1) {
    position = static_cast<double>(i) * (in - 1) / (out - 1);
  } else if (centerResult) {
    // Example in = 4, out = 2: i = 0 gives 0.5, rounded to 1; i = 1 gives 2.5, rounded to 3.
    position = (i + 0.5) * in / out - 0.5;
  } else {
    position = static_cast<double>(i) * in / out;
  }
  // floor(p + 0.5) rounds halves upwards; the clamp holds edge positions, such as negative ones,
  // inside [0, in - 1].
  return std::clamp<int64_t>(static_cast<int64_t>(std::floor(position + 0.5)), 0, in - 1);
}

}  // namespace tavik::engine
