// The super-resolution model description, its graph builder and the TF.js converter, on small
// models the tests write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "engine/half.h"
#include "graphs/super_resolution.h"
#include "graphs/super_resolution_model.h"
#include "tests/graphs/graph_test_support.h"
#include "tools/upscaler-model/sample_upscalers.h"
#include "tools/upscaler-model/tfjs_layers.h"
#include "tools/upscaler-model/upscaler_writer.h"

namespace tavik::upscalermodel {
namespace {

using engine::DataType;
using engine::Executor;
using engine::Graph;
using engine::Tensor;
using engine::TensorData;
using graphs::testing::TempFolder;
using Json = nlohmann::json;

// The same seed always gives the same bytes: a linear congruential generator steps once per byte,
// and its top 8 bits become that byte, alpha included.
std::vector<uint8_t> somePicture(int width, int height, uint32_t seed) {
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  uint32_t state = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = uint8_t(state >> 24);
  }
  return bytes;
}

// Runs the picture form of a model folder on a picture.
std::vector<uint8_t> enlarge(const graphs::Path& folder, const std::vector<uint8_t>& rgba, int width, int height,
                             Executor executor) {
  // The description read from the folder supplies the scale, so the output shape is checked
  // against the height and width times model.scale.
  const graphs::SuperResolutionModel model = graphs::readSuperResolutionModel(folder);
  Graph graph;
  Tensor in = graph.placeholder({1, height, width, 4}, DataType::UInt8);
  Tensor out = graphs::superResolutionImage(graph, folder, model, in);
  // The bytes become the placeholder's data as 1 x height x width x 4 UInt8.
  TensorData data(graphs::testing::testDevice(), std::as_bytes(std::span(rgba)), {1, height, width, 4},
                  DataType::UInt8);
  TensorData result = graphs::testing::runOne(graph, {{in, data}}, out, executor);
  EXPECT_EQ(result.shape(), (engine::Shape{1, height * model.scale, width * model.scale, 4}));
  const auto view = result.view<uint8_t>();
  return {view.begin(), view.end()};
}

// Each output pixel copies the source pixel at (x / factor, y / factor), so with factor 4 output
// (5, 2) copies source (1, 0); alpha is always 255.
std::vector<uint8_t> nearestEnlargement(const std::vector<uint8_t>& rgba, int width, int height, int factor) {
  std::vector<uint8_t> out(rgba.size() * size_t(factor * factor));
  for (int y = 0; y < height * factor; ++y)
    for (int x = 0; x < width * factor; ++x)
      for (int c = 0; c < 4; ++c)
        out[(size_t(y) * size_t(width * factor) + size_t(x)) * 4 + size_t(c)] =
            c == 3 ? 255 : rgba[(size_t(y / factor) * size_t(width) + size_t(x / factor)) * 4 + size_t(c)];
  return out;
}

class ExecutorTest : public ::testing::TestWithParam<Executor> {};

// Factor 4 below means the identity upscaler's scale has to be 4 for the shapes to agree.
TEST_P(ExecutorTest, IdentityModelIsExactlyTheNearestEnlargement) {
  TempFolder folder;
  const ConvertedUpscaler identity = identityUpscaler();
  writeUpscalerModel(folder.path(), identity.model, identity.weights);
  const std::vector<uint8_t> picture = somePicture(5, 3, 7);
  // An odd 5 x 3 size makes row and column mix-ups change the bytes.
  EXPECT_EQ(enlarge(folder.path(), picture, 5, 3, GetParam()), nearestEnlargement(picture, 5, 3, 4));
}

// Depth to space in the order the ESRGAN family uses: out[2h + i, 2w + j, c] = in[h, w, (2i + j) 3 + c].
// A 1x1 convolution makes filter k = input channel k % 3 times (k / 3 + 1), so each of the four
// sub-pixels shows its own multiple of the input.
TEST_P(ExecutorTest, PixelShuffleTakesRowThenColumnThenChannel) {
  graphs::SuperResolutionModel model;
  model.scale = 2;
  model.inputRange = model.outputRange = {0.0, 255.0};
  graphs::SuperResolutionLayer spread;
  spread.name = "spread";
  spread.op = graphs::SuperResolutionOp::Conv2D;
  spread.inputs = {"input"};
  spread.filters = 12;
  spread.kernel = 1;
  graphs::SuperResolutionLayer shuffle;
  shuffle.name = "shuffle";
  shuffle.op = graphs::SuperResolutionOp::PixelShuffle;
  shuffle.inputs = {"spread"};
  shuffle.factor = 2;
  model.layers = {spread, shuffle};
  model.output = "shuffle";
  Weights weights;
  std::vector<float>& w = weights["spread.weight"];  // [12, 3, 1, 1]
  w.assign(36, 0.0f);
  // Weight index k 3 + channel means filter k reads only channel k % 3, so filters 0-2 multiply by
  // 1, 3-5 by 2, 6-8 by 3 and 9-11 by 4.
  for (int k = 0; k < 12; ++k) w[size_t(k * 3 + k % 3)] = float(k / 3 + 1);
  TempFolder folder;
  writeUpscalerModel(folder.path(), model, weights);

  std::vector<uint8_t> picture = somePicture(3, 2, 3);
  for (uint8_t& b : picture) b /= 4;  // times 4 stays a byte
  const std::vector<uint8_t> out = enlarge(folder.path(), picture, 3, 2, GetParam());
  // Sub-pixel (x % 2, y % 2) should show the multiple 2 (y % 2) + x % 2 + 1; at y = 1, x = 0 that
  // is three times the input. Alpha is not checked.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(out[size_t((y * 6 + x) * 4 + c)],
                  picture[size_t(((y / 2) * 3 + x / 2) * 4 + c)] * ((y % 2) * 2 + x % 2 + 1))
            << "at " << x << ", " << y << " channel " << c;
}

