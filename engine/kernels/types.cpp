/*
 * Describes element types by byte size, name and floating kind, and counts and prints shapes, the
 * printed form being used in error messages.
 */
#include "engine/kernels/types.h"

namespace tavik::engine {

size_t elementSize(DataType type) {
  switch (type) {
    case DataType::Float16: return 2;
    case DataType::Float32: return 4;
    case DataType::Int32: return 4;
    case DataType::UInt8: return 1;
  }
  // Reached only for a value outside the four enumerators, such as one cast from a raw byte.
  return 0;
}

const char* dataTypeName(DataType type) {
  switch (type) {
    case DataType::Float16: return "float16";
    case DataType::Float32: return "float32";
    case DataType::Int32: return "int32";
    case DataType::UInt8: return "uint8";
  }
  return "unknown";
}

bool isFloatingPoint(DataType type) { return type == DataType::Float16 || type == DataType::Float32; }

int64_t elementCount(const Shape& shape) {
  int64_t count = 1;
  // An empty shape (a scalar) gives 1, and any zero dimension gives 0.
  for (int64_t d : shape) count *= d;
  return count;
}

std::string shapeString(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

}  // namespace tavik::engine
