#pragma once
// Shape arithmetic shared by the builder and the executors.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/types.h"

namespace tavik::engine {

// An axis in [-rank, rank) made non-negative; anything else is an EngineError naming the op.
int normaliseAxis(int axis, int rank, const std::string& op, const Shape& shape);
// The shape two operands broadcast to (size-1 and missing leading axes stretch).
Shape broadcastShapes(const Shape& a, const Shape& b, const std::string& op);
bool broadcastsTo(const Shape& from, const Shape& to);
// Row-major element strides.
std::vector<int64_t> rowMajorStrides(const Shape& shape);
// Strides of `in` laid over `out`'s axes (aligned at the end), 0 where `in` is broadcast.
std::vector<int64_t> broadcastStrides(const Shape& in, const Shape& out);

}  // namespace tavik::engine
