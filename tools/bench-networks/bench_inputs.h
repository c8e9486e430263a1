#pragma once
// Deterministic inputs of about the size and range the pipeline feeds its networks.

#include <cstdint>

#include "engine/device.h"
#include "engine/tensor_data.h"

namespace tavik::bench {

// Standard normal float16 values.
engine::TensorData normalHalves(engine::Device& device, const engine::Shape& shape, uint32_t seed);
// Two rows of 77 ids: a short and a longer prompt, each closed with end ids.
engine::TensorData tokenRows(engine::Device& device);
// Random RGBA bytes.
engine::TensorData randomPicture(engine::Device& device, const engine::Shape& shape);

}  // namespace tavik::bench
