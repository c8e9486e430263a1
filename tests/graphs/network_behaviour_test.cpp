// The networks run on a complete generated model folder at small sizes (an 8x8 latent, a 64x64
// picture), on the reference executor and on the optimised plan, which must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "graphs/autoencoder.h"
#include "graphs/primitives.h"
#include "graphs/text_encoder.h"
#include "graphs/unet.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Executor;
using engine::Shape;
using engine::Tensor;
using engine::TensorData;
using testing::halfData;
using testing::toFloats;

constexpr Executor kExecutors[] = {Executor::Reference, Executor::Optimised};

class NetworkBehaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("TAVIK_TEST_MODEL");
    if (folder == nullptr || !std::filesystem::exists(Path(folder) / "betas.bin"))
      GTEST_SKIP() << "no generated model folder (TAVIK_TEST_MODEL)";
    model = folder;
  }
  Path model;
};

using testing::planTolerance;
using testing::relativeRms;

bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

std::vector<float> slice(const std::vector<float>& v, size_t start, size_t length) {
  return {v.begin() + static_cast<ptrdiff_t>(start), v.begin() + static_cast<ptrdiff_t>(start + length)};
}

// Two token rows: the second run changes all of row 1 and row 0 from position 11 on, so row 0's
// first 11 outputs may change only if rows mix or a position sees later tokens.
struct TokenRows {
  std::vector<int32_t> base = std::vector<int32_t>(154), changed = std::vector<int32_t>(154);
  TokenRows() {
    for (size_t i = 0; i < base.size(); ++i) {
      base[i] = static_cast<int32_t>((i * 7919) % 49408);
      changed[i] = i < 11 ? base[i] : static_cast<int32_t>((i * 104729) % 49408);
    }
  }
};
constexpr size_t kRow = 77 * 768, kKept = 11 * 768;

// `a` from the base tokens, `b` from the changed ones.
void expectRowsIndependentAndLaterTokensInvisible(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), 2 * kRow);
  ASSERT_TRUE(allFinite(a));
  EXPECT_EQ(slice(a, 0, kKept), slice(b, 0, kKept)) << "row 0 sees later tokens or row 1";
  EXPECT_GT(testing::maxAbsDifference(slice(a, kKept, 768), slice(b, kKept, 768)), 0.01f);
  EXPECT_GT(testing::maxAbsDifference(slice(a, kRow, kRow), slice(b, kRow, kRow)), 0.01f);
}

engine::Feeds tokenFeeds(Tensor tokens, const std::vector<int32_t>& t) {
  return {{tokens, testing::int32Data({2, 77}, t)}};
}

// Every layer is built alike, so the embeddings and one layer hold every place where rows or
// positions could mix: the lookup, the attention with its causal mask, the norms and the MLP.
TEST_F(NetworkBehaviour, TextEncoderLayerKeepsRowsApartAndLaterTokensInvisible) {
  const std::string name = "cond_stage_model.transformer.text_model";
  engine::Graph graph;
  Tensor tokens = graph.placeholder({2, 77}, DataType::Int32);
  Tensor out = clipEmbeddings(graph, model, tokens, name + ".embeddings");
  out = clipEncoderLayer(graph, model, out, name + ".encoder.layers.0");
  out = layerNorm(graph, model, out, name + ".final_layer_norm");
  const TokenRows rows;
  for (Executor executor : kExecutors) {
    SCOPED_TRACE(testing::executorName(executor));
    const Tensor targets[] = {out};
    const testing::CompiledGraph compiled(graph, tokenFeeds(tokens, rows.base), targets, executor);
    auto run = [&](const std::vector<int32_t>& t) { return toFloats(compiled.run(tokenFeeds(tokens, t))[0]); };
    expectRowsIndependentAndLaterTokensInvisible(run(rows.base), run(rows.changed));
  }
}

// The whole encoder: the plan keeps the property and agrees with one plain run.
TEST_F(NetworkBehaviour, TextEncoderPlanAgreesWithThePlainRunAndKeepsRowsApart) {
  engine::Graph graph;
  Tensor tokens = graph.placeholder({2, 77}, DataType::Int32);
  Tensor out = textEncoder(graph, model, tokens, "cond_stage_model.transformer.text_model");
  const TokenRows rows;
  const Tensor targets[] = {out};
  const auto reference = toFloats(testing::runGraph(graph, tokenFeeds(tokens, rows.base), targets)[0]);
  const testing::CompiledGraph compiled(graph, tokenFeeds(tokens, rows.base), targets, Executor::Optimised);
  auto run = [&](const std::vector<int32_t>& t) { return toFloats(compiled.run(tokenFeeds(tokens, t))[0]); };
  const auto a = run(rows.base);
  expectRowsIndependentAndLaterTokensInvisible(a, run(rows.changed));
  EXPECT_LT(relativeRms(a, reference), planTolerance());
}