// A concatenation read by 1x1 convolutions, its parts listed out of the order they are made
// in: every part must meet its own slice of the weights, whether the builder splits the
// convolution (one reader) or keeps the concatenation (two readers).
struct ConcatCase {
  const char* name;
  bool secondReader;
};

class ConcatThenConvolution : public ::testing::TestWithParam<std::tuple<ConcatCase, Executor>> {};

TEST_P(ConcatThenConvolution, EachPartMeetsItsOwnWeights) {
  const auto& [c, executor] = GetParam();
  graphs::SuperResolutionModel model;
  model.scale = 1;
  model.inputRange = model.outputRange = {0.0, 255.0};
  // Every layer made here has 3 filters and a 1x1 kernel, whatever its op.
  const auto layer = [](std::string name, graphs::SuperResolutionOp op, std::vector<std::string> inputs) {
    graphs::SuperResolutionLayer l;
    l.name = std::move(name);
    l.op = op;
    l.inputs = std::move(inputs);
    l.filters = 3;
    l.kernel = 1;
    return l;
  };
  using Op = graphs::SuperResolutionOp;
  model.layers = {layer("once", Op::Conv2D, {"input"}), layer("twice", Op::Conv2D, {"input"}),
                  layer("joined", Op::Concat, {"twice", "input", "once"}), layer("mixed", Op::Conv2D, {"joined"})};
  Weights weights;
  // Output k takes only channel part 3 + k, so the weight picks one whole part of a concatenation
  // at the given value.
  const auto diagonal = [](float value, int parts, int part) {
    std::vector<float> w(size_t(9 * parts), 0.0f);  // [3, 3 x parts, 1, 1]
    for (int k = 0; k < 3; ++k) w[size_t(k * 3 * parts + part * 3 + k)] = value;
    return w;
  };
  weights["once.weight"] = diagonal(1.0f, 1, 0);
  weights["twice.weight"] = diagonal(2.0f, 1, 0);
  // mixed = 0.125 x twice + 0.5 x input + 0 x once = 0.75 x input; any slice mix-up gives another multiple.
  std::vector<float>& mixed = weights["mixed.weight"];
  // Part 0 is "twice", so 0.125 x 2 x input contributes a quarter of the input.
  mixed = diagonal(0.125f, 3, 0);
  // Index k 9 + 3 + k is part 1, the input itself, taken at one half.
  for (int k = 0; k < 3; ++k) mixed[size_t(k * 9 + 3 + k)] = 0.5f;
  model.output = "mixed";
  if (c.secondReader) {
    // A second 1x1 reader adding 0.25 x input (through "once"), so the total is the whole input.
    model.layers.push_back(layer("more", Op::Conv2D, {"joined"}));
    model.layers.push_back(layer("total", Op::Add, {"mixed", "more"}));
    // Part 2 is "once", which is one times the input, so "more" adds a quarter and "total"
    // restores the input exactly.
    weights["more.weight"] = diagonal(0.25f, 3, 2);
    model.output = "total";
  }
  TempFolder folder;
  writeUpscalerModel(folder.path(), model, weights);

  std::vector<uint8_t> picture = somePicture(4, 3, 9);
  for (uint8_t& b : picture) b = uint8_t(b / 4 * 4);  // 0.75 x stays whole
  const std::vector<uint8_t> out = enlarge(folder.path(), picture, 4, 3, executor);
  // With multiples of 4 every expected value is whole: a byte of 200 gives 150 with one reader and
  // 200 with two.
  for (size_t i = 0; i < picture.size(); ++i) {
    // Alpha bytes are skipped because the model carries only 3 channels.
    if (i % 4 == 3) continue;
    EXPECT_EQ(out[i], c.secondReader ? picture[i] : picture[i] / 4 * 3) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ConcatThenConvolution,
    ::testing::Combine(::testing::Values(ConcatCase{"one_reader_split", false}, ConcatCase{"two_readers_kept", true}),
                       graphs::testing::kBothExecutors),
    [](const auto& info) {
      // This gives names such as one_reader_split_reference.
      return std::string(std::get<0>(info.param).name) + "_" +
             (std::get<1>(info.param) == Executor::Reference ? "reference" : "optimised");
    });

INSTANTIATE_TEST_SUITE_P(Executors, ExecutorTest, graphs::testing::kBothExecutors,
                         graphs::testing::ExecutorParamName());

TEST(SuperResolutionBuilder, ExecutorsAgreeOnEveryKindOfLayer) {
  TempFolder folder;
  const ConvertedUpscaler seeded = seededUpscaler(5);
  writeUpscalerModel(folder.path(), seeded.model, seeded.weights);
  const std::vector<uint8_t> picture = somePicture(9, 7, 11);
  const std::vector<uint8_t> reference = enlarge(folder.path(), picture, 9, 7, Executor::Reference);
  const std::vector<uint8_t> optimised = enlarge(folder.path(), picture, 9, 7, Executor::Optimised);
  ASSERT_EQ(reference.size(), optimised.size());
  // worst is the largest byte difference between the executors, and distinct counts bytes unlike
  // the first, so a constant output cannot pass.
  int worst = 0, distinct = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    worst = std::max(worst, std::abs(int(reference[i]) - int(optimised[i])));
    distinct += reference[i] != reference[0];
  }
  EXPECT_LE(worst, 2);
  EXPECT_GT(distinct, 0) << "a constant picture would hide wiring faults";
}

