// What the compiler fuses in the real networks, built as their runners build them: every weight
// load is answered with a constant of its shape over shared zero pages (no model folder, nothing
// allocated), and each compile stops before lowering, so no kernel is prepared. The counts below
// are the networks' whole fused structure; a rule that stops matching a network's pattern shows
// up here with the network and the pattern named.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/compiler/program.h"
#include "graphs/super_resolution.h"
#include "graphs/weight_store.h"
#include "pipeline/decoder.h"
#include "pipeline/encoder.h"
#include "pipeline/text_guidance.h"
#include "pipeline/unet.h"
#include "pipeline/upscaler.h"

namespace tavik::pipeline {
namespace {

namespace kernels = engine::kernels;

using engine::DataType;
using engine::Node;
using engine::OpKind;
using engine::Shape;
using engine::Tensor;

// Dense constants of any weight's shape over one read-only anonymous mapping: the pages are the
// kernel's shared zero page until written, and nothing writes them.
class ZeroWeights : public graphs::WeightLoadObserver {
 public:
  ZeroWeights() {
    void* at = ::mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("no address space for the zero weights");
    pages_ = std::shared_ptr<void>(at, [](void* p) { ::munmap(p, kBytes); });
  }
  std::optional<Tensor> onLoad(engine::Graph& graph, const std::string& key, const graphs::Path&, const Shape& shape,
                               DataType type) override {
    const size_t bytes = static_cast<size_t>(engine::elementCount(shape)) * engine::elementSize(type);
    if (bytes > kBytes) throw std::runtime_error(key + " is larger than the zero weights");
    auto blob = std::make_shared<const engine::Blob>(static_cast<const std::byte*>(pages_.get()), bytes, pages_, "");
    return graph.constant(std::move(blob), shape, type);
  }

