#include "engine/blob.h"

namespace tavik::engine {

Blob::Blob(const std::byte* data, size_t size, std::shared_ptr<const void> owner, std::string identity)
    : data_(data), size_(size), owner_(std::move(owner)), identity_(std::move(identity)) {}

std::shared_ptr<const Blob> Blob::copy(std::span<const std::byte> bytes) {
  return adopt(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

std::shared_ptr<const Blob> Blob::adopt(std::vector<std::byte> bytes) {
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  return std::make_shared<const Blob>(owner->data(), owner->size(), owner, std::string());
}

}  // namespace tavik::engine
