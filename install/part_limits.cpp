/*
 * Formats a byte count in binary units, up to TiB, for messages.
 */
#include "install/part_limits.h"

#include <cstdio>

namespace tavik::install {

std::string byteSizeText(uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Whole values print without a fraction: 4ull << 30 gives 4 GiB, 1536 gives 1.5 KiB, and 1000
  // gives 1000 bytes.
  if (unit == 0 || value == static_cast<double>(static_cast<uint64_t>(value))) {
    std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value), units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  }
  return text;
}

}  // namespace tavik::install
