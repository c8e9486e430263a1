#pragma once
// Writes ustar archives in the layout the extractor reads, to any byte sink: the model packer's
// parts, and archives built by tests and benchmarks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace tavik::install {

using TarHeader = std::array<std::byte, 512>;

// A ustar header with a valid checksum. Throws std::invalid_argument for a name above 100 bytes
// or a size that 11 octal digits cannot hold.
TarHeader ustarHeader(std::string_view name, uint64_t size, char typeFlag);
// Recomputes the checksum after a header was edited by hand.
void sealHeader(TarHeader& header);

class TarWriter {
 public:
  using Sink = std::function<void(std::span<const std::byte>)>;
  explicit TarWriter(Sink sink) : sink_(std::move(sink)) {}

  void addFolder(std::string_view name);  // name should end with "/"
  void addFile(std::string_view name, std::span<const std::byte> data);
  // A file whose data follows in append() calls, `size` bytes in all.
  void beginFile(std::string_view name, uint64_t size);
  void append(std::span<const std::byte> data);
  // Any header as is (for flags and forms the helpers above do not make); no data follows.
  void addRaw(std::span<const std::byte> bytes);
  // The two zero blocks of the end-of-archive marker.
  void finish();

  uint64_t written() const { return written_; }

 private:
  void put(std::span<const std::byte> bytes);

  Sink sink_;
  uint64_t written_ = 0;
  uint64_t remaining_ = 0;
  uint64_t entrySize_ = 0;
};

}  // namespace tavik::install