// The whole UNet (head, body and tail chained) for one context batch.
Tensor unet(engine::Graph& graph, const Path& model, Tensor x, Tensor temb, Tensor context, bool slow) {
  const std::string name = "model.diffusion_model";
  std::vector<Tensor> list = unetHead(graph, model, x, temb, context, name, slow);
  list.push_back(context);
  list = unetBody(graph, model, list, name, slow);
  list.push_back(context);
  return unetTail(graph, model, list, name, slow);
}

// The memory plan of a real network: buffers live at the same time never share bytes, and the
// arena is well below the sum of the intermediates.
void expectLiveBuffersApart(const engine::Executable& executable) {
  const engine::ArenaLayout layout = executable.arenaLayout();
  ASSERT_GT(layout.slots.size(), 100u);
  size_t sum = 0;
  for (size_t i = 0; i < layout.slots.size(); ++i) {
    const auto& a = layout.slots[i];
    sum += a.bytes;
    ASSERT_LE(a.offset + a.bytes, layout.arenaBytes) << "slot " << i;
    for (size_t j = i + 1; j < layout.slots.size(); ++j) {
      const auto& b = layout.slots[j];
      const bool together = a.firstStep <= b.lastStep && b.firstStep <= a.lastStep;
      const bool apart = a.offset + a.bytes <= b.offset || b.offset + b.bytes <= a.offset;
      ASSERT_TRUE(!together || apart) << "slots " << i << " and " << j << " are live together and overlap";
    }
  }
  EXPECT_LT(layout.arenaBytes, sum / 4) << "arena " << layout.arenaBytes << " of " << sum << " bytes";
}

TEST_F(NetworkBehaviour, UnetBatchOfTwoContextsMatchesOneSlicedRunPerContext) {
  const Shape latentShape{1, 8, 8, 4};
  const auto latent = testing::randomValues(8 * 8 * 4, 61);
  const auto temb = testing::randomValues(320, 62);
  const auto contexts = testing::randomValues(2 * 77 * 768, 63);
  const size_t contextSize = 77 * 768, rowSize = 8 * 8 * 4;

  engine::Graph normal;
  Tensor x2 = normal.placeholder(latentShape, DataType::Float16);
  Tensor t2 = normal.placeholder({1, 320}, DataType::Float16);
  Tensor c2 = normal.placeholder({2, 77, 768}, DataType::Float16);
  Tensor noise2 = unet(normal, model, x2, t2, c2, false);
  ASSERT_EQ(noise2.shape(), (Shape{2, 8, 8, 4}));
  engine::Graph slow;
  Tensor x1 = slow.placeholder(latentShape, DataType::Float16);
  Tensor t1 = slow.placeholder({1, 320}, DataType::Float16);
  Tensor c1 = slow.placeholder({1, 77, 768}, DataType::Float16);
  Tensor noise1 = unet(slow, model, x1, t1, c1, true);
  ASSERT_EQ(noise1.shape(), latentShape);

  auto slowFeeds = [&](size_t r) {
    return engine::Feeds{{x1, halfData(latentShape, latent)}, {t1, halfData({1, 320}, temb)},
                         {c1, halfData({1, 77, 768}, slice(contexts, r * contextSize, contextSize))}};
  };
  const Tensor slowTargets[] = {noise1};
  // The plain interpreter is slow on a whole UNet: it runs one sliced pass, and the optimised
  // plan, which must agree with it, carries the comparison of the two modes.
  const auto reference = toFloats(testing::runGraph(slow, slowFeeds(0), slowTargets, Executor::Reference)[0]);
  ASSERT_TRUE(allFinite(reference));
  const engine::Feeds normalFeeds = {
      {x2, halfData(latentShape, latent)}, {t2, halfData({1, 320}, temb)}, {c2, halfData({2, 77, 768}, contexts)}};
  const Tensor normalTargets[] = {noise2};
  const testing::CompiledGraph whole(normal, normalFeeds, normalTargets, Executor::Optimised);
  expectLiveBuffersApart(whole.executable());
  const auto both = toFloats(whole.run(normalFeeds)[0]);
  EXPECT_GT(testing::maxAbsDifference(slice(both, 0, rowSize), slice(both, rowSize, rowSize)), 1e-3f)
      << "the context makes no difference";
  const testing::CompiledGraph sliced(slow, slowFeeds(0), slowTargets, Executor::Optimised);
  expectLiveBuffersApart(sliced.executable());
  for (size_t r = 0; r < 2; ++r) {
    const auto single = toFloats(sliced.run(slowFeeds(r))[0]);
    if (r == 0) {
      EXPECT_LT(relativeRms(single, reference), planTolerance()) << "optimised against plain";
    }
    EXPECT_LT(relativeRms(slice(both, r * rowSize, rowSize), single), planTolerance()) << "row " << r;
  }
}

