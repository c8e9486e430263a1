#pragma once
// The instruction sets every program of the build is compiled for (cmake/Tavik.cmake), and the
// one line a program prints on a processor without them instead of dying of an illegal
// instruction. Plain C types only: this code runs before anything else in the program, compiled
// without AVX, and must not share an inline function with code compiled for AVX.

#include <cstddef>

namespace tavik::cpu_baseline {

struct Features {
  bool avx2;
  bool fma;
  bool f16c;
};

// Writes into `line` (always terminated, cut to `size`) what the processor lacks and which
// processors run the program, and returns true; returns false and writes nothing when it has
// the whole baseline.
bool describeShortfall(const char* program, Features features, char* line, std::size_t size);

}  // namespace tavik::cpu_baseline
