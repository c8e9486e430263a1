/*
 * Assembles the autoencoder's graphs from convolutions, group norms, residual blocks and one
 * attention block, looking up each weight by a name built from the decoder or encoder prefix plus
 * the block's path. Tensors are [N, H, W, C], so axis 3 is always channels. The decoder rescales
 * the latent, runs middle blocks, then four levels with three nearest-neighbour doublings, and
 * ends in rgba8Image. The encoder mirrors this with three halvings. sampleLatent then turns the
 * encoder's moments plus caller-supplied noise into a latent.
 */
#include "graphs/autoencoder.h"

#include <array>
#include <cmath>

#include "graphs/activations.h"
#include "graphs/image_conversion.h"
#include "graphs/primitives.h"

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

namespace {

const std::string kDecoder = "first_stage_model.decoder";
const std::string kEncoder = "first_stage_model.encoder";

// Group norm then SiLU, the pre-activation before each 3x3 convolution and before each output
// convolution.
Tensor normSilu(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  return silu(graph, groupNorm(graph, model, x, name));
}

Tensor conv(engine::Graph& graph, const Path& model, Tensor x, const std::string& name, int64_t out,
            int kernel) {
  return conv2d(graph, model, x, name, out, kernel, 1, true);
}

// A one-element [1] float16 constant, unlike the shapeless constant(value, type) form used
// elsewhere here.
Tensor halfScalar(engine::Graph& graph, double value) {
  return graph.constant(value, {1}, DataType::Float16);
}

}  // namespace

Tensor vaeResnetBlock(engine::Graph& graph, const Path& model, Tensor x, const std::string& name,
                      int64_t outChannels) {
  Tensor h = normSilu(graph, model, x, name + ".norm1");
  h = conv(graph, model, h, name + ".conv1", outChannels, 3);
  h = normSilu(graph, model, h, name + ".norm2");
  h = conv(graph, model, h, name + ".conv2", outChannels, 3);
  // The shortcut is the input itself when the channel count is unchanged; otherwise a 1x1
  // projection. In the decoder, up.1 block.0 goes from 512 to 256 channels and so takes
  // nin_shortcut.
  Tensor shortcut = x.shape()[3] == outChannels
                        ? x
                        : conv(graph, model, x, name + ".nin_shortcut", outChannels, 1);
  return graph.addition(h, shortcut, "skip");
}

Tensor vaeAttention(engine::Graph& graph, const Path& model, Tensor x, const std::string& name) {
  const engine::Shape& s = x.shape();
  const int64_t c = s[3];
  Tensor n = groupNorm(graph, model, x, name + ".norm");
  // Flattens the spatial axes so each position is one token: a 64x64 map gives [N, 4096, C] and a
  // 4096x4096 weight matrix per image.
  n = graph.reshape(n, {s[0], s[1] * s[2], c});
  Tensor q = linear(graph, model, n, name + ".q", c, false);
  Tensor k = linear(graph, model, n, name + ".k", c, false);
  Tensor v = linear(graph, model, n, name + ".v", c, false);
  // Scaling k rather than the product by 1/sqrt(c): for c = 512 that is about 0.0442.
  k = graph.multiplication(k, graph.constant(1.0 / std::sqrt(static_cast<double>(c)), DataType::Float16));
  k = graph.transpose(k, 1, 2);
  // Softmax over axis 2, the key positions, so each query's weights sum to 1.
  Tensor w = graph.softMax(graph.matrixMultiplication(q, k), 2);
  Tensor o = graph.matrixMultiplication(w, v);
  o = linear(graph, model, o, name + ".proj_out", c, true);
  // Restores [N, H, W, C] before the residual add with the un-normalised input.
  return graph.addition(graph.reshape(o, s), x);
}