 private:
  static constexpr size_t kBytes = size_t{1} << 27;  // above the largest weight, the token table's 76 MB
  std::shared_ptr<void> pages_;
};

std::string withEpilogue(const char* product, const engine::EpilogueAttributes& e) {
  return product + kernels::describeEpilogue(engine::epilogueParts(e));
}

// The pattern a node of the rewritten IR stands for; empty for inputs, constants and views.
std::string patternOf(const Node& n) {
  switch (n.kind) {
    case OpKind::Attention:
      return n.as<engine::AttentionAttributes>().mask ? "attention +mask" : "attention";
    case OpKind::FusedMatrixMultiplication:
      return withEpilogue("matmul", n.as<engine::EpilogueAttributes>());
    case OpKind::FusedConvolution2D:
      return withEpilogue("conv", n.as<engine::FusedConvolutionAttributes>().epilogue);
    case OpKind::FusedNormalization: {
      const auto& a = n.as<engine::FusedNormalizationAttributes>();
      return std::string(a.grouped ? "group norm" : "layer norm") + (a.silu ? " +silu" : "");
    }
    case OpKind::ElementwiseLoop:
      return "element-wise loop";
    case OpKind::MatrixMultiplication:
      return "matmul";  // a product with nothing after it to take in
    case OpKind::Convolution2D:
      return "conv";
    case OpKind::Placeholder:
    case OpKind::Constant:
      return {};
    default:
      return engine::isViewOperation(n.kind) ? std::string() : std::string("unfused ") + engine::opName(n.kind);
  }
}

using Census = std::map<std::string, int>;

Census censusOf(StageGraph& stage) {
  engine::Device device(1, engine::ComputePrecision::Float32);
  engine::PassSwitches switches;
  switches.stopBefore = "lower";
  Census census;  // of the IR as the last pass before lowering left it
  switches.afterPass = [&](const std::string&, const engine::Program& program) {
    census.clear();
    for (const Node& n : program.ir.nodes)
      if (const std::string pattern = patternOf(n); !pattern.empty()) ++census[pattern];
  };
  engine::compileProgram(stage.graph.ir(), device, ownFeedTypes(stage.inputs), stage.targets,
                         {engine::Executor::Optimised}, switches);
  return census;
}

const std::filesystem::path kModel = "/census-model";
const Shape kLatent{1, 64, 64, 4};

// The UNet's three pieces chained as its runner chains them: each on placeholders of the
// previous one's result shapes. `piece` 0 is the head, 1 the body, 2 the tail.
StageGraph unetPiece(int piece, bool slow) {
  const Shape context{slow ? 1 : 2, 77, 768};
  StageGraph head = UNet::headGraph(kModel, kLatent, context, slow);
  if (piece == 0) return head;
  std::vector<Shape> shapes;
  for (const Tensor& t : head.targets) shapes.push_back(t.shape());
  StageGraph body = UNet::bodyGraph(kModel, shapes, context, slow);
  if (piece == 1) return body;
  shapes.clear();
  for (const Tensor& t : body.targets) shapes.push_back(t.shape());
  return UNet::tailGraph(kModel, shapes, context, slow);
}

// The shipped upscaler's description, converted at build time; none when the build had no
// model package.
std::optional<StageGraph> upscalerGraph() {
  const std::filesystem::path folder = std::filesystem::path(TAVIK_BINARY_DIR) / "resources" / kUpscalerResource;
  if (!std::filesystem::exists(folder / graphs::kSuperResolutionDescription)) return std::nullopt;
  const graphs::SuperResolutionModel model = graphs::readSuperResolutionModel(folder);
  StageGraph stage;
  const Tensor pixels = stage.graph.placeholder({1, model.inputHeight.value_or(512), model.inputWidth.value_or(512), 4},
                                                DataType::UInt8);
  stage.inputs = {pixels};
  stage.targets = {graphs::superResolutionImage(stage.graph, folder, model, pixels)};
  return stage;
}

struct Network {
  const char* name;
  std::function<std::optional<StageGraph>()> build;
  Census expected;
};

void PrintTo(const Network& n, std::ostream* os) { *os << n.name; }

// The UNet's pieces fuse alike in both modes: the low-memory one's per-head attention is one
// kernel again.
const Census kUnetHead{
    {"attention", 14}, {"conv", 42}, {"conv +bias", 25}, {"conv +bias *tensor", 7}, {"conv +bias +channels", 10},
    {"conv +bias +gelu(0.999893 x)", 7}, {"conv +bias +residual", 38}, {"element-wise loop", 11}, {"group norm", 7},
    {"group norm +silu", 20}, {"layer norm", 21}};
const Census kUnetBody{
    {"attention", 4}, {"conv", 12}, {"conv +bias", 13}, {"conv +bias *tensor", 2}, {"conv +bias +channels", 5},
    {"conv +bias +gelu(0.999893 x)", 2}, {"conv +bias +residual", 13}, {"element-wise loop", 5}, {"group norm", 2},
    {"group norm +silu", 10}, {"layer norm", 6}, {"unfused concat", 5}, {"unfused resizeNearest", 1}};
const Census kUnetTail{
    {"attention", 14}, {"conv", 42}, {"conv +bias", 24}, {"conv +bias *tensor", 7}, {"conv +bias +channels", 7},
    {"conv +bias +gelu(0.999893 x)", 7}, {"conv +bias +residual", 35}, {"element-wise loop", 7}, {"group norm", 7},
    {"group norm +silu", 15}, {"layer norm", 21}, {"unfused concat", 7}, {"unfused resizeNearest", 2}};

// Each network's fused structure, in one table.
const Network kNetworks[] = {
    {"text encoder", [] { return std::optional(TextGuidance::buildGraph(kModel)); },
     {{"attention +mask", 12}, {"conv +bias", 48}, {"conv +bias +residual", 24}, {"element-wise loop", 12},
      {"layer norm", 25}, {"unfused addition", 1}, {"unfused gatherAlongAxis", 1}}},
    {"UNet head", [] { return std::optional(unetPiece(0, false)); }, kUnetHead},
    {"UNet body", [] { return std::optional(unetPiece(1, false)); }, kUnetBody},
    {"UNet tail", [] { return std::optional(unetPiece(2, false)); }, kUnetTail},
    {"low-memory UNet head", [] { return std::optional(unetPiece(0, true)); }, kUnetHead},
    {"low-memory UNet body", [] { return std::optional(unetPiece(1, true)); }, kUnetBody},
    {"low-memory UNet tail", [] { return std::optional(unetPiece(2, true)); }, kUnetTail},
    {"decoder", [] { return std::optional(Decoder{.shape = kLatent, .model = kModel}.buildGraph()); },
     {{"attention", 1}, {"conv", 3}, {"conv +bias", 23}, {"conv +bias +residual", 14}, {"element-wise loop", 1},
      {"group norm", 1}, {"group norm +silu", 29}, {"unfused addition", 1}, {"unfused concat", 1},
      {"unfused multiplication", 2}, {"unfused resizeNearest", 3}}},
    {"encoder",
     [] {
       const Encoder encoder{.model = kModel, .inShape = {512, 512, 4}, .outShape = kLatent, .tsShape = {50}};
       return std::optional(encoder.buildGraph(false));
     },
     {{"attention", 1}, {"conv", 3}, {"conv +bias", 19}, {"conv +bias +residual", 10}, {"element-wise loop", 5},
      {"group norm", 1}, {"group norm +silu", 21}, {"unfused addition", 1}, {"unfused concat", 1},
      {"unfused gatherAlongAxis", 3}, {"unfused multiplication", 2}, {"unfused resizeNearest", 3},
      {"unfused squareRoot", 1}}},
    {"upscaler", upscalerGraph,
     {{"conv", 11}, {"conv +bias", 16}, {"conv +bias +residual", 1}, {"conv +residual", 19},
      {"element-wise loop", 11}, {"unfused addition", 1}, {"unfused cast", 1}, {"unfused concat", 1},
      {"unfused maximum", 12}, {"unfused resizeNearest", 1}}},
};

class FusionCensus : public ::testing::TestWithParam<Network> {};

TEST_P(FusionCensus, EveryPatternFusesAsOften) {
  const Network& network = GetParam();
  ZeroWeights weights;
  const graphs::ScopedWeightLoadObserver scope(weights);
  std::optional<StageGraph> stage = network.build();
  if (!stage) GTEST_SKIP() << "no " << network.name << " in this build";
  const Census got = censusOf(*stage);
  std::string all;
  for (const auto& [pattern, count] : got) all += "\n  {\"" + pattern + "\", " + std::to_string(count) + "},";
  SCOPED_TRACE(network.name + std::string(" fuses:") + all);
  for (const auto& [pattern, count] : network.expected)
    EXPECT_EQ(got.contains(pattern) ? got.at(pattern) : 0, count) << network.name << ": " << pattern;
  for (const auto& [pattern, count] : got)
    EXPECT_TRUE(network.expected.contains(pattern)) << network.name << ": " << pattern << " " << count << " times";
}

INSTANTIATE_TEST_SUITE_P(Networks, FusionCensus, ::testing::ValuesIn(kNetworks), [](const auto& info) {
  std::string name;
  for (char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace tavik::pipeline
