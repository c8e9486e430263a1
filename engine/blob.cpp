/*
 * Builds Blobs in three ways: wrapping bytes that a caller's owner keeps alive, marking such a
 * wrapping as a file mapping whose pages can be released, or copying or moving bytes into a vector
 * that the Blob itself shares ownership of.
 */
#include "engine/blob.h"

#include <sys/mman.h>

namespace tavik::engine {

Blob::Blob(const std::byte* data, size_t size, std::shared_ptr<const void> owner, std::string identity)
    : data_(data), size_(size), owner_(std::move(owner)), identity_(std::move(identity)) {}

std::shared_ptr<const Blob> Blob::mappedFile(const std::byte* data, size_t size, std::shared_ptr<const void> owner,
                                            std::string identity) {
  auto blob = std::make_shared<Blob>(data, size, std::move(owner), std::move(identity));
  blob->fileMapped_ = true;
  return blob;
}

void Blob::releaseResidentPages() const {
  // Only file mappings are released, because dropped pages of heap bytes would not be read back.
  if (!fileMapped_ || size_ == 0) return;
  // A private read-only mapping never holds changed pages, so nothing is lost.
  ::madvise(const_cast<std::byte*>(data_), size_, MADV_DONTNEED);
}

std::shared_ptr<const Blob> Blob::copy(std::span<const std::byte> bytes) {
  return adopt(std::vector<std::byte>(bytes.begin(), bytes.end()));
}

std::shared_ptr<const Blob> Blob::adopt(std::vector<std::byte> bytes) {
  // The vector sits behind a shared pointer, so `data()` stays valid for as long as the Blob holds
  // it as owner.
  auto owner = std::make_shared<const std::vector<std::byte>>(std::move(bytes));
  return std::make_shared<const Blob>(owner->data(), owner->size(), owner, std::string());
}

}  // namespace tavik::engine
