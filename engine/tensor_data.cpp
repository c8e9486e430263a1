#include "engine/tensor_data.h"

#include <cstring>

namespace tavik::engine {

struct TensorData::Storage {
  Shape shape;
  DataType type;
  std::vector<std::byte> bytes;
};

namespace {
size_t expectedBytes(const Shape& shape, DataType type, const char* what) {
  for (int64_t d : shape) {
    if (d < 0) throw EngineError(std::string(what) + ": negative dimension in shape " + shapeString(shape));
  }
  return static_cast<size_t>(elementCount(shape)) * elementSize(type);
}
}  // namespace

TensorData::TensorData(Device&, std::span<const std::byte> bytes, Shape shape, DataType type) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  if (bytes.size() != expected) {
    throw EngineError("tensor data: " + std::string(dataTypeName(type)) + " " + shapeString(shape) +
                      " needs " + std::to_string(expected) + " bytes, got " + std::to_string(bytes.size()));
  }
  storage_ = std::make_shared<Storage>(
      Storage{std::move(shape), type, std::vector<std::byte>(bytes.begin(), bytes.end())});
}

TensorData::TensorData(Device&, Shape shape, DataType type) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  storage_ = std::make_shared<Storage>(Storage{std::move(shape), type, std::vector<std::byte>(expected)});
}

TensorData TensorData::adopt(std::vector<std::byte> bytes, Shape shape, DataType type) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  if (bytes.size() != expected) {
    throw EngineError("tensor data: " + std::string(dataTypeName(type)) + " " + shapeString(shape) +
                      " needs " + std::to_string(expected) + " bytes, got " + std::to_string(bytes.size()));
  }
  TensorData data;
  data.storage_ = std::make_shared<Storage>(Storage{std::move(shape), type, std::move(bytes)});
  return data;
}

namespace {
const Shape emptyShape;
}

const Shape& TensorData::shape() const { return storage_ ? storage_->shape : emptyShape; }
DataType TensorData::dataType() const { return storage_ ? storage_->type : DataType::Float32; }
size_t TensorData::byteCount() const { return storage_ ? storage_->bytes.size() : 0; }
const std::byte* TensorData::bytes() const { return storage_ ? storage_->bytes.data() : nullptr; }

std::byte* TensorData::mutableBytes() {
  if (!storage_) return nullptr;
  // Copies share storage; writing through one must not change the others.
  if (storage_.use_count() > 1) storage_ = std::make_shared<Storage>(*storage_);
  return storage_->bytes.data();
}

std::vector<std::byte> TensorData::readBytes() const {
  if (!storage_) return {};
  return storage_->bytes;
}

}  // namespace tavik::engine
