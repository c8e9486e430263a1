#pragma once
// Between the networks' float pictures, byte tensors and platform pictures.

#include <optional>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/tensor_data.h"
#include "platform/image.h"

namespace tavik::graphs {

// float16 [1, H, W, 3] in 0..1 to uint8 [1, H, W, 4]: clamped, scaled to 0..255, rounded,
// alpha 255.
engine::Tensor rgba8Image(engine::Graph&, engine::Tensor x);
// Tensor data (uint8, [1, H, W, 4]) to a picture; none when no picture can be made.
std::optional<platform::Image> cgImage(const engine::TensorData& data);
// A picture's pixels as uint8 tensor data [height, width, 4] (packed RGBA; other layouts are
// converted to packed RGBA first).
engine::TensorData tensorDataWithImage(engine::Device& device, const platform::Image& image);

}  // namespace tavik::graphs
