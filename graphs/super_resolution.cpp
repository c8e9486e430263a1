/*
 * Builds a super-resolution network layer by layer from its parsed description. superResolution
 * walks the layers in file order and keeps each result in a map by layer name, applying most
 * layers through apply. A 1x1 convolution whose only input is a concatenation read once is instead
 * assembled from per-part terms (SplitConvolution), each added as soon as its part exists. After
 * each new value, all pending splits are offered it. superResolutionImage wraps the network with
 * the conversion from uint8 RGBA and back, and with the model's value ranges.
 */
#include "graphs/super_resolution.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "graphs/image_conversion.h"
#include "graphs/primitives.h"
#include "graphs/super_resolution_limits.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Graph;
using engine::Shape;
using engine::Tensor;

Tensor convolution(Graph& graph, const Path& folder, const SuperResolutionLayer& layer, Tensor x) {
  const int64_t in = x.shape()[3];
  Tensor weights = loadWeights(graph, folder, layer.name + ".weight", {layer.filters, in, layer.kernel, layer.kernel});
  engine::Convolution2DDescriptor descriptor;
  descriptor.paddingLeft = descriptor.paddingRight = layer.padding;
  descriptor.paddingTop = descriptor.paddingBottom = layer.padding;
  // The padded input must be at least the kernel's size. For example, a 2x2 input with kernel 7
  // and padding 2 pads only to 6, so it is reported as this layer's error instead of reaching the
  // engine.
  if (x.shape()[1] + 2 * layer.padding < layer.kernel || x.shape()[2] + 2 * layer.padding < layer.kernel)
    throwLayerError(layer, "the kernel is larger than its padded input " + engine::shapeString(x.shape()));
  Tensor y = graph.convolution2D(x, weights, descriptor);
  if (layer.bias) y = graph.addition(y, loadWeights(graph, folder, layer.name + ".bias", {1, 1, 1, layer.filters}));
  return y;
}

// Depth to space: out[h * f + i, w * f + j, c] = in[h, w, (i * f + j) * C + c].
Tensor pixelShuffle(Graph& graph, const SuperResolutionLayer& layer, Tensor x) {
  const Shape& s = x.shape();
  const int64_t f = layer.factor;
  if (s[3] % (f * f) != 0)
    throwLayerError(layer, engine::shapeString(s) + " has no multiple of " + std::to_string(f * f) + " channels");
  const int64_t c = s[3] / (f * f);
  // Channel index (i * f + j) * C + c splits as [f, f, C], so the axes are [N, H, W, i, j, C].
  // Swapping W and i then lets the final reshape merge (h, i) into rows and (w, j) into columns.
  // For example, with f = 2, [1, 4, 4, 12] becomes [1, 8, 8, 3].
  Tensor y = graph.reshape(x, {s[0], s[1], s[2], f, f, c});
  y = graph.transpose(y, 2, 3);  // [N, H, i, W, j, C]
  return graph.reshape(y, {s[0], s[1] * f, s[2] * f, c});
}

Tensor apply(Graph& graph, const Path& folder, const SuperResolutionLayer& layer, const std::vector<Tensor>& in) {
  switch (layer.op) {
    case SuperResolutionOp::Conv2D: return convolution(graph, folder, layer, in[0]);
    case SuperResolutionOp::Relu:
      // ReLU is the maximum with a zero constant of the input's own data type.
      return graph.maximum(in[0], graph.constant(0.0, {1}, in[0].dataType()));
    case SuperResolutionOp::Add: {
      Tensor sum = in[0];
      for (size_t i = 1; i < in.size(); ++i) {
        if (in[i].shape() != sum.shape())
          throwLayerError(layer, engine::shapeString(sum.shape()) + " and " + engine::shapeString(in[i].shape()) + " differ");
        sum = graph.addition(sum, in[i]);
      }
      return sum;
    }
    // A one-input concatenation passes its input through; otherwise the inputs are joined on the
    // channel axis.
    case SuperResolutionOp::Concat: return in.size() == 1 ? in[0] : graph.concat(in, 3);
    case SuperResolutionOp::UpsampleNearest: return upsampleNearest(graph, in[0], layer.factor);
    case SuperResolutionOp::Multiply:
      return graph.multiplication(in[0], graph.constant(layer.value, {1}, in[0].dataType()));
    case SuperResolutionOp::PixelShuffle: return pixelShuffle(graph, layer, in[0]);
  }
  // Reached only when the op matches none of the cases above.
  throwLayerError(layer, "unknown op");
}

