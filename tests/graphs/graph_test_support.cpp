/*
 * Implements the graphs test helpers: writing float16 or float32 weight files, recording or
 * stubbing weight loads, generating random weights for whatever a builder reads, converting
 * between float vectors and device tensor data, and compiling and running graphs on one shared
 * device. writeRandomWeights drives a LoadRecorder through a ScopedWeightLoadObserver to learn
 * each key, file, shape and type, then writes the files a later real build loads. CompiledGraph
 * matches feeds to the executable's placeholder order on every run, so callers may pass feeds in
 * any order.
 */
#include "tests/graphs/graph_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "engine/half.h"
#include "tests/support/seeded_values.h"

namespace tavik::graphs::testing {

using engine::DataType;
using engine::Shape;
using engine::Tensor;
using engine::TensorData;

void writeBytes(const Path& file, std::span<const std::byte> bytes) {
  // Truncates any existing file; the stream state is checked only after writing, so a failed open
  // and a short write both throw.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeHalfFile(const Path& file, std::span<const float> values) {
  std::vector<uint16_t> half(values.size());
  // Each value is converted to float16 one at a time, then the raw two-byte elements are written.
  for (size_t i = 0; i < values.size(); ++i) half[i] = engine::floatToHalf(values[i]);
  writeBytes(file, std::as_bytes(std::span(half)));
}

void writeFloatFile(const Path& file, std::span<const float> values) {
  writeBytes(file, std::as_bytes(values));
}

std::optional<Tensor> LoadRecorder::onLoad(engine::Graph& graph, const std::string& key, const Path& file,
                                           const Shape& shape, DataType type) {
  // Every load is kept, duplicates included; count and distinctFiles both work from this list.
  loads_.push_back({key, file, shape, type});
  if (!replace_) return std::nullopt;
  // A named placeholder stands in for the weight, so the builder carries on without reading the
  // file.
  return graph.placeholder(shape, type, key);
}

size_t LoadRecorder::distinctFiles() const {
  // Several keys may share a file and one key may be loaded more than once; only distinct paths
  // are counted.
  std::set<Path> files;
  for (const Load& load : loads_) files.insert(load.file);
  return files.size();
}

size_t LoadRecorder::count(const std::string& key) const {
  return static_cast<size_t>(std::count_if(loads_.begin(), loads_.end(),
                                           [&](const Load& l) { return l.key == key; }));
}

std::vector<float> randomValues(size_t count, uint32_t seed, float range) {
  return testsupport::uniformValues(count, seed, -range, range);
}

Weights writeRandomWeights(const std::function<void(engine::Graph&)>& build, uint32_t seed) {
  LoadRecorder recorder(/*replace=*/true);
  {
    engine::Graph graph;
    ScopedWeightLoadObserver scope(recorder);
    build(graph);
  }
  Weights written;
  for (const Load& load : recorder.loads()) {
    // A key loaded twice is written once, with the shape and type of its first load.
    if (written.count(load.key)) continue;
    const size_t count = static_cast<size_t>(engine::elementCount(load.shape));
    const bool bias = load.key.ends_with(".bias");
    // Dense means a four-axis non-bias weight with more than one entry along axis 0; its fan-in is
    // the product of the other three axes.
    const bool dense = load.shape.size() == 4 && load.shape[0] > 1 && !bias;
    const int64_t fanIn = dense ? load.shape[1] * load.shape[2] * load.shape[3] : 1;
    // Uniform values of this half-width have variance 1 / fan-in.
    const float range = dense ? std::sqrt(3.0f / static_cast<float>(fanIn)) : bias ? 0.1f : 0.2f;
    // The seed advances by the number of keys already written, so each key gets its own sequence
    // and the same builder and seed repeat the same values.
    std::vector<float> values = randomValues(count, seed + static_cast<uint32_t>(written.size()), range);
    // Every tensor that is neither dense nor a bias is centred on 1, giving values in [0.8, 1.2].
    if (!dense && !bias)
      for (float& v : values) v += 1.0f;  // norm scales
    // Rounding before both the file and the returned map makes the returned values equal to what a
    // float16 load reads.
    for (float& v : values) v = load.type == DataType::Float16 ? engine::roundToHalf(v) : v;
    if (load.type == DataType::Float16) writeHalfFile(load.file, values);
    else writeFloatFile(load.file, values);
    written.emplace(load.key, std::move(values));
  }
  return written;
}

engine::Device& testDevice() {
  static engine::Device device;
  return device;
}

TensorData halfData(const Shape& shape, std::span<const float> values) {
  std::vector<uint16_t> half(values.size());
  for (size_t i = 0; i < values.size(); ++i) half[i] = engine::floatToHalf(values[i]);
  return TensorData(testDevice(), std::as_bytes(std::span(half)), shape, DataType::Float16);
}

TensorData floatData(const Shape& shape, std::span<const float> values) {
  // Float32 and int32 values are passed as their raw bytes without conversion.
  return TensorData(testDevice(), std::as_bytes(values), shape, DataType::Float32);
}

TensorData int32Data(const Shape& shape, std::span<const int32_t> values) {
  return TensorData(testDevice(), std::as_bytes(values), shape, DataType::Int32);
}

std::vector<float> toFloats(const TensorData& data) {
  std::vector<float> out;
  // Float16 elements widen exactly; int32 and uint8 are converted to float, so int32 values beyond
  // 2^24 may round.
  switch (data.dataType()) {
    case DataType::Float16:
      for (uint16_t h : data.view<uint16_t>()) out.push_back(engine::halfToFloat(h));
      break;
    case DataType::Float32:
      for (float f : data.view<float>()) out.push_back(f);
      break;
    case DataType::Int32:
      for (int32_t i : data.view<int32_t>()) out.push_back(static_cast<float>(i));
      break;
    case DataType::UInt8:
      for (uint8_t b : data.view<uint8_t>()) out.push_back(static_cast<float>(b));
      break;
  }
  return out;
}

CompiledGraph::CompiledGraph(engine::Graph& graph, const engine::Feeds& example, std::span<const Tensor> targets,
                             engine::Executor executor) {
  engine::FeedTypes types;
  for (const auto& [tensor, data] : example) types.push_back({tensor, {data.shape(), data.dataType()}});
  // Compilation uses only the example feeds' shapes and types, so the executable is fixed to them.
  executable_ = graph.compile(testDevice(), types, targets, {executor});
}

std::vector<TensorData> CompiledGraph::run(const engine::Feeds& feeds) const {
  std::vector<TensorData> inputs;
  // Inputs are ordered by the executable's feed tensors, matched by tensor equality; extra feeds
  // are ignored and a missing one throws.
  for (const Tensor& wanted : executable_.feedTensors()) {
    auto it = std::find_if(feeds.begin(), feeds.end(), [&](const auto& f) { return f.first == wanted; });
    if (it == feeds.end()) throw std::runtime_error("CompiledGraph: no feed for a placeholder");
    inputs.push_back(it->second);
  }
  // A fresh command queue on each call.
  engine::CommandQueue queue(testDevice());
  return executable_.run(queue, inputs);
}

std::vector<TensorData> runGraph(engine::Graph& graph, const engine::Feeds& feeds, std::span<const Tensor> targets,
                                 engine::Executor executor) {
  // Compiles on every call; CompiledGraph reuses one compilation across runs.
  return CompiledGraph(graph, feeds, targets, executor).run(feeds);
}

TensorData runOne(engine::Graph& graph, const engine::Feeds& feeds, Tensor target, engine::Executor executor) {
  const Tensor targets[] = {target};
  return runGraph(graph, feeds, targets, executor).at(0);
}

float maxAbsDifference(std::span<const float> a, std::span<const float> b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  // When sizes differ, only the common prefix is compared, after the expectation above has already
  // failed.
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

float relativeRms(std::span<const float> actual, std::span<const float> expected) {
  EXPECT_EQ(actual.size(), expected.size());
  // Squares are summed in double; the tiny starting norm avoids dividing by zero. Example: actual
  // {1, 2} against expected {1, 1} gives sqrt(1 / 2), about 0.707.
  double difference = 0, norm = 1e-30;
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    difference += (actual[i] - expected[i]) * static_cast<double>(actual[i] - expected[i]);
    norm += expected[i] * static_cast<double>(expected[i]);
  }
  return static_cast<float>(std::sqrt(difference / norm));
}

float planTolerance() {
  // The looser bound applies when the device computes in bfloat16.
  return testDevice().precision() == engine::ComputePrecision::BFloat16 ? 3e-2f : 1e-3f;
}

Tensor halfInput(engine::Graph& graph, Shape shape) { return graph.placeholder(std::move(shape), DataType::Float16); }

std::vector<float> roundedToHalf(std::vector<float> values) {
  for (float& v : values) v = engine::roundToHalf(v);
  return values;
}

std::string executorName(engine::Executor executor) {
  // Any executor other than Reference is named Optimised.
  return executor == engine::Executor::Reference ? "Reference" : "Optimised";
}

}  // namespace tavik::graphs::testing
