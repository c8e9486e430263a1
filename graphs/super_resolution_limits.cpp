/*
 * Checks a super-resolution description against the whole-model bounds before any graph is built.
 * superResolutionExtents walks the layers in order, deriving each layer's channel count and
 * enlargement from its inputs' extents through extentOf. When the model states an input size, it
 * also checks each layer's value count with checkLayerValues. The builder calls checkLayerValues
 * again on the real shapes.
 */
#include "graphs/super_resolution_limits.h"

#include <algorithm>

namespace tavik::graphs {
namespace {

LayerExtent extentOf(const SuperResolutionLayer& layer, const std::map<std::string, LayerExtent>& extents) {
  // The input count is checked before any input is looked up, so no layer's loop runs past
  // kMaxLayerInputs names.
  if (layer.inputs.size() > kMaxLayerInputs)
    throwLayerError(layer,
                    std::to_string(layer.inputs.size()) + " inputs, more than " + std::to_string(kMaxLayerInputs));
  if (layer.inputs.empty()) throwLayerError(layer, "no inputs");
  // Channels are summed only for a concatenation; each term is at most kMaxLayerChannels and
  // there are at most kMaxLayerInputs of them, so the sum cannot overflow.
  LayerExtent out{0, 1};
  for (const std::string& name : layer.inputs) {
    auto in = extents.find(name);
    if (in == extents.end()) throwLayerError(layer, "input " + name + " is not defined before it");
    // Layers other than a concatenation take the last input's channel count. An Add of inputs with
    // different widths is caught when the builder compares their shapes.
    out.channels = layer.op == SuperResolutionOp::Concat ? out.channels + in->second.channels : in->second.channels;
    // The result's enlargement is the largest among the inputs; for example, inputs enlarged 1 and
    // 2 times give 2.
    out.enlargement = std::max(out.enlargement, in->second.enlargement);
  }
  const bool enlarges = layer.op == SuperResolutionOp::UpsampleNearest || layer.op == SuperResolutionOp::PixelShuffle;
  if (enlarges) {
    if (layer.factor < 1 || layer.factor > kMaxEnlargement)
      throwLayerError(layer,
                      "factor " + std::to_string(layer.factor) + " is not in 1.." + std::to_string(kMaxEnlargement));
    // For example, two upsamplings by 4 give 16; a third one by 2 would give 32, which fails the
    // check below.
    out.enlargement *= layer.factor;  // both at most kMaxEnlargement
  }
  if (layer.op == SuperResolutionOp::Conv2D) out.channels = layer.filters;
  if (layer.op == SuperResolutionOp::PixelShuffle) {
    // For example, pixelShuffle with factor 2 on 64 channels divides by 4, giving 16 channels.
    const int64_t square = int64_t{layer.factor} * layer.factor;
    if (out.channels % square != 0)
      throwLayerError(layer, std::to_string(out.channels) + " channels are no multiple of " + std::to_string(square));
    out.channels /= square;
  }
  if (out.channels < 1 || out.channels > kMaxLayerChannels)
    throwLayerError(layer, std::to_string(out.channels) + " channels, not in 1.." + std::to_string(kMaxLayerChannels));
  if (out.enlargement > kMaxEnlargement)
    throwLayerError(layer, "enlarges the picture " + std::to_string(out.enlargement) + " times, more than " +
                    std::to_string(kMaxEnlargement));
  return out;
}

}  // namespace

std::map<std::string, LayerExtent> superResolutionExtents(const SuperResolutionModel& model) {
  if (model.layers.size() > kMaxSuperResolutionLayers)
    throw SuperResolutionModelError("model.json: " + std::to_string(model.layers.size()) + " layers, more than " +
                                    std::to_string(kMaxSuperResolutionLayers));
  if (model.channels < 1 || model.channels > kMaxLayerChannels)
    throw SuperResolutionModelError("model.json: " + std::to_string(model.channels) + " input channels");
  // A side past the bound stays past it when enlarged, without overflowing.
  const auto side = [](int64_t input, int64_t enlargement) {
    // Any side at or below the bound, times an enlargement of at most 16, fits in int64.
    return input > kMaxLayerValues ? input : input * enlargement;
  };
  std::map<std::string, LayerExtent> extents{{model.input, {model.channels, 1}}};
  for (const SuperResolutionLayer& layer : model.layers) {
    const LayerExtent extent = extentOf(layer, extents);
    // Value counts are checked here only when both input sides are stated; otherwise they are
    // checked at build time.
    if (model.inputWidth && model.inputHeight)
      checkLayerValues(layer, {1, side(*model.inputHeight, extent.enlargement),
                               side(*model.inputWidth, extent.enlargement), extent.channels});
    extents[layer.name] = extent;
  }
  return extents;
}

void checkLayerValues(const SuperResolutionLayer& layer, const engine::Shape& shape) {
  // Checked as it grows: a product past the bound is never formed.
  int64_t values = 1;
  for (int64_t d : shape) {
    // values > max / d is the same as values x d > max, without forming the product. For example,
    // [1, 2048, 2048, 640] reaches 4,194,304, which is above 2147483647 / 640 = 3355443, so it
    // throws.
    if (d > kMaxLayerValues || values > kMaxLayerValues / d)
      throwLayerError(layer,
                      engine::shapeString(shape) + " holds more than " + std::to_string(kMaxLayerValues) + " values");
    values *= d;
  }
}

}  // namespace tavik::graphs
