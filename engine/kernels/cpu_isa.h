#pragma once
// What the processor offers, read once; the kernels pick their loops from it at run time.

namespace tavik::engine {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;
  bool avx512bf16 = false;
  bool amxBf16 = false;
};

}  // namespace tavik::engine

namespace tavik::engine::kernels {

// The instruction-set families our own loops are built for. AVX2 + FMA is the floor; the AVX-512
// loops need F, BW, DQ, VL and BF16 together.
enum class Isa { Avx2, Avx512 };

// Read from cpuid once.
const CpuFeatures& cpuFeatures();
// The widest family this processor runs.
Isa bestIsa();
bool isaAvailable(Isa isa);
const char* isaName(Isa isa);
// Whether bfloat16 matrix products and convolutions run natively (avx512_bf16 or AMX).
bool hasNativeBFloat16();

}  // namespace tavik::engine::kernels
