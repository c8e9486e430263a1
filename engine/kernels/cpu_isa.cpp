/*
 * Reads the processor's instruction-set extensions once, on first use, and answers every later
 * question from that cached record: whether each loop family can run, which is the widest, its
 * printable name, and whether bfloat16 products run natively.
 */
#include "engine/kernels/cpu_isa.h"

namespace tavik::engine::kernels {

const CpuFeatures& cpuFeatures() {
  // A function-local static is initialised once and thread-safely, so cpuid is queried on the
  // first call only.
  static const CpuFeatures features = [] {
    __builtin_cpu_init();
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.f16c = __builtin_cpu_supports("f16c");
    f.avx512f = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    f.avx512bf16 = f.avx512f && __builtin_cpu_supports("avx512bf16");
    f.amxBf16 = __builtin_cpu_supports("amx-bf16");
    return f;
  }();
  return features;
}

bool isaAvailable(Isa isa) {
  const CpuFeatures& f = cpuFeatures();
  switch (isa) {
    case Isa::Avx2:
      return f.avx2 && f.fma;
    case Isa::Avx512:
      // AVX-512 counts only when F, BW, DQ, VL and BF16 were all reported.
      return f.avx512f && f.avx512bf16;
  }
  return false;
}

Isa bestIsa() { return isaAvailable(Isa::Avx512) ? Isa::Avx512 : Isa::Avx2; }

const char* isaName(Isa isa) { return isa == Isa::Avx512 ? "avx512" : "avx2"; }

bool hasNativeBFloat16() { return cpuFeatures().avx512bf16 || cpuFeatures().amxBf16; }

}  // namespace tavik::engine::kernels
