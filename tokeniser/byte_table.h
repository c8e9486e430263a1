#pragma once
// The byte-to-character table of byte-level BPE: every byte value stands for one visible
// character, so that any UTF-8 byte string becomes a text without spaces or control characters.

#include <array>
#include <cstdint>
#include <string>

namespace tavik::tokeniser {

struct ByteTable {
  // UTF-8 form of the character that stands for each byte value.
  std::array<std::string, 256> characterOf;
  // Byte values in the order their characters take the token ids 0 to 255.
  std::array<std::uint8_t, 256> idOrder;
};

ByteTable makeByteTable();

}  // namespace tavik::tokeniser
