#include "engine/tensor_data.h"

#include <cstring>

#include "engine/compiler/shape_rules.h"
#include "engine/kernels/page_memory.h"
#include "engine/kernels/page_pool.h"

namespace tavik::engine {

namespace {
// From this size on the bytes get a mapping of their own, whole 2 MiB pages where the system has
// them: a run's results (a UNet stage's skip tensors are tens of megabytes) are new memory every
// time, and faulting that in 4 KiB at a time costs more than computing it on a virtual machine.
constexpr size_t kMappedBytes = size_t(1) << 20;

// Those mappings are kept for the next data of the same size rather than unmapped: the UNet's
// stages hand each other about 60 MiB (in whole pages) every evaluation, which would otherwise be
// faulted in and zeroed by the system each time. The cap holds that at batch 2 with room, and
// bounds what the kept memory adds to the process's peak when no run holds it (a decode after
// the steps, a small machine's low-memory form).
constexpr size_t kKeptMappingBytes = size_t(128) << 20;

kernels::PagePool& keptMappings() {
  // Never destroyed: data held in statics may go after it at exit.
  static auto* pool = new kernels::PagePool(kKeptMappingBytes);
  return *pool;
}
}  // namespace

struct TensorData::Storage {
  Shape shape;
  DataType type = DataType::Float32;
  size_t size = 0;
  std::vector<std::byte> heap;  // below kMappedBytes, or adopted
  kernels::PageBuffer pages;    // otherwise

  // Zero-filled, or left with whatever an earlier user of the memory wrote.
  enum class Fill { Zeros, Unwritten };
  Storage(Shape s, DataType t, size_t bytes, Fill fill) : shape(std::move(s)), type(t), size(bytes) {
    if (bytes >= kMappedBytes) {
      pages = keptMappings().take(bytes);
      if (fill == Fill::Zeros) std::memset(pages.data(), 0, bytes);
    } else {
      heap.resize(bytes);
    }
  }
  Storage(Shape s, DataType t, std::vector<std::byte> bytes)
      : shape(std::move(s)), type(t), size(bytes.size()), heap(std::move(bytes)) {}
  Storage(const Storage& other) : Storage(other.shape, other.type, other.size, Fill::Unwritten) {
    if (size > 0) std::memcpy(data(), other.data(), size);
  }
  ~Storage() {
    if (pages.data()) keptMappings().give(std::move(pages));
  }
  std::byte* data() const { return pages.data() ? pages.data() : const_cast<std::byte*>(heap.data()); }
};

namespace {
size_t expectedBytes(const Shape& shape, DataType type, const char* what) {
  for (int64_t d : shape) {
    if (d < 0) throw EngineError(std::string(what) + ": negative dimension in shape " + shapeString(shape));
  }
  const std::optional<int64_t> bytes = checkedByteSize(shape, type);
  if (!bytes) throw EngineError(std::string(what) + ": shape " + shapeString(shape) + " is too large");
  return static_cast<size_t>(*bytes);
}
}  // namespace

TensorData::TensorData(Device&, std::span<const std::byte> bytes, Shape shape, DataType type) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  if (bytes.size() != expected) {
    throw EngineError("tensor data: " + std::string(dataTypeName(type)) + " " + shapeString(shape) +
                      " needs " + std::to_string(expected) + " bytes, got " + std::to_string(bytes.size()));
  }
  storage_ = std::make_shared<Storage>(std::move(shape), type, expected, Storage::Fill::Unwritten);
  if (expected > 0) std::memcpy(storage_->data(), bytes.data(), expected);
}

TensorData::TensorData(Device&, Shape shape, DataType type) : TensorData(zeroed(std::move(shape), type)) {}

TensorData TensorData::made(Shape shape, DataType type, bool zeros) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  TensorData data;
  data.storage_ = std::make_shared<Storage>(std::move(shape), type, expected,
                                            zeros ? Storage::Fill::Zeros : Storage::Fill::Unwritten);
  return data;
}

TensorData TensorData::zeroed(Shape shape, DataType type) { return made(std::move(shape), type, true); }

TensorData TensorData::unwritten(Shape shape, DataType type) { return made(std::move(shape), type, false); }

TensorData TensorData::adopt(std::vector<std::byte> bytes, Shape shape, DataType type) {
  const size_t expected = expectedBytes(shape, type, "tensor data");
  if (bytes.size() != expected) {
    throw EngineError("tensor data: " + std::string(dataTypeName(type)) + " " + shapeString(shape) +
                      " needs " + std::to_string(expected) + " bytes, got " + std::to_string(bytes.size()));
  }
  TensorData data;
  data.storage_ = std::make_shared<Storage>(std::move(shape), type, std::move(bytes));
  return data;
}

namespace {
const Shape emptyShape;
}

const Shape& TensorData::shape() const { return storage_ ? storage_->shape : emptyShape; }
DataType TensorData::dataType() const { return storage_ ? storage_->type : DataType::Float32; }
size_t TensorData::byteCount() const { return storage_ ? storage_->size : 0; }
const std::byte* TensorData::bytes() const { return storage_ ? storage_->data() : nullptr; }

std::byte* TensorData::mutableBytes() {
  if (!storage_) return nullptr;
  // Copies share storage; writing through one must not change the others.
  if (storage_.use_count() > 1) storage_ = std::make_shared<Storage>(*storage_);
  return storage_->data();
}

std::vector<std::byte> TensorData::readBytes() const {
  if (!storage_) return {};
  return std::vector<std::byte>(storage_->data(), storage_->data() + storage_->size);
}

}  // namespace tavik::engine
