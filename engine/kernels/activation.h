#pragma once
// Activations the matrix-product and convolution kernels fuse after their bias.

namespace tavik::engine::kernels {

enum class Activation { None, SiLU, GeluErf };

}  // namespace tavik::engine::kernels