Tensor vaeDecoder(engine::Graph& graph, const Path& model, Tensor latent) {
  // Multiplies by the reciprocal, about 5.49, undoing the latent's scale factor.
  Tensor h = graph.multiplication(latent, graph.constant(1.0 / 0.18215, DataType::Float16), "rescale");
  h = conv(graph, model, h, "first_stage_model.post_quant_conv", 4, 1);
  h = conv(graph, model, h, kDecoder + ".conv_in", 512, 3);
  h = vaeResnetBlock(graph, model, h, kDecoder + ".mid.block_1", 512);
  h = vaeAttention(graph, model, h, kDecoder + ".mid.attn_1");
  h = vaeResnetBlock(graph, model, h, kDecoder + ".mid.block_2", 512);
  // Levels from 3 down to 0; every level but the last ends in an enlargement.
  constexpr std::array<int64_t, 4> levelChannels{128, 256, 512, 512};
  // Sizes through the loop for a 64x64 latent: level 3 doubles to 128, level 2 to 256, level 1 to
  // 512, and level 0 keeps 512 at 128 channels.
  for (int level = 3; level >= 0; --level) {
    const std::string up = kDecoder + ".up." + std::to_string(level);
    for (int block = 0; block < 3; ++block)
      h = vaeResnetBlock(graph, model, h, up + ".block." + std::to_string(block), levelChannels[level]);
    if (level > 0) {
      h = upsampleNearest(graph, h, 2);
      h = conv(graph, model, h, up + ".upsample.conv", levelChannels[level], 3);
    }
  }
  h = normSilu(graph, model, h, kDecoder + ".norm_out");
  h = conv(graph, model, h, kDecoder + ".conv_out", 3, 3);
  // Maps the output's [-1, 1] range to [0, 1] for rgba8Image: -1 becomes 0 and 1 becomes 1.
  h = graph.addition(h, graph.constant(1.0, DataType::Float16));
  h = graph.multiplication(h, graph.constant(0.5, DataType::Float16));
  return rgba8Image(graph, h);
}

Tensor encoderInput(engine::Graph& graph, Tensor image) {
  // Splits axis 2 into four single-channel parts so the last (alpha) can be dropped and the other
  // three rejoined.
  std::vector<Tensor> parts = graph.split(image, 4, 2);
  parts.pop_back();  // alpha
  Tensor h = graph.concat(parts, 2);
  h = graph.cast(h, DataType::Float16, "");
  h = graph.division(h, halfScalar(graph, 255.0));
  // Adds the batch axis, then x*2-1 maps 0..255 to -1..1 (0 gives -1, 255 gives 1).
  h = graph.expandDims(h, 0);
  h = graph.multiplication(h, halfScalar(graph, 2.0));
  return graph.subtraction(h, halfScalar(graph, 1.0));
}

Tensor vaeEncoder(engine::Graph& graph, const Path& model, Tensor image) {
  Tensor h = conv(graph, model, encoderInput(graph, image), kEncoder + ".conv_in", 128, 3);
  // Levels 0 to 3; every level but the last ends in a halving.
  constexpr std::array<int64_t, 4> levelChannels{128, 256, 512, 512};
  // Three halvings take 512x512 pixels down to 64x64, the H/8 of the moments.
  for (int level = 0; level <= 3; ++level) {
    const std::string down = kEncoder + ".down." + std::to_string(level);
    for (int block = 0; block < 2; ++block)
      h = vaeResnetBlock(graph, model, h, down + ".block." + std::to_string(block), levelChannels[level]);
    if (level < 3) {
      h = downsampleNearest(graph, h, 2);
      h = conv(graph, model, h, down + ".downsample.conv", levelChannels[level], 3);
    }
  }
  h = vaeResnetBlock(graph, model, h, kEncoder + ".mid.block_1", 512);
  h = vaeAttention(graph, model, h, kEncoder + ".mid.attn_1");
  h = vaeResnetBlock(graph, model, h, kEncoder + ".mid.block_2", 512);
  h = normSilu(graph, model, h, kEncoder + ".norm_out");
  // Eight output channels: four for the mean followed by four for the log-variance, kept at eight
  // by the 1x1 quant_conv.
  h = conv(graph, model, h, kEncoder + ".conv_out", 8, 3);
  return conv(graph, model, h, "first_stage_model.quant_conv", 8, 1);
}

Tensor sampleLatent(engine::Graph& graph, Tensor moments, Tensor noise) {
  // Two halves along the channel axis, four channels each.
  std::vector<Tensor> halves = graph.split(moments, 2, 3);
  Tensor mean = halves[0];
  // The clamp bounds the deviation between exp(-15), about 3.1e-7, and exp(10), about 22026.
  Tensor logVariance = graph.clamp(halves[1], halfScalar(graph, -30.0), halfScalar(graph, 20.0));
  Tensor deviation = graph.exponent(graph.multiplication(halfScalar(graph, 0.5), logVariance));
  return graph.addition(mean, graph.multiplication(deviation, noise));
}

}  // namespace tavik::graphs
