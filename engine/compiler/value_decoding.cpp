/*
 * Converts stored tensor bytes into the 4-byte working form over an element range, so a tensor can
 * be split and its pieces decoded independently. decodeConstant chooses which stored type a
 * constant's bytes are decoded as.
 */
#include "engine/compiler/value_decoding.h"

#include <cstdint>
#include <cstring>

#include "engine/half.h"

namespace tavik::engine {

void decodeValues(DataType type, const std::byte* source, void* destination, size_t begin, size_t end) {
  const size_t count = end - begin;
  switch (type) {
    case DataType::Float16:
      // Both pointers are offset by `begin`, so destination index i matches source index i.
      halfToFloat(reinterpret_cast<const uint16_t*>(source) + begin, static_cast<float*>(destination) + begin, count);
      break;
    case DataType::Float32:
    case DataType::Int32:
      std::memcpy(static_cast<std::byte*>(destination) + 4 * begin, source + 4 * begin, 4 * count);
      break;
    case DataType::UInt8: {
      auto* out = static_cast<int32_t*>(destination);
      const auto* in = reinterpret_cast<const uint8_t*>(source);
      // Each byte is zero-extended into an int32.
      for (size_t i = begin; i < end; ++i) out[i] = in[i];
      break;
    }
  }
}

void decodeConstant(const ConstantAttributes& constant, DataType type, size_t count, void* destination) {
  // An unpacked constant already holds the working form, so it is decoded as Float32 or Int32
  // whatever its declared type; an unpacked Float16 constant is copied as float32.
  const DataType stored = !constant.unpacked ? type : isFloatingPoint(type) ? DataType::Float32 : DataType::Int32;
  decodeValues(stored, constant.bytes->data(), destination, 0, count);
}

}  // namespace tavik::engine
