/*
 * Builds a one-line message naming which of AVX2, FMA and F16C the processor lacks, and returns
 * true; when all three are present it returns false and leaves line untouched.
 */
#include "cpu_baseline/cpu_baseline.h"

#include <stdio.h>

namespace tavik::cpu_baseline {

bool describeShortfall(const char* program, Features features, char* line, std::size_t size) {
  const struct {
    bool present;
    const char* name;
  } parts[] = {{features.avx2, "AVX2"}, {features.fma, "FMA"}, {features.f16c, "F16C"}};
  // 32 bytes hold the longest list, "AVX2, FMA, F16C" (15 characters), plus its terminator.
  char missing[32] = "";
  int length = 0;
  for (const auto& part : parts) {
    if (part.present) continue;
    // snprintf returns the characters it wrote, which advance length; the separator is added only
    // after the first name, so missing FMA and F16C gives "FMA, F16C".
    length += snprintf(missing + length, sizeof missing - static_cast<std::size_t>(length), "%s%s",
                       length == 0 ? "" : ", ", part.name);
  }
  if (length == 0) return false;
  snprintf(line, size,
           "%s: this processor lacks %s; Tavik needs an x86-64 processor with AVX2, FMA and F16C "
           "(Intel Haswell or AMD Excavator and newer)\n",
           program, missing);
  return true;
}

}  // namespace tavik::cpu_baseline