// A 1x1 convolution of a concatenation that nothing else reads is the sum of 1x1 convolutions of
// its parts, each with its slice of the weights. Each part's term is added as soon as the part
// (and the parts before it) exist, so the parts need not all stay alive for one wide tensor:
// that tensor is what made the widest models' working memory (ten 64-channel maps and their
// 640-channel concatenation at the input's full size).
struct SplitConvolution {
  // Both pointers point into the model's layer list, so a split is only valid while that model is
  // alive and unchanged.
  const SuperResolutionLayer* concat = nullptr;
  const SuperResolutionLayer* convolution = nullptr;
  std::vector<int64_t> offsets;  // each part's first input channel
  // The sum of all parts' channels, which is the input width of the full weight tensor.
  int64_t inputChannels = 0;
  size_t added = 0;              // parts whose term is in `sum`
  // The weights are loaded once, for the first term, and then sliced per part. sum stays empty
  // until the first term is added.
  std::optional<Tensor> weights, sum;
};

std::vector<SplitConvolution> splitConvolutions(const SuperResolutionModel& model) {
  // A concatenation read by anything besides the convolution must still be built whole, so only a
  // reader count of exactly 1 qualifies.
  std::map<std::string, int> readers;
  for (const SuperResolutionLayer& layer : model.layers)
    for (const std::string& name : layer.inputs) ++readers[name];
  std::map<std::string, const SuperResolutionLayer*> byName;
  for (const SuperResolutionLayer& layer : model.layers) byName[layer.name] = &layer;
  // The extents give each part's channel count before any tensor exists, so all offsets are known
  // up front. The call also throws for a description past the bounds.
  const std::map<std::string, LayerExtent> extents = superResolutionExtents(model);
  std::vector<SplitConvolution> splits;
  for (const SuperResolutionLayer& layer : model.layers) {
    // addReadyTerms convolves each part with a default descriptor and a [filters, part, 1, 1]
    // weight slice, which matches the layer only for an unpadded 1x1 convolution.
    if (layer.op != SuperResolutionOp::Conv2D || layer.kernel != 1 || layer.padding != 0 || layer.inputs.size() != 1)
      continue;
    auto concat = byName.find(layer.inputs[0]);
    // The concatenation must have at least two parts and must not be the model's output, because
    // this path never stores the concatenation's own value.
    if (concat == byName.end() || concat->second->op != SuperResolutionOp::Concat ||
        concat->second->inputs.size() < 2 || readers[concat->first] != 1 || concat->first == model.output)
      continue;
    SplitConvolution split;
    split.concat = concat->second;
    split.convolution = &layer;
    // For example, parts of 64, 64 and 32 channels give offsets 0, 64 and 128, and 160 input
    // channels.
    for (const std::string& part : concat->second->inputs) {
      split.offsets.push_back(split.inputChannels);
      split.inputChannels += extents.at(part).channels;
    }
    splits.push_back(std::move(split));
  }
  return splits;
}

// Adds the terms of the parts that exist now, in the concatenation's order.
void addReadyTerms(Graph& graph, const Path& folder, SplitConvolution& split, const std::map<std::string, Tensor>& values) {
  const SuperResolutionLayer& conv = *split.convolution;
  // Parts are taken strictly in the concatenation's order, and adding stops at the first missing
  // part. A later part that already exists waits until the parts before it are ready.
  while (split.added < split.concat->inputs.size()) {
    auto part = values.find(split.concat->inputs[split.added]);
    if (part == values.end()) return;
    const Tensor x = part->second;
    if (!split.weights)
      split.weights = loadWeights(graph, folder, conv.name + ".weight", {conv.filters, split.inputChannels, 1, 1});
    const int64_t offset = split.offsets[split.added];
    // A part's expected width is the next part's offset minus its own, or the total minus its own
    // for the last part.
    if (x.rank() != 4 || (split.added + 1 < split.offsets.size() ? split.offsets[split.added + 1] : split.inputChannels) -
                                 offset != x.shape()[3])
      throwLayerError(*split.concat, "the part " + split.concat->inputs[split.added] + " " +
                                         engine::shapeString(x.shape()) +
                                         " does not have the channels the description gives it");
    // The slice takes the part's input channels [offset, offset + width) along the weights' axis
    // 1.
    const Tensor w = graph.slice(*split.weights, 1, offset, x.shape()[3]);
    const Tensor term = graph.convolution2D(x, w, engine::Convolution2DDescriptor{});
    // Parts whose spatial sizes differ give terms of different shapes. This is reported against
    // the concatenation, as joining them would have failed.
    if (split.sum && split.sum->shape() != term.shape())
      throwLayerError(*split.concat, engine::shapeString(split.sum->shape()) + " and " +
                                         engine::shapeString(x.shape()) + " cannot be concatenated");
    split.sum = split.sum ? graph.addition(*split.sum, term) : term;
    ++split.added;
  }
}

}  // namespace

