#include "engine/device.h"

#include <cpuid.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tavik::engine {

namespace {

uint64_t enabledStateComponents() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}

int coreCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int>(hardware) : 1;
}

int threadsFromEnvironment() {
  const char* text = std::getenv("TAVIK_THREADS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < 1 || value > 1024) return 0;  // unusable values mean "default"
  return static_cast<int>(value);
}

}  // namespace

CpuFeatures Device::detectFeatures() {
  CpuFeatures f;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool osxsave = ecx & bit_OSXSAVE;
  const uint64_t xcr0 = osxsave ? enabledStateComponents() : 0;
  const bool avxState = (xcr0 & 0x6) == 0x6;             // XMM and YMM
  const bool avx512State = avxState && (xcr0 & 0xe0) == 0xe0;  // opmask, ZMM upper halves
  const bool amxState = (xcr0 & 0x60000) == 0x60000;     // tile config and data
  f.fma = avxState && (ecx & bit_FMA);
  f.f16c = avxState && (ecx & bit_F16C);
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2 = avxState && (ebx & bit_AVX2);
    f.avx512f = avx512State && (ebx & bit_AVX512F);
    f.amxBf16 = amxState && (edx & (1u << 22));
    unsigned maxSubleaf = eax;
    if (maxSubleaf >= 1 && __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) {
      f.avx512bf16 = avx512State && (eax & (1u << 5));
    }
  }
  return f;
}

Device::Device() : Device(0, ComputePrecision::Float32) {
  precision_ = (features_.avx512bf16 || features_.amxBf16) ? ComputePrecision::BFloat16
                                                           : ComputePrecision::Float32;
  if (const char* text = std::getenv("TAVIK_PRECISION")) {
    if (std::strcmp(text, "f32") == 0) precision_ = ComputePrecision::Float32;
    if (std::strcmp(text, "bf16") == 0) precision_ = ComputePrecision::BFloat16;
  }
}

Device::Device(int threads, ComputePrecision precision)
    : threads_(threads), precision_(precision), features_(detectFeatures()) {
  if (threads_ <= 0) threads_ = threadsFromEnvironment();
  if (threads_ <= 0) threads_ = coreCount();
}

}  // namespace tavik::engine