TEST_F(NetworkBehaviour, DecoderGivesOpaqueRgbaEightTimesLarger) {
  engine::Graph graph;
  Tensor latent = graph.placeholder({1, 8, 8, 4}, DataType::Float16);
  Tensor picture = vaeDecoder(graph, model, latent);
  const auto values = testing::randomValues(8 * 8 * 4, 71);
  std::vector<float> reference;
  for (Executor executor : kExecutors) {
    SCOPED_TRACE(testing::executorName(executor));
    TensorData data = testing::runOne(graph, {{latent, halfData(latent.shape(), values)}}, picture, executor);
    ASSERT_EQ(data.shape(), (Shape{1, 64, 64, 4}));
    ASSERT_EQ(data.dataType(), DataType::UInt8);
    const auto bytes = toFloats(data);
    float lowest = 255, highest = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i % 4 == 3) ASSERT_EQ(bytes[i], 255) << "alpha at " << i;
      else lowest = std::min(lowest, bytes[i]), highest = std::max(highest, bytes[i]);
    }
    EXPECT_LT(lowest, highest) << "a flat picture";
    if (reference.empty()) reference = bytes;
    else EXPECT_LE(testing::maxAbsDifference(bytes, reference), 3.0f);
  }
}

// An opaque picture and the same picture with other alpha values.
struct AlphaPictures {
  std::vector<uint8_t> opaque = std::vector<uint8_t>(64 * 64 * 4), clear;
  AlphaPictures() {
    for (size_t i = 0; i < opaque.size(); ++i) opaque[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>((i * 37) % 256);
    clear = opaque;
    for (size_t i = 3; i < clear.size(); i += 4) clear[i] = static_cast<uint8_t>(i % 200);
  }
};

engine::Feeds pictureFeeds(Tensor picture, const std::vector<uint8_t>& bytes) {
  return {{picture, TensorData(testing::testDevice(), std::as_bytes(std::span(bytes)), {64, 64, 4}, DataType::UInt8)}};
}

// Alpha is dropped by the input conversion; the first convolution is where a plan that reads
// the picture in place could still see the fourth channel.
TEST_F(NetworkBehaviour, EncoderInputIgnoresAlpha) {
  engine::Graph graph;
  Tensor picture = graph.placeholder({64, 64, 4}, DataType::UInt8);
  Tensor h = conv2d(graph, model, encoderInput(graph, picture), "first_stage_model.encoder.conv_in", 128, 3, 1, true);
  const AlphaPictures pictures;
  for (Executor executor : kExecutors) {
    SCOPED_TRACE(testing::executorName(executor));
    const Tensor targets[] = {h};
    const testing::CompiledGraph compiled(graph, pictureFeeds(picture, pictures.opaque), targets, executor);
    const auto a = toFloats(compiled.run(pictureFeeds(picture, pictures.opaque))[0]);
    ASSERT_TRUE(allFinite(a));
    EXPECT_EQ(a, toFloats(compiled.run(pictureFeeds(picture, pictures.clear))[0]));
  }
}

// The whole encoder: the plan ignores alpha too and agrees with one plain run.
TEST_F(NetworkBehaviour, EncoderPlanAgreesWithThePlainRunAndIgnoresAlpha) {
  engine::Graph graph;
  Tensor picture = graph.placeholder({64, 64, 4}, DataType::UInt8);
  Tensor moments = vaeEncoder(graph, model, picture);
  ASSERT_EQ(moments.shape(), (Shape{1, 8, 8, 8}));
  const AlphaPictures pictures;
  const Tensor targets[] = {moments};
  const auto reference = toFloats(testing::runGraph(graph, pictureFeeds(picture, pictures.opaque), targets)[0]);
  const testing::CompiledGraph compiled(graph, pictureFeeds(picture, pictures.opaque), targets, Executor::Optimised);
  const auto a = toFloats(compiled.run(pictureFeeds(picture, pictures.opaque))[0]);
  ASSERT_TRUE(allFinite(a));
  EXPECT_EQ(a, toFloats(compiled.run(pictureFeeds(picture, pictures.clear))[0]));
  EXPECT_LT(relativeRms(a, reference), planTolerance());
}

}  // namespace
}  // namespace tavik::graphs
