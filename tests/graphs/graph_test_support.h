#pragma once
// Shared by the graphs tests: temporary model folders, weight files written by hand or at
// random for whatever a builder reads, and running graphs on either executor.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/device.h"
#include "engine/graph.h"
#include "graphs/weight_store.h"
#include "tests/support/scratch_folder.h"

namespace tavik::graphs::testing {

// A fresh folder for one test's weight files, removed afterwards.
class TempFolder {
 public:
  const Path& path() const { return scratch_.root(); }

 private:
  testsupport::ScratchFolder scratch_{"tavik-graphs"};
};

void writeBytes(const Path& file, std::span<const std::byte> bytes);
// float16 (rounded to nearest) or float32 little-endian elements.
void writeHalfFile(const Path& file, std::span<const float> values);
void writeFloatFile(const Path& file, std::span<const float> values);

// One load a builder made.
struct Load {
  std::string key;
  Path file;
  engine::Shape shape;
  engine::DataType type;
};

// Records every load; with `replace` set it answers each with a placeholder, so nothing is
// read and no file needs to exist.
class LoadRecorder : public WeightLoadObserver {
 public:
  explicit LoadRecorder(bool replace) : replace_(replace) {}
  std::optional<engine::Tensor> onLoad(engine::Graph& graph, const std::string& key, const Path& file,
                                       const engine::Shape& shape, engine::DataType type) override;
  const std::vector<Load>& loads() const { return loads_; }
  size_t distinctFiles() const;
  size_t count(const std::string& key) const;
  bool read(const std::string& key) const { return count(key) > 0; }

 private:
  bool replace_;
  std::vector<Load> loads_;
};

// Builds `build` once to learn which weights it reads, then writes each as a file (where the
// builder's model folder puts it) of
// deterministic values (dense and convolution weights ~ 1/sqrt(fan-in), norm scales near 1,
// small biases). Returns the values written (float16-rounded), by key.
using Weights = std::map<std::string, std::vector<float>>;
Weights writeRandomWeights(const std::function<void(engine::Graph&)>& build, uint32_t seed = 1);

// Deterministic values in [-range, range].
std::vector<float> randomValues(size_t count, uint32_t seed, float range = 1.0f);

engine::Device& testDevice();
engine::TensorData halfData(const engine::Shape& shape, std::span<const float> values);
engine::TensorData floatData(const engine::Shape& shape, std::span<const float> values);
engine::TensorData int32Data(const engine::Shape& shape, std::span<const int32_t> values);
// Any element type as floats.
std::vector<float> toFloats(const engine::TensorData& data);

// A graph compiled once for the given feeds' shapes and types, run as often as needed with
// feeds in any order.
class CompiledGraph {
 public:
  CompiledGraph(engine::Graph& graph, const engine::Feeds& example, std::span<const engine::Tensor> targets,
                engine::Executor executor);
  std::vector<engine::TensorData> run(const engine::Feeds& feeds) const;
  const engine::Executable& executable() const { return executable_; }

 private:
  engine::Executable executable_;
};

// Compiles for the feeds' shapes on the given executor and runs once.
std::vector<engine::TensorData> runGraph(engine::Graph& graph, const engine::Feeds& feeds,
                                         std::span<const engine::Tensor> targets,
                                         engine::Executor executor = engine::Executor::Reference);
engine::TensorData runOne(engine::Graph& graph, const engine::Feeds& feeds, engine::Tensor target,
                          engine::Executor executor = engine::Executor::Reference);

// Largest absolute difference; the sizes must agree.
float maxAbsDifference(std::span<const float> a, std::span<const float> b);
// ||actual - expected|| / ||expected||; the sizes must agree.
float relativeRms(std::span<const float> actual, std::span<const float> expected);
// How far the optimised plan may be from the plain interpreter on a whole network: float32
// products agree closely, bfloat16 inputs to the products cost about two decimal digits.
float planTolerance();

// "Reference" / "Optimised", for parameterised test names.
std::string executorName(engine::Executor executor);
// INSTANTIATE_TEST_SUITE_P(Executors, Suite, kBothExecutors, ExecutorParamName());
inline const auto kBothExecutors = ::testing::Values(engine::Executor::Reference, engine::Executor::Optimised);
struct ExecutorParamName {
  std::string operator()(const ::testing::TestParamInfo<engine::Executor>& info) const {
    return executorName(info.param);
  }
};

// A float16 placeholder.
engine::Tensor halfInput(engine::Graph& graph, engine::Shape shape);
// Each value rounded to the nearest float16.
std::vector<float> roundedToHalf(std::vector<float> values);

}  // namespace tavik::graphs::testing

namespace tavik::engine {
// Test output names the executor rather than its bytes.
inline void PrintTo(Executor executor, std::ostream* os) { *os << graphs::testing::executorName(executor); }
}  // namespace tavik::engine
