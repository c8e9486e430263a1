/*
 * Converts between the networks' float pictures, uint8 RGBA tensors and platform pictures.
 * rgba8Image adds graph operations that turn a float16 picture into bytes. cgImage copies the
 * computed bytes out of tensor data into a platform image, and tensorDataWithImage turns a picture
 * into tensor data for the graph.
 */
#include "graphs/image_conversion.h"

#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

Tensor rgba8Image(engine::Graph& graph, Tensor x) {
  // Clamping first keeps every value within 0..255 before the uint8 cast; for example, 1.2 becomes
  // 1 and then 255 rather than 306.
  Tensor colour = graph.clamp(x, graph.constant(0.0, {1}, DataType::Float16),
                              graph.constant(1.0, {1}, DataType::Float16));
  colour = graph.multiplication(colour, graph.constant(255.0, {1}, DataType::Float16));
  // Rounding before the cast takes the nearest byte; for example, 0.5 x 255 = 127.5 becomes 128.
  colour = graph.round(colour);
  colour = graph.cast(colour, DataType::UInt8, "cast to uint8 rgba");
  // The alpha plane takes its height and width from the colour tensor, so concatenating on axis 3
  // gives [1, H, W, 4].
  Tensor alpha = graph.constant(255.0, {1, colour.shape()[1], colour.shape()[2], 1}, DataType::UInt8);
  const std::array<Tensor, 2> parts{colour, alpha};
  return graph.concat(parts, 3);
}

std::optional<platform::Image> cgImage(const engine::TensorData& data) {
  if (!data.valid() || data.dataType() != DataType::UInt8) return std::nullopt;
  const engine::Shape& shape = data.shape();
  if (shape.size() < 4) return std::nullopt;
  const int64_t height = shape[1], width = shape[2], components = shape[3];
  // 32 bits per pixel, R, G, B and an ignored byte: nothing else makes a picture.
  if (components != 4 || height <= 0 || width <= 0 ||
      height > std::numeric_limits<int>::max() || width > std::numeric_limits<int>::max())
    return std::nullopt;
  // Only the first H x W x 4 bytes are copied, into a buffer the image shares, so the image holds
  // its own pixels. The row stride of width x 4 means rows are packed with no padding.
  const size_t pictureBytes = static_cast<size_t>(height) * static_cast<size_t>(width) * 4;
  if (data.byteCount() < pictureBytes) return std::nullopt;
  auto bytes = std::make_shared<std::vector<uint8_t>>(pictureBytes);
  std::memcpy(bytes->data(), data.bytes(), pictureBytes);
  return platform::Image(static_cast<int>(width), static_cast<int>(height), static_cast<size_t>(width) * 4,
                         platform::PixelFormat::rgbx8(), std::move(bytes));
}

engine::TensorData tensorDataWithImage(engine::Device& device, const platform::Image& image) {
  const std::vector<uint8_t> pixels = image.packedRGBA8();
  // The tensor has no batch axis here: [height, width, 4].
  return engine::TensorData(device, std::as_bytes(std::span(pixels)), {image.height(), image.width(), 4},
                            DataType::UInt8);
}

}  // namespace tavik::graphs
