#pragma once
// Tensor bytes to the executors' 4-byte working form: float32 for float16 and float32 tensors,
// int32 for int32 and uint8 ones. The one place that rule lives; the reference interpreter and
// the plan's inputs and constants all decode through it.

#include <cstddef>

#include "engine/compiler/ir.h"
#include "engine/types.h"

namespace tavik::engine {

// Decodes elements [begin, end) of a `type` tensor held in `source` into `destination` (4 bytes
// per element, indexed like the source).
void decodeValues(DataType type, const std::byte* source, void* destination, size_t begin, size_t end);

// The first `count` elements of a `type` constant (a splat holds one) into `destination`. A
// folded constant holds the working form already.
void decodeConstant(const ConstantAttributes& constant, DataType type, size_t count, void* destination);

}  // namespace tavik::engine