Tensor superResolution(Graph& graph, const Path& folder, const SuperResolutionModel& model, Tensor x) {
  const Shape& s = x.shape();
  if (x.rank() != 4 || s[0] != 1 || s[3] != model.channels)
    throw SuperResolutionModelError("super-resolution input " + engine::shapeString(s) + " is not [1, H, W, " +
                                    std::to_string(model.channels) + "]");
  // Maps each layer name to its tensor, starting with the model input.
  std::map<std::string, Tensor> values{{model.input, x}};
  std::vector<SplitConvolution> splits = splitConvolutions(model);
  const auto addTerms = [&] {
    for (SplitConvolution& split : splits) addReadyTerms(graph, folder, split, values);
  };
  // This first call lets any split whose first part is the model input start before the loop.
  addTerms();
  for (const SuperResolutionLayer& layer : model.layers) {
    auto split = std::find_if(splits.begin(), splits.end(), [&](const SplitConvolution& s) {
      return s.concat == &layer || s.convolution == &layer;
    });
    if (split != splits.end()) {
      // The concatenation itself is never built and gets no entry in values; only its inputs'
      // existence is checked. This is sound because the convolution is its only reader and it is
      // not the output.
      if (split->concat == &layer) {  // its convolution takes the parts
        for (const std::string& name : layer.inputs)
          if (!values.contains(name)) throwLayerError(layer, "input " + name + " is not defined before it");
        continue;
      }
      try {
        // Adds any remaining terms; a part still missing means the description defines it after
        // the convolution.
        addReadyTerms(graph, folder, *split, values);
        if (split->added != split->concat->inputs.size())
          throwLayerError(*split->concat, "input " + split->concat->inputs[split->added] + " is not defined before it");
        // sum is set here, because the concatenation has at least two parts and all of them have
        // been added.
        Tensor y = *split->sum;
        if (layer.bias) y = graph.addition(y, loadWeights(graph, folder, layer.name + ".bias", {1, 1, 1, layer.filters}));
        checkLayerValues(layer, y.shape());
        values[layer.name] = y;
      } catch (const engine::EngineError& e) {
        throwLayerError(layer, e.what());
      }
      // The new value may itself be a part of another split.
      addTerms();
      continue;
    }
    std::vector<Tensor> inputs;
    for (const std::string& name : layer.inputs) {
      auto found = values.find(name);
      if (found == values.end()) throwLayerError(layer, "input " + name + " is not defined before it");
      inputs.push_back(found->second);
    }
    try {
      const Tensor y = apply(graph, folder, layer, inputs);
      checkLayerValues(layer, y.shape());
      values[layer.name] = y;
      // Offering each new value at once lets a split add that part's term right away, instead of
      // waiting for all parts of one wide tensor.
      addTerms();
    } catch (const engine::EngineError& e) {
      throwLayerError(layer, e.what());
    }
  }
  auto found = values.find(model.output);
  if (found == values.end()) throw SuperResolutionModelError("model.json: no output layer " + model.output);
  const Tensor y = found->second;
  // For example, a [1, 64, 64, 3] input with scale 4 must give [1, 256, 256, 3].
  const Shape expected{1, s[1] * model.scale, s[2] * model.scale, model.channels};
  if (y.shape() != expected)
    throw SuperResolutionModelError("model.json: the output " + engine::shapeString(y.shape()) + " of an input " +
                                    engine::shapeString(s) + " is not " + engine::shapeString(expected));
  return y;
}

Tensor superResolutionImage(Graph& graph, const Path& folder, const SuperResolutionModel& model, Tensor rgba) {
  if (model.channels != 3) throw SuperResolutionModelError("model.json: a picture needs a model of 3 channels");
  if (rgba.rank() != 4 || rgba.shape()[3] != 4 || rgba.dataType() != DataType::UInt8)
    throw SuperResolutionModelError("super-resolution picture " + engine::shapeString(rgba.shape()) +
                                    " is not uint8 [1, H, W, 4]");
  const auto scalar = [&](double v) { return graph.constant(v, {1}, DataType::Float16); };
  // Casts the bytes to float16 and keeps channels 0..2, dropping alpha.
  Tensor x = graph.slice(graph.cast(rgba, DataType::Float16), 3, 0, 3);
  const ValueRange in = model.inputRange, out = model.outputRange;
  // Maps the bytes 0..255 linearly onto the input range, as x x (high - low) / 255 + low. For
  // example, with a range of 0..1, a byte of 255 becomes 1. The step is skipped when the range is
  // already 0..255.
  if (in.low != 0.0 || in.high != 255.0)
    x = graph.addition(graph.multiplication(x, scalar((in.high - in.low) / 255.0)), scalar(in.low));
  Tensor y = superResolution(graph, folder, model, x);
  // Maps the output range onto the 0..1 that rgba8Image expects, as (y - low) / (high - low). For
  // example, with a range of -1..1, 0 becomes 0.5.
  if (out.low != 0.0 || out.high != 1.0)
    y = graph.multiplication(graph.subtraction(y, scalar(out.low)), scalar(1.0 / (out.high - out.low)));
  return rgba8Image(graph, y);
}

}  // namespace tavik::graphs
