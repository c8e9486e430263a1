#pragma once
// Activations the matrix-product and convolution kernels fuse after their bias.

namespace tavik::engine::kernels {

enum class Activation { None, SiLU, GeluErf };

// A kernel's activation with a scale s other than 1 computes f(s x) / s: for instance a GELU whose
// error-function argument is x times a factor other than 1/sqrt(2) (s = factor * sqrt(2)).

}  // namespace tavik::engine::kernels
