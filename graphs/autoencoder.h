#pragma once
// The image autoencoder under "first_stage_model": the decoder (latent to RGBA pixels), the
// encoder (RGBA pixels to the moments of the latent distribution), sampling from the moments,
// and the residual and attention blocks both use.

#include <cstdint>
#include <string>

#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// float16 [1, h, w, 4] (scaled latent) to uint8 [1, 8h, 8w, 4], alpha 255.
engine::Tensor vaeDecoder(engine::Graph&, const Path& model, engine::Tensor latent);
// uint8 [H, W, 4] (alpha ignored) to float16 moments [1, H/8, W/8, 8]: mean, then log-variance.
engine::Tensor vaeEncoder(engine::Graph&, const Path& model, engine::Tensor image);
// Its first part: uint8 [H, W, 4] to float16 [1, H, W, 3] in [-1, 1], alpha dropped.
engine::Tensor encoderInput(engine::Graph&, engine::Tensor image);
// mean + exp(0.5 x clamp(logvar, -30, 20)) x noise.
engine::Tensor sampleLatent(engine::Graph&, engine::Tensor moments, engine::Tensor noise);
engine::Tensor vaeResnetBlock(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name,
                              int64_t outChannels);
// Single-head attention over all positions of [N, H, W, C].
engine::Tensor vaeAttention(engine::Graph&, const Path& model, engine::Tensor x, const std::string& name);

}  // namespace tavik::graphs
