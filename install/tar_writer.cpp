/*
 * Builds ustar headers and streams a tar archive to a sink the caller supplies. ustarHeader fills
 * the fixed fields through putText and putOctal, then seals the checksum. TarWriter sends every
 * header, data span and padding through put, which adds each size to written_. remaining_ holds
 * the data still owed to the current file entry: beginFile sets it, append lowers it and pads the
 * entry when it reaches zero. addFolder, addRaw, another beginFile and finish all throw while it
 * is nonzero.
 */
#include "install/tar_writer.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tavik::install {
namespace {

// Copies the bytes without a terminator, so the rest of the field keeps the zeros the header was
// made with.
void putText(TarHeader& header, size_t offset, std::string_view text) {
  if (!text.empty()) std::memcpy(header.data() + offset, text.data(), text.size());
}

// Writes width-1 zero-padded octal digits and leaves the last byte untouched; for example, width 8
// and 0644 give "0000644".
void putOctal(TarHeader& header, size_t offset, size_t width, uint64_t value) {
  char field[32];
  std::snprintf(field, sizeof field, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
  putText(header, offset, std::string_view(field, width - 1));  // the last byte stays NUL
}

const std::array<std::byte, 512> kZeroBlock{};

}  // namespace

TarHeader ustarHeader(std::string_view name, uint64_t size, char typeFlag) {
  if (name.size() > 100) throw std::invalid_argument("tar name longer than 100 bytes: " + std::string(name));
  // 2^33 is the first size that needs 12 octal digits, one more than the 11 that putOctal writes
  // into the 12-byte size field.
  if (size >= (1ull << 33)) throw std::invalid_argument("tar entry of 8 GiB or more: " + std::string(name));
  TarHeader header{};
  putText(header, 0, name);
  putOctal(header, 100, 8, typeFlag == '5' ? 0755 : 0644);  // mode
  putOctal(header, 108, 8, 0);                              // owner
  putOctal(header, 116, 8, 0);                              // group
  putOctal(header, 124, 12, size);
  putOctal(header, 136, 12, 0);                             // modification time
  header[156] = static_cast<std::byte>(typeFlag);
  // The six bytes "ustar" plus NUL, then the version "00", fill offsets 257 to 264.
  putText(header, 257, std::string_view("ustar\0" "00", 8));
  // Sealing comes last because the checksum covers every byte written above.
  sealHeader(header);
  return header;
}

void sealHeader(TarHeader& header) {
  // The checksum field counts as eight spaces in its own sum, as ustar defines it.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::byte b : header) sum += static_cast<unsigned char>(b);
  char field[8];
  // A sum of 4660 becomes "011064"; the largest possible sum, 512*255 = 130560, is 377000 in
  // octal, so six digits always suffice.
  std::snprintf(field, sizeof field, "%06o", sum);
  putText(header, 148, std::string_view(field, 7));  // six digits, NUL, and the space stays
}

void TarWriter::put(std::span<const std::byte> bytes) {
  sink_(bytes);
  written_ += bytes.size();
}

void TarWriter::addFolder(std::string_view name) { addRaw(ustarHeader(name, 0, '5')); }

void TarWriter::addFile(std::string_view name, std::span<const std::byte> data) {
  beginFile(name, data.size());
  append(data);
}

void TarWriter::beginFile(std::string_view name, uint64_t size) {
  if (remaining_ != 0) throw std::logic_error("tar entry begun before the last one was complete");
  put(ustarHeader(name, size, '0'));
  remaining_ = entrySize_ = size;
}

void TarWriter::append(std::span<const std::byte> data) {
  if (data.size() > remaining_) throw std::logic_error("more tar entry data than its size");
  put(data);
  remaining_ -= data.size();
  // A 700-byte entry gets 324 zero bytes so the next header starts on a 512-byte boundary; a
  // zero-size file or a multiple of 512 gets none.
  if (remaining_ == 0 && entrySize_ % 512 != 0) {
    put(std::span(kZeroBlock).first(512 - entrySize_ % 512));
    entrySize_ = 0;
  }
}

void TarWriter::addRaw(std::span<const std::byte> bytes) {
  if (remaining_ != 0) throw std::logic_error("tar entry begun before the last one was complete");
  put(bytes);
}

void TarWriter::finish() {
  if (remaining_ != 0) throw std::logic_error("tar finished inside an entry");
  // Adds 1024 bytes to written_.
  put(kZeroBlock);
  put(kZeroBlock);
}

}  // namespace tavik::install
