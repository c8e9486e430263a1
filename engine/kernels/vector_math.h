#pragma once
// Vectorised float32 functions over arrays (AVX-512 or AVX2, picked at run time), accurate to a
// few ulp, and softmax over the last axis.

#include <cstdint>

namespace tavik::engine::kernels {

enum class UnaryFunction { Exp, Sigmoid, SiLU, Tanh, Erf, GeluErf, Sin, Cos };

// out[i] = f(in[i]) for i < n, spread over the threads; `in` and `out` may be the same array.
void applyUnary(UnaryFunction f, const float* in, float* out, int64_t n);

// The single-threaded loop behind applyUnary, for fused loops that already split their work.
using UnaryLoop = void (*)(const float* in, float* out, int64_t n);
UnaryLoop unaryLoop(UnaryFunction f);

// Softmax over each of `rows` dense rows of `length` values; in place when in == out.
void softmax(const float* in, float* out, int64_t rows, int64_t length);

}  // namespace tavik::engine::kernels