// The converted real model, when the build made it: both executors on a small picture.
TEST(SuperResolutionBuilder, ShippedModelAgreesBetweenExecutors) {
  // Without a converted model in the build's resources the test is skipped rather than failed.
  const graphs::Path folder = graphs::Path(TAVIK_BINARY_DIR) / "resources" / kUpscalerResourceName;
  if (!std::filesystem::exists(folder / graphs::kSuperResolutionDescription))
    GTEST_SKIP() << "no converted model at " << folder;
  const std::vector<uint8_t> picture = somePicture(20, 12, 2);
  const std::vector<uint8_t> reference = enlarge(folder, picture, 20, 12, Executor::Reference);
  const std::vector<uint8_t> optimised = enlarge(folder, picture, 20, 12, Executor::Optimised);
  ASSERT_EQ(reference.size(), optimised.size());
  double squares = 0;
  int worst = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const int d = std::abs(int(reference[i]) - int(optimised[i]));
    worst = std::max(worst, d);
    squares += double(d) * d;
  }
  // The root mean square difference must be at most 1 per byte, and no byte may be off by more
  // than 8.
  EXPECT_LE(std::sqrt(squares / double(reference.size())), 1.0);
  EXPECT_LE(worst, 8);
}

TEST(SuperResolutionBuilder, MissingOrShortWeightFileIsAnError) {
  TempFolder folder;
  const ConvertedUpscaler seeded = seededUpscaler(1);
  writeUpscalerModel(folder.path(), seeded.model, seeded.weights);
  const graphs::SuperResolutionModel model = graphs::readSuperResolutionModel(folder.path());
  const auto build = [&] {
    Graph graph;
    graphs::superResolutionImage(graph, folder.path(), model, graph.placeholder({1, 4, 4, 4}, DataType::UInt8));
  };
  const graphs::Path file = graphs::weightFilePath(folder.path(), "mix.weight", false);
  // Cutting 2 bytes leaves the file shorter than its tensor needs, and removing it leaves nothing.
  // Both must throw WeightFileError at build time, not later.
  std::filesystem::resize_file(file, std::filesystem::file_size(file) - 2);
  EXPECT_THROW(build(), graphs::WeightFileError);
  std::filesystem::remove(file);
  EXPECT_THROW(build(), graphs::WeightFileError);
}

