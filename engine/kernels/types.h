#pragma once
// Element types, shapes and the engine's error type.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavik::engine {

enum class DataType : uint8_t { Float16, Float32, Int32, UInt8 };

// Bytes of one element.
size_t elementSize(DataType type);
// "float16", "float32", "int32", "uint8".
const char* dataTypeName(DataType type);
bool isFloatingPoint(DataType type);

// Dimensions, outermost first; row-major (last axis fastest). A rank-0 shape is a scalar.
using Shape = std::vector<int64_t>;

int64_t elementCount(const Shape& shape);
// "[2, 77, 768]"
std::string shapeString(const Shape& shape);

// A shape and an element type: what a placeholder is compiled for.
struct ShapedType {
  Shape shape;
  DataType dataType = DataType::Float32;
  bool operator==(const ShapedType&) const = default;
};

// Every misuse of the engine (bad shapes, bad feeds, bad bytes) is reported as this.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tavik::engine
