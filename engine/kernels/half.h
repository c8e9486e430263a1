#pragma once
// IEEE 754 binary16 conversions (round to nearest even).

#include <cstddef>
#include <cstdint>

namespace tavik::engine {

uint16_t floatToHalf(float value);
float halfToFloat(uint16_t bits);
// The float16 value nearest to `value`, as a float.
float roundToHalf(float value);

// Bulk conversions, vectorised with F16C.
void halfToFloat(const uint16_t* source, float* destination, size_t count);
void floatToHalf(const float* source, uint16_t* destination, size_t count);

}  // namespace tavik::engine
