/*
 * Splits the denoising network into three compiled stages and runs them in sequence. Construction
 * compiles the head, then the body, then the tail; each later stage's graph is built on the result
 * shapes recorded for the stage before it, so that order is required. At run time the head's
 * inputs are matched to its feed tensors by shape, while the body's and the tail's go through
 * position tables recorded at build time, with the context always appended as the last value.
 * runGuided concatenates both contexts into one batch of two and splits the prediction back into
 * two rows.
 */
#include "pipeline/unet.h"

#include <string>

#include "graphs/unet.h"
#include "pipeline/runner_error.h"

namespace tavik::pipeline {
namespace {

using engine::DataType;
using engine::Graph;
using engine::Shape;
using engine::Tensor;
using engine::TensorData;

std::vector<Shape> shapesOf(const std::vector<Tensor>& tensors) {
  std::vector<Shape> shapes;
  for (const Tensor& t : tensors) shapes.push_back(t.shape());
  return shapes;
}

// The previous stage's result shapes as placeholders, then the context (made first).
StageGraph chainedStage(const std::vector<Shape>& shapes, const Shape& contextShape) {
  StageGraph stage;
  const Tensor context = stage.graph.placeholder(contextShape, DataType::Float16);
  stage.inputs = placeholders(shapes, stage.graph);
  // Listing the context last gives it position n after n result placeholders, which is the same
  // order withContext produces by appending the context after the previous stage's n results.
  stage.inputs.push_back(context);
  return stage;
}

InputIndices positions(const std::vector<Tensor>& inputs) {
  InputIndices indices;
  // Example: a body built on three head results has inputs [r0, r1, r2, context], so the table
  // maps those placeholders to 0, 1, 2 and 3.
  for (size_t i = 0; i < inputs.size(); ++i) indices[inputs[i]] = static_cast<int64_t>(i);
  return indices;
}

std::vector<TensorData> withContext(std::vector<TensorData> results, const TensorData& context) {
  results.push_back(context);
  return results;
}

}  // namespace

std::vector<Tensor> placeholders(const std::vector<Shape>& shapes, Graph& graph) {
  std::vector<Tensor> result;
  for (const Shape& shape : shapes) result.push_back(graph.placeholder(shape, DataType::Float16));
  return result;
}

StageGraph UNet::headGraph(const Path& model, const Shape& shape, const Shape& contextShape, bool slow) {
  StageGraph stage;
  Graph& g = stage.graph;
  const Tensor x = g.placeholder(shape, DataType::Float16);
  const Tensor context = g.placeholder(contextShape, DataType::Float16);
  const Tensor temb = g.placeholder({1, 320}, DataType::Float16);
  stage.inputs = {x, context, temb};
  stage.targets = graphs::unetHead(g, model, x, temb, context, kUNetPrefix, slow);
  return stage;
}

StageGraph UNet::bodyGraph(const Path& model, const std::vector<Shape>& shapes, const Shape& contextShape,
                           bool slow) {
  StageGraph stage = chainedStage(shapes, contextShape);
  stage.targets = graphs::unetBody(stage.graph, model, stage.inputs, kUNetPrefix, slow);
  return stage;
}

StageGraph UNet::tailGraph(const Path& model, const std::vector<Shape>& shapes, const Shape& contextShape,
                           bool slow) {
  StageGraph stage = chainedStage(shapes, contextShape);
  stage.targets = {graphs::unetTail(stage.graph, model, stage.inputs, kUNetPrefix, slow)};
  return stage;
}

UNet::UNet(engine::Device& device, const Path& model, Shape shape, bool slow, bool sync,
           const engine::CompileOptions& options)
    : device_(device), model_(model), slow_(slow), sync_(sync), options_(options) {
  // The order matters: buildBody reads shp0_, which buildHead fills, and buildTail reads shp1_,
  // which buildBody fills; swapping the calls would build a stage on an empty shape list.
  buildHead(shape);
  buildBody();
  buildTail();
}

void UNet::buildHead(const Shape& shape) {
  StageGraph stage = asStage("UNet", "head", [&] { return headGraph(model_, shape, contextShape(), slow_); });
  exe0_ = compileStage(stage, device_, options_, "UNet", "head");
  shp0_ = shapesOf(stage.targets);
}

void UNet::buildBody() {
  StageGraph stage = asStage("UNet", "body", [&] { return bodyGraph(model_, shp0_, contextShape(), slow_); });
  // The table is keyed by placeholder, so whatever order the compiled executable reports its feed
  // tensors in, stageInputs can find the matching value in the list of results plus context.
  idx1_ = positions(stage.inputs);
  exe1_ = compileStage(stage, device_, options_, "UNet", "body");
  shp1_ = shapesOf(stage.targets);
}

void UNet::buildTail() {
  StageGraph stage = asStage("UNet", "tail", [&] { return tailGraph(model_, shp1_, contextShape(), slow_); });
  idx2_ = positions(stage.inputs);
  exe2_ = compileStage(stage, device_, options_, "UNet", "tail");
}

std::vector<TensorData> UNet::headInputs(std::span<const TensorData> values, std::span<const Tensor> feeds) {
  std::vector<TensorData> ordered;
  for (const Tensor& feed : feeds) {
    int matches = 0;
    for (const TensorData& value : values) {
      // Invalid values are skipped, and every value is checked against every feed. Example with
      // slow: x [1, h, w, 4], context [1, 77, 768] and temb [1, 320] have distinct shapes, so each
      // feed finds exactly one match.
      if (value.valid() && value.shape() == feed.shape()) {
        ordered.push_back(value);
        ++matches;
      }
    }
    // Zero matches, or two values sharing one shape, stop the run, because the value to feed would
    // otherwise be ambiguous.
    if (matches != 1)
      throw RunnerError("UNet", "head",
                        std::to_string(matches) + " inputs have the shape " + engine::shapeString(feed.shape()) +
                            " of one placeholder");
  }
  return ordered;
}

std::vector<TensorData> UNet::stageInputs(std::span<const TensorData> values, std::span<const Tensor> feeds,
                                          const InputIndices& indices, const char* stage) {
  std::vector<TensorData> ordered;
  for (const Tensor& feed : feeds) {
    const auto found = indices.find(feed);
    if (found == indices.end())
      throw RunnerError("UNet", stage, "placeholder %" + std::to_string(feed.node().value) + " is not in its table");
    // Guards the indexing below when a stage returns fewer results than the shapes recorded at
    // build time.
    if (found->second < 0 || static_cast<size_t>(found->second) >= values.size())
      throw RunnerError("UNet", stage,
                        "input " + std::to_string(found->second) + " asked for, " + std::to_string(values.size()) +
                            " given");
    ordered.push_back(values[static_cast<size_t>(found->second)]);
  }
  return ordered;
}

UNet::StageResults UNet::runStages(engine::CommandQueue& queue, const TensorData& x, const TensorData& context,
                                   const TensorData& temb) const {
  StageResults r;
  const TensorData headValues[] = {x, context, temb};
  // The head's feed order comes from its executable and need not be [x, context, temb], which is
  // why the values are reordered by shape first.
  r.head = runExecutable(exe0_, queue, headInputs(headValues, exe0_.feedTensors()), "UNet", "head");
  // The body's values are the head's results followed by the context, which is the order
  // chainedStage gave its placeholders and which idx1_ indexes.
  const std::vector<TensorData> bodyValues = withContext(r.head, context);
  r.body = runExecutable(exe1_, queue, stageInputs(bodyValues, exe1_.feedTensors(), idx1_, "body"), "UNet", "body");
  const std::vector<TensorData> tailValues = withContext(r.body, context);
  // The tail graph has a single target, so its only result is the predicted noise.
  r.eta = runExecutable(exe2_, queue, stageInputs(tailValues, exe2_.feedTensors(), idx2_, "tail"), "UNet", "tail")
              .front();
  return r;
}

TensorData UNet::run(engine::CommandQueue& queue, const TensorData& x, const TensorData& context,
                     const TensorData& temb) const {
  return runStages(queue, x, context, temb).eta;
}

std::pair<TensorData, TensorData> UNet::runGuided(engine::CommandQueue& queue, const TensorData& x,
                                                  const TensorData& uncond, const TensorData& cond,
                                                  const TensorData& temb) const {
  // The low-memory form is compiled for a context batch of 1 and cannot take the concatenated
  // batch of two.
  if (slow_) throw RunnerError("UNet", "guided run", "the low-memory form takes one context at a time");
  if (!uncond.valid() || !cond.valid()) throw RunnerError("UNet", "guided run", "a context has no data");
  TensorData context;
  {
    Graph g;
    const Tensor u = g.placeholder(uncond.shape(), DataType::Float16);
    const Tensor c = g.placeholder(cond.shape(), DataType::Float16);
    const Tensor both = asStage("UNet", "guided run", [&] {
      const Tensor pair[] = {u, c};
      return g.concat(pair, 0);
    });
    // Concatenating [1, 77, 768] and [1, 77, 768] along dimension 0 gives [2, 77, 768], the
    // context shape when not slow, with the unconditional row first.
    context = runGraph(g, queue, {{u, uncond}, {c, cond}}, {&both, 1}, options_, "UNet", "guided run").front();
  }
  const TensorData eta = run(queue, x, context, temb);
  Graph g;
  // The prediction has batch 2 in the context's order, [2, h, w, 4], so row 0 is the unconditional
  // prediction and row 1 the conditional one, each [1, h, w, 4].
  const Tensor prediction = g.placeholder(eta.shape(), eta.dataType());
  const std::vector<Tensor> rows = asStage("UNet", "guided run", [&] {
    return std::vector<Tensor>{g.slice(prediction, 0, 0, 1), g.slice(prediction, 0, 1, 1)};
  });
  std::vector<TensorData> split = runGraph(g, queue, {{prediction, eta}}, rows, options_, "UNet", "guided run");
  return {std::move(split[0]), std::move(split[1])};
}

}  // namespace tavik::pipeline
