/*
 * Builds the denoising UNet in three stages that pass one vector of tensors along. unetHead runs
 * the time-embedding MLP, the input blocks and the middle block, pushing each input block's output
 * as a skip and ending the vector with emb and h. The caller appends the context before each later
 * stage. unetBody and unetTail pop context, h and emb, then pop one skip per output block, so
 * skips return in reverse push order.
 */
#include "graphs/unet.h"

#include <array>
#include <stdexcept>

#include "graphs/activations.h"
#include "graphs/primitives.h"
#include "graphs/unet_blocks.h"

namespace tavik::graphs {

using engine::Tensor;

namespace {

constexpr int64_t kEmbeddingWidth = 1280;

// For example key("u", ".input_blocks.", 3, ".0.op") gives "u.input_blocks.3.0.op".
std::string key(const std::string& name, const char* group, int block, const char* suffix) {
  return name + group + std::to_string(block) + suffix;
}

// Pops from the end; an empty list throws EngineError naming the stage.
Tensor takeLast(std::vector<Tensor>& list, const char* piece) {
  if (list.empty()) throw engine::EngineError(std::string(piece) + ": tensor list too short");
  Tensor t = list.back();
  list.pop_back();
  return t;
}

// Joins the running feature map (first) and a skip along the channels.
Tensor joinSkip(engine::Graph& graph, Tensor h, Tensor skip) {
  const std::array<Tensor, 2> parts{h, skip};
  return graph.concat(parts, 3);
}

}  // namespace

std::vector<Tensor> unetHead(engine::Graph& graph, const Path& model, Tensor x, Tensor temb, Tensor context,
                             const std::string& name, bool slow) {
  Tensor emb = linear(graph, model, temb, name + ".time_embed.0", kEmbeddingWidth, true);
  emb = silu(graph, emb);
  emb = linear(graph, model, emb, name + ".time_embed.2", kEmbeddingWidth, true);

  Tensor h = x;
  // Without slow the batch-1 latent is repeated to the context's batch B, so every later block
  // runs on B rows.
  if (!slow) h = graph.broadcast(x, {context.shape()[0], x.shape()[1], x.shape()[2], x.shape()[3]});
  h = conv2d(graph, model, h, name + ".input_blocks.0.0", 320, 3, 1, true);
  std::vector<Tensor> skips{h};

  // Output channels of input blocks 1-9; blocks 3, 6 and 9 halve the resolution.
  constexpr std::array<int64_t, 10> outChannels{320, 320, 320, 320, 640, 640, 640, 1280, 1280, 1280};
  for (int i = 1; i <= 9; ++i) {
    if (i % 3 != 0) {
      h = resBlock(graph, model, h, emb, key(name, ".input_blocks.", i, ".0"), h.shape()[3], outChannels[i]);
      h = spatialTransformer(graph, model, h, key(name, ".input_blocks.", i, ".1"), context, slow);
    } else {
      h = conv2d(graph, model, h, key(name, ".input_blocks.", i, ".0.op"), outChannels[i], 3, 2, true);
    }
    skips.push_back(h);
  }
  // Twelve skips are kept in all (block 0, blocks 1-9, blocks 10-11); with emb and h the head
  // returns 14 tensors.
  for (int i = 10; i <= 11; ++i) {
    h = resBlock(graph, model, h, emb, key(name, ".input_blocks.", i, ".0"), 1280, 1280);
    skips.push_back(h);
  }
  h = resBlock(graph, model, h, emb, name + ".middle_block.0", 1280, 1280);
  h = spatialTransformer(graph, model, h, name + ".middle_block.1", context, slow);
  h = resBlock(graph, model, h, emb, name + ".middle_block.2", 1280, 1280);

  skips.push_back(emb);
  skips.push_back(h);
  return skips;
}

std::vector<Tensor> unetBody(engine::Graph& graph, const Path& model, std::vector<Tensor> tensors,
                             const std::string& name, bool slow) {
  Tensor context = takeLast(tensors, "unetBody");
  Tensor h = takeLast(tensors, "unetBody");
  Tensor emb = takeLast(tensors, "unetBody");
  for (int j = 0; j <= 4; ++j) {
    // For j = 0..4 this pops skips 11 down to 7, all 1280 channels, so each resBlock takes 2560
    // and gives 1280. Skips 0-6 remain, which makes 9 tensors once emb and h are pushed.
    h = joinSkip(graph, h, takeLast(tensors, "unetBody"));
    h = resBlock(graph, model, h, emb, key(name, ".output_blocks.", j, ".0"), h.shape()[3], 1280);
    if (j >= 3) h = spatialTransformer(graph, model, h, key(name, ".output_blocks.", j, ".1"), context, slow);
    if (j == 2) {
      h = upsampleNearest(graph, h, 2);
      // Block 2 has no transformer, so its upsampling conv sits at index 1, not 2 as in the tail.
      h = conv2d(graph, model, h, key(name, ".output_blocks.", j, ".1.conv"), 1280, 3, 1, true);
    }
  }
  tensors.push_back(emb);
  tensors.push_back(h);
  return tensors;
}

Tensor unetTail(engine::Graph& graph, const Path& model, std::vector<Tensor> tensors, const std::string& name,
                bool slow) {
  Tensor context = takeLast(tensors, "unetTail");
  Tensor h = takeLast(tensors, "unetTail");
  Tensor emb = takeLast(tensors, "unetTail");
  // Output channels of output blocks 5-11; blocks 5 and 8 end in an upsampling.
  constexpr std::array<int64_t, 12> outChannels{0, 0, 0, 0, 0, 1280, 640, 640, 640, 320, 320, 320};
  for (int b = 5; b <= 11; ++b) {
    // For b = 5..11 this pops skips 6 down to 0. For example, b = 5 joins 1280 with skip 6's 640
    // (1920 in, 1280 out), and b = 8 joins 640 with skip 3's 320 (960 in).
    h = joinSkip(graph, h, takeLast(tensors, "unetTail"));
    h = resBlock(graph, model, h, emb, key(name, ".output_blocks.", b, ".0"), h.shape()[3], outChannels[b]);
    h = spatialTransformer(graph, model, h, key(name, ".output_blocks.", b, ".1"), context, slow);
    // Three doublings (body block 2, blocks 5 and 8) undo the stride-2 convs of input blocks 3, 6
    // and 9, so each skip meets a map of its own size.
    if (b == 5 || b == 8) {
      h = upsampleNearest(graph, h, 2);
      h = conv2d(graph, model, h, key(name, ".output_blocks.", b, ".2.conv"), outChannels[b], 3, 1, true);
    }
  }
  // The output head's keys are whole: they do not follow the name.
  h = silu(graph, groupNorm(graph, model, h, "model.diffusion_model.out.0"));
  // Four output channels, matching the latent x.
  return conv2d(graph, model, h, "model.diffusion_model.out.2", 4, 3, 1, true);
}

}  // namespace tavik::graphs
