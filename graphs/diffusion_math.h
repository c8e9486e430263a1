#pragma once
// The sampler's arithmetic as small graphs: the guided DDIM step, the sinusoidal time-step
// embedding, forward noising for image-to-image, and int32 time-step tensor data.

#include <cstdint>

#include "engine/device.h"
#include "engine/graph.h"
#include "graphs/weight_store.h"

namespace tavik::graphs {

// The next latent from x and the unguided and guided noise predictions:
// eta = etaUncond + tanh((etaCond - etaUncond) x guidanceScale), then the deterministic DDIM
// update from time step `timestep` to max(0, timestep - timestepSize).
engine::Tensor ddimStep(engine::Graph&, const Path& model, engine::Tensor x, engine::Tensor etaUncond,
                        engine::Tensor etaCond, engine::Tensor timestep, engine::Tensor timestepSize,
                        engine::Tensor guidanceScale);
// int32 [1] to float16 [1, 320]: 160 cosines, then 160 sines, computed in float32.
engine::Tensor timestepEmbedding(engine::Graph&, const Path& model, engine::Tensor timestep);
// sqrt(a) x latent + sqrt(1 - a) x noise with a = alphas_cumprod[timeSteps[stepIndex]].
engine::Tensor addNoise(engine::Graph&, const Path& model, engine::Tensor stepIndex, engine::Tensor timeSteps,
                        engine::Tensor latent, engine::Tensor noise);
// coefficients[index], shaped [index count, 1, ...] to broadcast over a tensor of shape `like`.
engine::Tensor gatherCoefficient(engine::Graph&, engine::Tensor coefficients, engine::Tensor index,
                                 const engine::Shape& like);
// int32 [1] holding `value`; a value outside the 32-bit range is std::out_of_range.
engine::TensorData makeInt32TensorData(engine::Device& device, int64_t value);

}  // namespace tavik::graphs
