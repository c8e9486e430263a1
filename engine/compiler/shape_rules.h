#pragma once
// Shape arithmetic shared by the builder and the executors.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/kernels/strided_shape.h"
#include "engine/types.h"

namespace tavik::engine {

// The product of two sizes, or none when it does not fit in int64.
std::optional<int64_t> checkedProduct(int64_t a, int64_t b);
// The bytes of a tensor of `shape` and `type`, or none when its element count or byte size does
// not fit in int64 (so that no size computed from the shape overflows int64 or size_t).
std::optional<int64_t> checkedByteSize(const Shape& shape, DataType type);

// An axis in [-rank, rank) made non-negative; anything else is an EngineError naming the op.
int normaliseAxis(int axis, int rank, const std::string& op, const Shape& shape);
// The shape two operands broadcast to (size-1 and missing leading axes stretch).
Shape broadcastShapes(const Shape& a, const Shape& b, const std::string& op);
bool broadcastsTo(const Shape& from, const Shape& to);
// Row-major element strides.
using kernels::denseStrides;
// Strides of `in` laid over `out`'s axes (aligned at the end), 0 where `in` is broadcast.
std::vector<int64_t> broadcastStrides(const Shape& in, const Shape& out);

// The offsets of every combination of indices along `axes` (the other axes at 0), for views
// with the given element strides; the last axis listed varies fastest.
std::vector<int64_t> offsetsOverAxes(const Shape& shape, const std::vector<int64_t>& strides,
                                     const std::vector<int>& axes);

// The position a gather reads along its axis for `index` of an axis of `extent` elements:
// negative indices count from the end; anything still outside is clamped, never read out of
// bounds.
inline int64_t gatherPosition(int64_t index, int64_t extent) {
  if (index < 0) index += extent;
  return index < 0 ? 0 : index >= extent ? extent - 1 : index;
}

// The input pixel that output pixel i of a nearest resize samples along an axis: with
// centerResult at (i + 0.5) * in / out - 0.5, without it at i * in / out, rounded to the nearest
// pixel with exact halves upwards; alignCorners maps the corner pixels onto each other.
int64_t nearestSourcePixel(int64_t i, int64_t in, int64_t out, bool centerResult, bool alignCorners);

}  // namespace tavik::engine