// A description without its own input size meets the picture's size only here.
TEST(SuperResolutionBuilder, ALayerPastTheBoundsForThePictureIsRefusedByName) {
  TempFolder folder;
  const ConvertedUpscaler seeded = seededUpscaler(1);
  writeUpscalerModel(folder.path(), seeded.model, seeded.weights);
  Graph graph;
  try {
    // 16384 x 16384 x 8 is 2^31 values, one more than 2147483647, so the first convolution's
    // output is refused, and the message names the layer.
    graphs::superResolutionImage(graph, folder.path(), seeded.model,
                                 graph.placeholder({1, 16384, 16384, 4}, DataType::UInt8));
    FAIL() << "built";
  } catch (const graphs::SuperResolutionModelError& e) {
    EXPECT_NE(std::string(e.what()).find("layer first (conv2d): [1, 16384, 16384, 8] holds more than"),
              std::string::npos)
        << e.what();
  }
}

TEST(SuperResolutionDescription, WrittenModelReadsBackEqual) {
  const graphs::SuperResolutionModel model = seededUpscaler(3).model;
  // Writing the description to JSON and parsing it back must give an equal model.
  EXPECT_EQ(graphs::parseSuperResolutionModel(graphs::superResolutionModelJson(model)), model);
}

struct RefusalCase {
  std::string name;
  std::string json;
  std::string message;  // part of the error's text
};

// gtest prints a failing parameter through this, which shows the case name instead of its JSON.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DescriptionRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DescriptionRefusal, SaysWhy) {
  try {
    graphs::parseSuperResolutionModel(GetParam().json);
    FAIL() << "accepted";
  } catch (const graphs::SuperResolutionModelError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// extra is placed before "layers", so it must end with a comma; the scale of 4 matches kUp's
// factor.
std::string modelWith(const std::string& layers, const std::string& extra = "") {
  return R"({"input": "input", "channels": 3, "scale": 4, "inputRange": [0, 255], "outputRange": [0, 255],)" +
         extra + R"( "layers": [)" + layers + "]}";
}
const std::string kUp = R"({"name": "up", "op": "upsampleNearest", "inputs": ["input"], "factor": 4})";

// `count` layers, layer i made by `layer(i, previous)` where previous is the name before it.
std::string layerChain(int count, const std::function<std::string(int, const std::string&)>& layer) {
  // Layer i is named "l" + i and reads the layer before it; the first layer reads "input".
  std::string layers, previous = "input";
  for (int i = 0; i < count; ++i) {
    // Commas go only between layers.
    layers += (i ? ", " : "") + layer(i, previous);
    previous = "l" + std::to_string(i);
  }
  return layers;
}
std::string reluChain(int count) {
  return layerChain(count, [](int i, const std::string& previous) {
    return R"({"name": "l)" + std::to_string(i) + R"(", "op": "relu", "inputs": [")" + previous + R"("]})";
  });
}
std::string wideAdd(int inputs) {
  std::string names;
  // Every input is "input", so an add of n inputs is wrong only in its count.
  for (int i = 0; i < inputs; ++i) names += std::string(i ? ", " : "") + "\"input\"";
  return R"({"name": "sum", "op": "add", "inputs": [)" + names + "]}";
}
// Each concatenation joins the one before with itself: twice the channels at every step.
std::string nestedConcat(int depth) {
  // Channels double from 3, so layer li has 3 x 2^(i + 1): l13 has 49152 and l14 has 98304, the
  // first past 65536.
  return layerChain(depth, [](int i, const std::string& previous) {
    return R"({"name": "l)" + std::to_string(i) + R"(", "op": "concat", "inputs": [")" + previous + R"(", ")" +
           previous + R"("]})";
  });
}
std::string chainedUpsamples(int count) {
  // The factors multiply: l0 enlarges 16 times and l1 256 times, so l1 is the first layer refused.
  return layerChain(count, [](int i, const std::string& previous) {
    return R"({"name": "l)" + std::to_string(i) + R"(", "op": "upsampleNearest", "inputs": [")" + previous +
           R"("], "factor": 16})";
  });
}
// With 64 channels over the declared 16384 x 16384 input the output holds 2^34 values.
const std::string kWideConv =
    R"({"name": "wide", "op": "conv2d", "inputs": ["input"], "filters": 64, "kernel": 3, "padding": 1, "bias": false})";

