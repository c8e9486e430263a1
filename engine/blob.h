#pragma once
// Immutable bytes with a shared owner: a copied buffer or a memory-mapped file. Graph constants
// hold their bytes as a Blob, so a weight file stays mapped exactly as long as a graph or an
// executable needs it.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavik::engine {

class Blob {
 public:
  // Copies the bytes.
  static std::shared_ptr<const Blob> copy(std::span<const std::byte> bytes);
  static std::shared_ptr<const Blob> adopt(std::vector<std::byte> bytes);
  // Bytes owned elsewhere; `owner` keeps them alive (for example an mmap region). `identity`
  // names where the bytes came from (a file path) so compiled executables can share what they
  // derive from the same source; empty when there is no such name.
  Blob(const std::byte* data, size_t size, std::shared_ptr<const void> owner, std::string identity);
  // A read-only mapping of a file: `data` is page-aligned and the pages can be dropped and read
  // again from the file at any time.
  static std::shared_ptr<const Blob> mappedFile(const std::byte* data, size_t size, std::shared_ptr<const void> owner,
                                                std::string identity);

  const std::byte* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const std::byte> bytes() const { return {data_, size_}; }
  const std::string& identity() const { return identity_; }
  // Lets the system drop the resident pages of a file mapping once their bytes have been turned
  // into something else (packed weights): later reads fault them in from the file again, so
  // the bytes stay valid. Does nothing for bytes held in memory.
  void releaseResidentPages() const;

 private:
  const std::byte* data_;
  size_t size_;
  std::shared_ptr<const void> owner_;
  std::string identity_;
  bool fileMapped_ = false;
};

}  // namespace tavik::engine
