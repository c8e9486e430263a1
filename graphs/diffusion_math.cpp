/*
 * Diffusion arithmetic as graph nodes: a guided DDIM update, a sinusoidal timestep embedding and
 * forward noising. All three are built on the 1000-entry alphas_cumprod table loaded from the
 * weights. Timesteps arrive as int32 tensors, which makeInt32TensorData builds from plain
 * integers. gatherCoefficient reshapes a per-step coefficient so it broadcasts over a latent.
 */
#include "graphs/diffusion_math.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

namespace {

constexpr int64_t kTimeSteps = 1000;
constexpr int64_t kFrequencies = 160;

Tensor alphasCumprod(engine::Graph& graph, const Path& model) {
  return loadWeights(graph, model, "alphas_cumprod", {kTimeSteps});
}

}  // namespace

Tensor ddimStep(engine::Graph& graph, const Path& model, Tensor x, Tensor etaUncond, Tensor etaCond,
                Tensor timestep, Tensor timestepSize, Tensor guidanceScale) {
  // The guided prediction is uncond plus tanh((cond - uncond) * scale), so the guidance term added
  // per element lies in (-1, 1).
  Tensor guidance = graph.tanh(graph.multiplication(graph.subtraction(etaCond, etaUncond), guidanceScale));
  Tensor eta = graph.addition(etaUncond, guidance);

  Tensor alphas = alphasCumprod(graph, model);
  Tensor a = graph.gatherAlongAxis(0, alphas, timestep);
  // The previous timestep is clamped at 0: with t = 20 and a step size of 50 it is 0, not -30, so
  // the gather index stays in range.
  Tensor prev = graph.maximum(graph.constant(0.0, DataType::Int32), graph.subtraction(timestep, timestepSize));
  Tensor aPrev = graph.gatherAlongAxis(0, alphas, prev);

  Tensor one = graph.constant(1.0, DataType::Float16);
  Tensor s = graph.squareRoot(graph.subtraction(one, a));
  Tensor e = graph.multiplication(s, eta);
  Tensor n = graph.subtraction(x, e);
  // x0 = (x - sqrt(1 - a) * eta) / sqrt(a), the predicted clean latent at this timestep.
  Tensor x0 = graph.division(n, graph.squareRoot(a));

  Tensor d = graph.multiplication(graph.squareRoot(graph.subtraction(one, aPrev)), eta);
  Tensor p = graph.multiplication(graph.squareRoot(aPrev), x0);
  // Returns sqrt(aPrev) * x0 + sqrt(1 - aPrev) * eta; no fresh noise is added, so the step is
  // deterministic.
  return graph.addition(p, d);
}

Tensor timestepEmbedding(engine::Graph& graph, const Path& model, Tensor timestep) {
  // float16 spaces values 0.5 apart between 512 and 1024, so the timestep and its products with
  // the coefficients are formed in float32.
  Tensor t = graph.cast(timestep, DataType::Float32, "temb");
  Tensor coefficients = loadWeights(graph, model, "temb_coefficients", {kFrequencies}, /*fp32=*/true);
  coefficients = graph.cast(coefficients, DataType::Float32, "coeffs");
  Tensor m = graph.multiplication(t, coefficients);
  const std::array<Tensor, 2> parts{graph.cos(m), graph.sin(m)};
  // With one timestep, cos and sin give 160 values each; joined on axis 0 they become [1, 320].
  Tensor embedding = graph.reshape(graph.concat(parts, 0), {1, 2 * kFrequencies});
  return graph.cast(embedding, DataType::Float16, "temb fp16");
}

Tensor addNoise(engine::Graph& graph, const Path& model, Tensor stepIndex, Tensor timeSteps, Tensor latent,
                Tensor noise) {
  Tensor a = graph.gatherAlongAxis(0, alphasCumprod(graph, model), timeSteps);
  Tensor sa = graph.squareRoot(a);
  Tensor sb = graph.squareRoot(graph.subtraction(graph.constant(1.0, DataType::Float16), a));
  // Each coefficient is reshaped to [count, 1, 1, ...] so it broadcasts over the latent's
  // remaining axes.
  Tensor noisedLatent = graph.multiplication(gatherCoefficient(graph, sa, stepIndex, latent.shape()), latent);
  Tensor scaledNoise = graph.multiplication(gatherCoefficient(graph, sb, stepIndex, latent.shape()), noise);
  return graph.addition(noisedLatent, scaledNoise);
}

Tensor gatherCoefficient(engine::Graph& graph, Tensor coefficients, Tensor index, const engine::Shape& like) {
  Tensor c = graph.gatherAlongAxis(-1, coefficients, index);
  // Ones for each axis of like, then the first set to the index count: index [2] with like [2, 64,
  // 64, 4] gives [2, 1, 1, 1]. An empty like gives [count].
  engine::Shape shape(like.empty() ? 1 : like.size(), 1);
  shape[0] = engine::elementCount(index.shape());
  return graph.reshape(c, shape);
}

engine::TensorData makeInt32TensorData(engine::Device& device, int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw std::out_of_range("makeInt32TensorData: " + std::to_string(value) + " does not fit in 32 bits");
  // Bytes are packed low first whatever the host order, as TensorData's little-endian layout
  // requires: -1 becomes 0xffffffff, four 0xff bytes.
  const auto v = static_cast<uint32_t>(static_cast<int32_t>(value));
  const std::array<std::byte, 4> bytes{std::byte(v & 0xff), std::byte((v >> 8) & 0xff),
                                       std::byte((v >> 16) & 0xff), std::byte((v >> 24) & 0xff)};
  return engine::TensorData(device, bytes, {1}, DataType::Int32);
}

}  // namespace tavik::graphs
