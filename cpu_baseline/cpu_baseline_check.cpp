// Runs before every other initialiser of the program (priority 101 is the earliest one a
// program may use): on a processor below the baseline, one line on stderr and exit status 1.

#include <cpuid.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cpu_baseline/cpu_baseline.h"

namespace {

// Straight from cpuid: the compilers' feature builtins do not all know F16C. AVX state must
// also be enabled by the system (OSXSAVE, and XCR0 saving the SSE and AVX registers).
tavik::cpu_baseline::Features readFeatures() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return {false, false, false};
  const bool osAvx = [&] {
    if (!(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 0x6) == 0x6;
  }();
  const bool fma = osAvx && (c & bit_FMA);
  const bool f16c = osAvx && (c & bit_F16C);
  unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
  const bool avx2 = osAvx && __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7) && (b7 & bit_AVX2);
  return {avx2, fma, f16c};
}

__attribute__((constructor(101))) void checkProcessorBaseline() {
  char line[256];
  if (!tavik::cpu_baseline::describeShortfall(program_invocation_short_name, readFeatures(), line, sizeof line)) return;
  const ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
  (void)ignored;
  _exit(1);
}

}  // namespace