// Each case expects a SuperResolutionModelError whose text contains the message. The cases pin the
// limits of 256 add inputs, 10000 layers, 1..65536 channels, 16 times enlargement and 2147483647
// values. FallingRange is written out in full because modelWith fixes inputRange.
INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionRefusal,
    ::testing::Values(
        RefusalCase{"NotJson", "{\"input\": ", "not valid JSON"},
        RefusalCase{"NotAnObject", "[1, 2]", "not a JSON object"},
        RefusalCase{"UnknownOp", modelWith(R"({"name": "a", "op": "sharpen", "inputs": ["input"]})"),
                    "unknown op \"sharpen\""},
        RefusalCase{"InputDefinedLater",
                    modelWith(R"({"name": "a", "op": "relu", "inputs": ["b"]}, {"name": "b", "op": "relu", "inputs": ["input"]})"),
                    "input \"b\" is not defined before it"},
        RefusalCase{"NameLeavesTheFolder",
                    modelWith(R"({"name": "../x", "op": "conv2d", "inputs": ["input"], "filters": 3, "kernel": 1, "padding": 0, "bias": false})"),
                    "not a plain file name"},
        RefusalCase{"NameUsedTwice", modelWith(kUp + ", " + kUp), "used twice"},
        RefusalCase{"NoFilters",
                    modelWith(R"({"name": "c", "op": "conv2d", "inputs": ["input"], "filters": 0, "kernel": 3, "padding": 1, "bias": true})"),
                    "\"filters\" is 0"},
        RefusalCase{"AddOfOne", modelWith(R"({"name": "s", "op": "add", "inputs": ["input"]})"), "1 inputs for add"},
        RefusalCase{"UnknownOutput", modelWith(kUp, R"( "output": "nothing",)"), "output \"nothing\" is not a layer"},
        RefusalCase{"NoLayers", modelWith(""), "\"layers\" is not a list of layers"},
        RefusalCase{"AddOfAHundredThousandInputs", modelWith(wideAdd(100'000)),
                    "layer sum (add): 100000 inputs, more than 256"},
        RefusalCase{"ChainOfAHundredThousandLayers", modelWith(reluChain(100'000)), "100000 layers, more than 10000"},
        RefusalCase{"NestedConcatenations", modelWith(nestedConcat(64)),
                    "layer l14 (concat): 98304 channels, not in 1..65536"},
        RefusalCase{"ChainedUpsamples", modelWith(chainedUpsamples(20)),
                    "layer l1 (upsampleNearest): enlarges the picture 256 times, more than 16"},
        RefusalCase{"LargestInputTooLargeAfterALayer",
                    modelWith(kWideConv, R"( "inputWidth": 16384, "inputHeight": 16384,)"),
                    "layer wide (conv2d): [1, 16384, 16384, 64] holds more than 2147483647 values"},
        RefusalCase{"FallingRange", R"({"input": "input", "channels": 3, "scale": 4, "inputRange": [255, 0], "outputRange": [0, 255], "layers": [)" + kUp + "]}",
                    "\"inputRange\" is not an increasing pair"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// --- TF.js layers models

class TfjsFolder {
 public:
  // Layers as Keras writes them; weights in manifest order, each a name, shape and values.
  struct Weight {
    std::string name;
    std::vector<int64_t> shape;
    std::vector<float> values;
  };
  // The manifest lists the weights and the single shard holds their floats, both in the order
  // given.
  TfjsFolder(Json layers, std::string output, std::vector<Weight> weights) {
    Json manifest = Json::array();
    std::vector<float> shard;
    for (const Weight& w : weights) {
      manifest.push_back({{"name", w.name}, {"shape", w.shape}, {"dtype", "float32"}});
      shard.insert(shard.end(), w.values.begin(), w.values.end());
    }
    // This is a Functional layers model whose input layer is "LR" and whose output is the named
    // layer, with one manifest group that reads shard.bin.
    model_ = {{"format", "layers-model"},
              {"modelTopology",
               {{"model_config",
                 {{"class_name", "Functional"},
                  {"config",
                   {{"layers", layers},
                    {"input_layers", {{"LR", 0, 0}}},
                    {"output_layers", {{output, 0, 0}}}}}}}}},
              {"weightsManifest", {{{"paths", {"shard.bin"}}, {"weights", manifest}}}}};
    shard_ = shard;
  }
  // Both accessors let a test spoil the model or the shard before write is called.
  Json& json() { return model_; }
  std::vector<float>& shard() { return shard_; }
  // Writes model.json and shard.bin as they stand at that moment and returns the folder's path.
  const graphs::Path& write() {
    std::ofstream(folder_.path() / "model.json") << model_.dump();
    graphs::testing::writeFloatFile(folder_.path() / "shard.bin", shard_);
    return folder_.path();
  }

 private:
  TempFolder folder_;
  Json model_;
  std::vector<float> shard_;
};

Json inputLayer() {
  // The null dimensions leave batch, height and width open, and only the 3 channels are fixed.
  return {{"class_name", "InputLayer"}, {"name", "LR"}, {"inbound_nodes", Json::array()},
          {"config", {{"batch_input_shape", {nullptr, nullptr, nullptr, 3}}, {"name", "LR"}}}};
}
Json kerasLayer(const std::string& kind, const std::string& name, const std::vector<std::string>& inputs,
                Json config) {
  Json inbound = Json::array();
  // Each input becomes [name, 0, 0, {}], and all of them go into one inbound node.
  for (const std::string& in : inputs) inbound.push_back({in, 0, 0, Json::object()});
  config["name"] = name;
  return {{"class_name", kind}, {"name", name}, {"config", config}, {"inbound_nodes", {inbound}}};
}
Json convConfig(int filters, int kernel, const std::string& activation) {
  // This config uses stride 1, "same" padding and a single group, as the converter's refusals
  // below expect.
  return {{"filters", filters},       {"kernel_size", {kernel, kernel}}, {"strides", {1, 1}},
          {"padding", "same"},        {"data_format", "channels_last"},   {"dilation_rate", {1, 1}},
          {"groups", 1},              {"activation", activation},         {"use_bias", true}};
}

// Conv2D 3x3 (ReLU) whose only tap is the pixel above, taking channel (o + 1) % 3 into output o,
// then a nearest x4 upsampling: out[4y + i, 4x + j, o] = relu(in[y - 1, x, (o + 1) % 3] + bias[o]).
TfjsFolder handSetModel() {
  std::vector<float> kernel(3 * 3 * 3 * 3, 0.0f);  // [kh, kw, in, out]
  // Index ((kh 3 + kw) 3 + in) 3 + out with kh = 0 and kw = 1 is the top-middle tap. Output 0
  // reads channel 1, output 1 reads channel 2, and output 2 reads channel 0.
  for (int o = 0; o < 3; ++o) kernel[size_t(((0 * 3 + 1) * 3 + (o + 1) % 3) * 3 + o)] = 1.0f;
  Json layers = {inputLayer(), kerasLayer("Conv2D", "shift", {"LR"}, convConfig(3, 3, "relu")),
                 kerasLayer("UpSampling2D", "up", {"shift"}, {{"size", {4, 4}}, {"interpolation", "nearest"}})};
  // Biases of 10, -20 and 0 make one channel shift up, one clip at 0 after ReLU and one pass
  // through unchanged.
  return TfjsFolder(layers, "up",
                    {{"shift/kernel", {3, 3, 3, 3}, kernel}, {"shift/bias", {3}, {10.0f, -20.0f, 0.0f}}});
}

TEST(TfjsConverter, HandSetModelGivesTheHandComputedPicture) {
  TfjsFolder tfjs = handSetModel();
  // readTfjsLayersModel takes the input and output ranges, both 0 to 255 here.
  const ConvertedUpscaler converted = readTfjsLayersModel(tfjs.write(), {0, 255}, {0, 255});
  // The scale comes from the UpSampling2D size of 4.
  EXPECT_EQ(converted.model.scale, 4);
  TempFolder out;
  writeUpscalerModel(out.path(), converted.model, converted.weights);
  const std::vector<uint8_t> picture = somePicture(3, 3, 9);
  const std::vector<uint8_t> result = enlarge(out.path(), picture, 3, 3, Executor::Optimised);
  const float bias[3] = {10.0f, -20.0f, 0.0f};
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      for (int o = 0; o < 3; ++o) {
        // sy = y / 4 - 1 is the source row above. For the top source row it is -1, where "same"
        // padding reads zeros, so output channel 0 there shows 10 and channel 1 shows 0.
        const int sy = y / 4 - 1, sx = x / 4;
        const float above = sy < 0 ? 0.0f : float(picture[size_t((sy * 3 + sx) * 4 + (o + 1) % 3)]);
        // ReLU comes first, then the 0..255 output range, then truncation to a whole byte.
        const int expected = int(std::clamp(std::max(above + bias[o], 0.0f), 0.0f, 255.0f));
        EXPECT_EQ(result[size_t((y * 12 + x) * 4 + o)], expected) << x << ", " << y << " channel " << o;
      }
}

struct TfjsRefusal {
  std::string name;
  // spoil changes one thing in the hand-set model before it is written.
  std::function<void(TfjsFolder&)> spoil;
  std::string message;
};

class TfjsConverterRefusal : public ::testing::TestWithParam<TfjsRefusal> {};

TEST_P(TfjsConverterRefusal, SaysWhy) {
  TfjsFolder tfjs = handSetModel();
  // Spoiling comes before write, so the file that is read is the spoiled one.
  GetParam().spoil(tfjs);
  try {
    readTfjsLayersModel(tfjs.write(), {0, 255}, {0, 255});
    FAIL() << "accepted";
  } catch (const TfjsModelError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Layer 0 is the input layer, layer 1 the convolution "shift" and layer 2 the upsampling "up".
Json& layerConfig(TfjsFolder& f, int index) {
  return f.json()["modelTopology"]["model_config"]["config"]["layers"][index]["config"];
}

// Each case changes one field of the hand-set model and expects a TfjsModelError whose text names
// what was refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TfjsConverterRefusal,
    ::testing::Values(
        TfjsRefusal{"Stride", [](TfjsFolder& f) { layerConfig(f, 1)["strides"] = {2, 2}; }, "only stride 1"},
        TfjsRefusal{"EvenKernelSame",
                    [](TfjsFolder& f) { layerConfig(f, 1)["kernel_size"] = {2, 2}; }, "padding \"same\" with kernel 2"},
        TfjsRefusal{"UnknownLayer",
                    [](TfjsFolder& f) { f.json()["modelTopology"]["model_config"]["config"]["layers"][2]["class_name"] = "Dense"; },
                    "of class Dense is not handled"},
        TfjsRefusal{"Bilinear",
                    [](TfjsFolder& f) { layerConfig(f, 2)["interpolation"] = "bilinear"; }, "only nearest"},
        TfjsRefusal{"Sigmoid", [](TfjsFolder& f) { layerConfig(f, 1)["activation"] = "sigmoid"; },
                    "activation \"sigmoid\""},
        TfjsRefusal{"ShortShard", [](TfjsFolder& f) { f.shard().pop_back(); }, "runs past the end of its shards"},
        TfjsRefusal{"Quantised",
                    [](TfjsFolder& f) { f.json()["weightsManifest"][0]["weights"][0]["dtype"] = "uint8"; },
                    "is not plain float32"},
        TfjsRefusal{"ShardOutsideTheFolder",
                    [](TfjsFolder& f) { f.json()["weightsManifest"][0]["paths"][0] = "../shard.bin"; },
                    "not a file name beside model.json"},
        TfjsRefusal{"NotLayersModel", [](TfjsFolder& f) { f.json()["format"] = "graph-model"; },
                    "not a TF.js layers model"}),
    [](const ::testing::TestParamInfo<TfjsRefusal>& info) { return info.param.name; });

}  // namespace
}  // namespace tavik::upscalermodel
