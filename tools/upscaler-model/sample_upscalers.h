#pragma once
// Small super-resolution models for tests: one that is exactly the nearest enlargement, and a
// seeded random one that uses every kind of layer.

#include <cstdint>

#include "tools/upscaler-model/tfjs_layers.h"

namespace tavik::upscalermodel {

// One nearest x4 layer: the result is exactly the nearest enlargement of the picture.
ConvertedUpscaler identityUpscaler();

// x4 with convolutions, ReLU, addition, concatenation, a constant factor, pixel shuffle and
// nearest upsampling; values in 0..1, weights deterministic from the seed.
ConvertedUpscaler seededUpscaler(uint64_t seed);

}  // namespace tavik::upscalermodel
