/*
 * Builds each network of the pipeline as its own graph on fresh placeholders, compiles it for a
 * device and keeps the feeds and targets in the order callers use. Each compile function starts a
 * clock, builds the graph and passes everything to finish. CompiledGraph::run then maps caller
 * data onto the executable's own input order. UNetPieces compiles the UNet as head, body and tail,
 * where each piece takes the previous piece's outputs followed by the context, and runs them in
 * that chain.
 */
#include "tools/check-goldens/network_runs.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "graphs/autoencoder.h"
#include "graphs/diffusion_math.h"
#include "graphs/image_conversion.h"
#include "graphs/primitives.h"
#include "graphs/text_encoder.h"
#include "graphs/unet.h"

namespace tavik::netruns {
namespace {

using engine::DataType;
using engine::Graph;
using engine::Shape;
using engine::Tensor;
using Clock = std::chrono::steady_clock;

// Feed types are taken from each placeholder's own shape and data type, so callers never state
// them twice. The graph is moved into the result only after compile has used it. compileSeconds
// counts from the caller's start, so it covers building the graph as well as compiling it.
CompiledGraph finish(Graph graph, std::vector<Tensor> feeds, std::vector<Tensor> targets, engine::Device& device,
                     const engine::CompileOptions& options, Clock::time_point start) {
  engine::FeedTypes types;
  for (const Tensor& feed : feeds) types.push_back({feed, engine::ShapedType{feed.shape(), feed.dataType()}});
  CompiledGraph compiled;
  compiled.executable = graph.compile(device, types, targets, options);
  compiled.graph = std::move(graph);
  compiled.feeds = std::move(feeds);
  compiled.targets = std::move(targets);
  compiled.compileSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  return compiled;
}

}  // namespace

// Throws std::invalid_argument when the number of data items differs from the number of feeds.
// Throws std::logic_error if the executable asks for a placeholder that is not among the feeds.
std::vector<engine::TensorData> CompiledGraph::run(engine::CommandQueue& queue,
                                                   std::span<const engine::TensorData> data) const {
  if (data.size() != feeds.size())
    throw std::invalid_argument("run with " + std::to_string(data.size()) + " inputs, the graph takes " +
                                std::to_string(feeds.size()));
  // The executable fixes its own input order.
  std::vector<engine::TensorData> ordered;
  // Each input the executable asks for is found by its position in feeds, and the data at that
  // position is used. With feeds [a, b] and an executable order [b, a], ordered becomes [data[1],
  // data[0]].
  for (const Tensor& wanted : executable.feedTensors()) {
    const auto found = std::find(feeds.begin(), feeds.end(), wanted);
    if (found == feeds.end()) throw std::logic_error("the executable takes a placeholder the graph was not given");
    ordered.push_back(data[size_t(found - feeds.begin())]);
  }
  return executable.run(queue, ordered);
}

CompiledGraph compileTextEncoder(engine::Device& device, const Path& model, const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor tokens = g.placeholder({2, 77}, DataType::Int32);
  Tensor context = graphs::textEncoder(g, model, tokens, kTextPrefix);
  return finish(std::move(g), {tokens}, {context}, device, options, start);
}

CompiledGraph compileTimestepEmbedding(engine::Device& device, const Path& model,
                                       const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor timestep = g.placeholder({1}, DataType::Int32);
  Tensor temb = graphs::timestepEmbedding(g, model, timestep);
  return finish(std::move(g), {timestep}, {temb}, device, options, start);
}

CompiledGraph compileSamplerStep(engine::Device& device, const Path& model, const Shape& latent,
                                 const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor x = g.placeholder(latent, DataType::Float16);
  Tensor etaUncond = g.placeholder(latent, DataType::Float16);
  Tensor etaCond = g.placeholder(latent, DataType::Float16);
  Tensor timestep = g.placeholder({1}, DataType::Int32);
  Tensor timestepSize = g.placeholder({1}, DataType::Int32);
  // Guidance is fed as float32 and cast to float16 inside the graph.
  Tensor guidance = g.placeholder({1}, DataType::Float32);
  Tensor next = graphs::ddimStep(g, model, x, etaUncond, etaCond, timestep, timestepSize,
                                 g.cast(guidance, DataType::Float16));
  // The preview is computed from the stepped latent with weights under the aux_output_conv key. It
  // is upsampled 8 times in each direction and packed as RGBA bytes, and one run returns it
  // together with the next latent.
  Tensor preview = graphs::conv2d(g, model, next, "aux_output_conv", 3, 1, 1, true);
  preview = graphs::rgba8Image(g, graphs::upsampleNearest(g, preview, 8));
  return finish(std::move(g), {x, etaUncond, etaCond, timestep, timestepSize, guidance}, {next, preview}, device,
                options, start);
}

CompiledGraph compileDecoder(engine::Device& device, const Path& model, const Shape& latent,
                             const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor x = g.placeholder(latent, DataType::Float16);
  Tensor picture = graphs::vaeDecoder(g, model, x);
  return finish(std::move(g), {x}, {picture}, device, options, start);
}

CompiledGraph compileEncoder(engine::Device& device, const Path& model, const Shape& image,
                             const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor picture = g.placeholder(image, DataType::UInt8);
  Tensor moments = graphs::vaeEncoder(g, model, picture);
  return finish(std::move(g), {picture}, {moments}, device, options, start);
}

CompiledGraph compileImageToImage(engine::Device& device, const Path& model, const Shape& image,
                                  int64_t timeStepCount, const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor picture = g.placeholder(image, DataType::UInt8);
  // The noise is one eighth of the image in each direction, using integer division. An image [512,
  // 768, 4] gives noise [1, 64, 96, 4], and a height of 515 would also give 64.
  Tensor noise = g.placeholder({1, image[0] / 8, image[1] / 8, 4}, DataType::Float16);
  Tensor stepIndex = g.placeholder({1}, DataType::Int32);
  Tensor timeSteps = g.placeholder({timeStepCount}, DataType::Int32);
  Tensor moments = graphs::vaeEncoder(g, model, picture);
  Tensor latent = graphs::sampleLatent(g, moments, noise);
  Tensor scaled = g.multiplication(latent, g.constant(0.18215, DataType::Float16));
  Tensor noised = graphs::addNoise(g, model, stepIndex, timeSteps, scaled, noise);
  // Every intermediate is a target, so a single run returns the moments, the sampled latent, the
  // scaled latent and the noised latent.
  return finish(std::move(g), {picture, noise, stepIndex, timeSteps}, {moments, latent, scaled, noised}, device,
                options, start);
}

CompiledGraph compileRgba8(engine::Device& device, const Shape& picture, const engine::CompileOptions& options) {
  const auto start = Clock::now();
  Graph g;
  Tensor x = g.placeholder(picture, DataType::Float16);
  Tensor rgba = graphs::rgba8Image(g, x);
  return finish(std::move(g), {x}, {rgba}, device, options, start);
}

UNetPieces::UNetPieces(engine::Device& device, const Path& model, const Shape& latent, int64_t contextBatch,
                       bool slow, const engine::CompileOptions& options) {
  const Shape contextShape = {contextBatch, 77, 768};
  // Each piece is built on placeholders of the shapes the previous one returns, in its order,
  // then the context.
  auto placeholdersLike = [](Graph& g, const std::vector<Tensor>& like) {
    std::vector<Tensor> result;
    for (const Tensor& t : like) result.push_back(g.placeholder(t.shape(), t.dataType()));
    return result;
  };
  {
    const auto start = Clock::now();
    Graph g;
    Tensor x = g.placeholder(latent, DataType::Float16);
    Tensor temb = g.placeholder({1, 320}, DataType::Float16);
    Tensor context = g.placeholder(contextShape, DataType::Float16);
    std::vector<Tensor> out = graphs::unetHead(g, model, x, temb, context, kUNetPrefix, slow);
    // head_ must be finished before the body is built, because the body's placeholders copy
    // head_.targets. body_ likewise comes before the tail.
    head_ = finish(std::move(g), {x, temb, context}, std::move(out), device, options, start);
  }
  {
    const auto start = Clock::now();
    Graph g;
    std::vector<Tensor> in = placeholdersLike(g, head_.targets);
    in.push_back(g.placeholder(contextShape, DataType::Float16));
    std::vector<Tensor> out = graphs::unetBody(g, model, in, kUNetPrefix, slow);
    body_ = finish(std::move(g), std::move(in), std::move(out), device, options, start);
  }
  {
    const auto start = Clock::now();
    Graph g;
    std::vector<Tensor> in = placeholdersLike(g, body_.targets);
    in.push_back(g.placeholder(contextShape, DataType::Float16));
    Tensor eta = graphs::unetTail(g, model, in, kUNetPrefix, slow);
    tail_ = finish(std::move(g), std::move(in), {eta}, device, options, start);
  }
}

// Feeds each piece's outputs, plus the context, into the next piece, in the same order the
// constructor built their placeholders. The intermediate lists are returned as well.
UNetPieces::Result UNetPieces::run(engine::CommandQueue& queue, const engine::TensorData& x,
                                   const engine::TensorData& temb, const engine::TensorData& context) const {
  Result result;
  const std::vector<engine::TensorData> headIn = {x, temb, context};
  result.head = head_.run(queue, headIn);
  std::vector<engine::TensorData> bodyIn = result.head;
  bodyIn.push_back(context);
  result.body = body_.run(queue, bodyIn);
  std::vector<engine::TensorData> tailIn = result.body;
  tailIn.push_back(context);
  // at(0) takes the tail's single output and throws std::out_of_range if the run returned nothing.
  result.eta = tail_.run(queue, tailIn).at(0);
  return result;
}

}  // namespace tavik::netruns
