#pragma once
// Tensor data: packed row-major little-endian elements of a shape and type, living on a device.

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/types.h"

namespace tavik::engine {

class Device;

class TensorData {
 public:
  TensorData() = default;
  // Copies exactly elementCount(shape) * elementSize(type) bytes; any other byte count is an
  // EngineError naming both counts.
  TensorData(Device& device, std::span<const std::byte> bytes, Shape shape, DataType type);
  // Zero-filled data of the shape and type.
  TensorData(Device& device, Shape shape, DataType type);
  // Takes over a buffer of exactly the right size (no copy); used by the executors for results.
  static TensorData adopt(std::vector<std::byte> bytes, Shape shape, DataType type);
  // Zero-filled data that needs no device.
  static TensorData zeroed(Shape shape, DataType type);
  // Data whose bytes are left for the caller to write, every one of them (mutableBytes): large
  // data may get memory that earlier data of its size had, contents and all. The executors'
  // results.
  static TensorData unwritten(Shape shape, DataType type);

  bool valid() const { return storage_ != nullptr; }
  const Shape& shape() const;
  DataType dataType() const;
  size_t byteCount() const;
  const std::byte* bytes() const;
  std::byte* mutableBytes();
  // A packed copy of the elements.
  std::vector<std::byte> readBytes() const;

  template <typename T>
  std::span<const T> view() const {
    return {reinterpret_cast<const T*>(bytes()), byteCount() / sizeof(T)};
  }

 private:
  struct Storage;
  static TensorData made(Shape shape, DataType type, bool zeros);
  std::shared_ptr<Storage> storage_;
};

}  // namespace tavik::engine
