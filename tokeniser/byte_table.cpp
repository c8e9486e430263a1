#include "tokeniser/byte_table.h"

#include <unicode/utf8.h>

namespace tavik::tokeniser {
namespace {

std::string utf8Of(UChar32 c) {
  char bytes[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);  // c is a valid code point below U+0144
  return std::string(bytes, length);
}

bool isPrintableLatin1(int byte) {
  return (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || (byte >= 174 && byte <= 255);
}

}  // namespace

ByteTable makeByteTable() {
  ByteTable table;
  int next = 0;
  // Printable bytes stand for themselves and come first...
  for (int byte = 0; byte < 256; ++byte) {
    if (isPrintableLatin1(byte)) {
      table.characterOf[byte] = utf8Of(byte);
      table.idOrder[next++] = static_cast<std::uint8_t>(byte);
    }
  }
  // ...the others (controls, space, the no-break and soft hyphens) move to U+0100 onwards.
  UChar32 shifted = 0x100;
  for (int byte = 0; byte < 256; ++byte) {
    if (!isPrintableLatin1(byte)) {
      table.characterOf[byte] = utf8Of(shifted++);
      table.idOrder[next++] = static_cast<std::uint8_t>(byte);
    }
  }
  return table;
}

}  // namespace tavik::tokeniser
