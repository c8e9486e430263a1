// What each network reads and returns, built at the pipeline's sizes without running: every
// load is answered with a placeholder, so no model folder is needed.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "graphs/autoencoder.h"
#include "graphs/diffusion_math.h"
#include "graphs/text_encoder.h"
#include "graphs/unet.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Shape;
using engine::Tensor;

// Weight-key prefixes. Each load's key starts with one of these, and the file-count checks filter
// by them.
const std::string kText = "cond_stage_model.transformer.text_model";
const std::string kUnet = "model.diffusion_model";

// loads is declared before scope, so the recorder exists before the observer scope starts and
// outlives it when the fixture is destroyed. Every weight read while a graph is built is therefore
// recorded.
class NetworkStructure : public ::testing::Test {
 protected:
  testing::LoadRecorder loads{/*replace=*/true};
  ScopedWeightLoadObserver scope{loads};
  engine::Graph graph;
  // Float16 placeholder of the given shape, used to stand in for a previous piece's outputs.
  Tensor half(Shape s) { return graph.placeholder(std::move(s), DataType::Float16); }
  std::vector<Shape> shapes(const std::vector<Tensor>& list) {
    std::vector<Shape> out;
    for (const Tensor& t : list) out.push_back(t.shape());
    return out;
  }
  // Collects files into a set, so a file loaded under several calls counts once.
  static size_t filesUnder(const testing::LoadRecorder& recorder, const std::string& prefix) {
    std::set<Path> files;
    for (const auto& l : recorder.loads())
      if (l.key.starts_with(prefix)) files.insert(l.file);
    return files.size();
  }
};

// Builds the whole text encoder for a batch of two 77-token rows without running it.
TEST_F(NetworkStructure, TextEncoderReads196FilesAndTheMaskOncePerLayer) {
  Tensor out = textEncoder(graph, "/m", graph.placeholder({2, 77}, DataType::Int32), kText);
  EXPECT_EQ(out.shape(), (Shape{2, 77, 768}));
  EXPECT_EQ(out.dataType(), DataType::Float16);
  EXPECT_EQ(filesUnder(loads, kText + "."), 196u);
  // 197 is the 196 files under the text prefix plus the one causal_mask file, which is loaded 12
  // times but counted once as a distinct file.
  EXPECT_EQ(loads.distinctFiles(), 197u);
  EXPECT_EQ(loads.count("causal_mask"), 12u);
  EXPECT_TRUE(loads.read(kText + ".encoder.layers.10.layer_norm1.weight"));
  for (const auto& l : loads.loads()) {
    if (l.key == kText + ".embeddings.token_embedding.weight") {
      EXPECT_EQ(l.shape, (Shape{1, 49408, 768}));
    }
    if (l.key == "causal_mask") {
      EXPECT_EQ(l.shape, (Shape{1, 1, 77, 77}));
    }
    // Every file's name is its key plus ".bin".
    EXPECT_EQ(l.file.filename().string(), l.key + ".bin");
  }
}

// Shapes unetHead returns for a context batch b. The first twelve entries are skip maps at four
// resolutions. Next comes a [1, 1280] entry that keeps batch 1 whatever b is, and last the running
// [b, 8, 8, 1280] map.
std::vector<Shape> headShapes(int64_t b) {
  return {{b, 64, 64, 320}, {b, 64, 64, 320}, {b, 64, 64, 320}, {b, 32, 32, 320}, {b, 32, 32, 640},
          {b, 32, 32, 640}, {b, 16, 16, 640}, {b, 16, 16, 1280}, {b, 16, 16, 1280}, {b, 8, 8, 1280},
          {b, 8, 8, 1280},  {b, 8, 8, 1280},  {1, 1280},         {b, 8, 8, 1280}};
}

TEST_F(NetworkStructure, UnetPiecesListsShapesAndFilesInBothContextBatches) {
  // b = 2 builds the normal pieces over two contexts, and b = 1 builds them with slow set.
  for (int64_t b : {2, 1}) {
    const bool slow = b == 1;
    // A fresh recorder per batch, so the cumulative file counts below start from zero each time.
    testing::LoadRecorder pieceLoads(true);
    ScopedWeightLoadObserver pieceScope(pieceLoads);
    Tensor context = half({b, 77, 768});
    std::vector<Tensor> head = unetHead(graph, "/m", half({1, 64, 64, 4}), half({1, 320}), context, kUnet, slow);
    EXPECT_EQ(shapes(head), headShapes(b)) << "batch " << b;
    // The head alone reads 298 distinct files.
    EXPECT_EQ(pieceLoads.distinctFiles(), 298u);

    // The next piece is built on placeholders of the previous one's shapes, as its runner does.
    std::vector<Tensor> bodyIn;
    for (const Tensor& t : head) bodyIn.push_back(half(t.shape()));
    bodyIn.push_back(half({b, 77, 768}));
    // Tensors are compared by identity, so this copy shows whether unetBody altered the vector it
    // was given.
    const std::vector<Tensor> bodyInCopy = bodyIn;
    std::vector<Tensor> body = unetBody(graph, "/m", bodyIn, kUnet, slow);
    EXPECT_EQ(bodyIn, bodyInCopy) << "the caller's list is left alone";
    // The body keeps the first seven skips and returns nine entries. The [1, 1280] entry follows
    // them, and then a new [b, 16, 16, 1280] running map.
    std::vector<Shape> expectedBody = headShapes(b);
    expectedBody.resize(7);
    expectedBody.push_back({1, 1280});
    expectedBody.push_back({b, 16, 16, 1280});
    EXPECT_EQ(shapes(body), expectedBody);
    // The kept skips are the very same tensors, not recomputed ones.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(body[i], bodyIn[i]) << "skip " << i << " passes through unchanged";
    // The body adds 114 distinct files on top of the head's 298.
    EXPECT_EQ(pieceLoads.distinctFiles(), 298u + 114u);

    std::vector<Tensor> tailIn;
    for (const Tensor& t : body) tailIn.push_back(half(t.shape()));
    tailIn.push_back(half({b, 77, 768}));
    Tensor noise = unetTail(graph, "/m", tailIn, kUnet, slow);
    EXPECT_EQ(noise.shape(), (Shape{b, 64, 64, 4}));
    // The tail brings the total to 686, all under the UNet prefix, so the tail adds 274.
    EXPECT_EQ(pieceLoads.distinctFiles(), 686u);
    EXPECT_EQ(filesUnder(pieceLoads, kUnet + "."), 686u);
    // Keys these pieces must read.
    for (const char* key : {".input_blocks.10.0.in_layers.0.weight", ".input_blocks.11.0.out_layers.3.bias",
                            ".input_blocks.3.0.op.weight", ".input_blocks.9.0.op.bias",
                            ".output_blocks.2.1.conv.weight", ".output_blocks.5.2.conv.weight",
                            ".output_blocks.8.2.conv.bias", ".output_blocks.0.0.skip_connection.weight"})
      EXPECT_TRUE(pieceLoads.read(kUnet + key)) << key;
    // Keys that must never be read, checked for both batches.
    for (const char* key : {".input_blocks.10.1.norm.weight", ".output_blocks.2.1.norm.weight",
                            ".input_blocks.1.0.skip_connection.weight"})
      EXPECT_FALSE(pieceLoads.read(kUnet + key)) << key;
  }
}

// The name given to unetTail is "other", yet its final output layers still load under the fixed
// UNet prefix.
TEST_F(NetworkStructure, TailOutputHeadKeysIgnoreTheName) {
  std::vector<Tensor> in;
  const std::vector<Shape> head = headShapes(1);
  // The tail input matches a batch-1 body output: seven skips, the [1, 1280] entry, a [1, 16, 16,
  // 1280] map, and the context.
  for (int i = 0; i < 7; ++i) in.push_back(half(head[i]));
  in.push_back(half({1, 1280}));
  in.push_back(half({1, 16, 16, 1280}));
  in.push_back(half({1, 77, 768}));
  unetTail(graph, "/m", in, "other", false);
  EXPECT_TRUE(loads.read("model.diffusion_model.out.0.weight"));
  EXPECT_TRUE(loads.read("model.diffusion_model.out.2.bias"));
  size_t following = 0;
  for (const auto& l : loads.loads()) following += l.key.starts_with("other.") ? 1 : 0;
  // Exactly four loads fall outside the "other." prefix, two of which are checked above.
  EXPECT_EQ(following + 4, loads.loads().size());
}

// A 64x64 latent decodes to a 512x512 UInt8 RGBA picture, eight times larger on each side.
TEST_F(NetworkStructure, AutoencoderFileCountsAndShapes) {
  Tensor picture = vaeDecoder(graph, "/m", half({1, 64, 64, 4}));
  EXPECT_EQ(picture.shape(), (Shape{1, 512, 512, 4}));
  EXPECT_EQ(picture.dataType(), DataType::UInt8);
  EXPECT_EQ(loads.distinctFiles(), 137u);
  for (const char* key : {"first_stage_model.decoder.up.1.block.0.nin_shortcut.weight",
                          "first_stage_model.decoder.up.0.block.0.nin_shortcut.weight"})
    EXPECT_TRUE(loads.read(key)) << key;
  EXPECT_FALSE(loads.read("first_stage_model.decoder.up.0.upsample.conv.weight"));

  // Uses a separate recorder, so the encoder's 105 files are counted apart from the decoder's 137.
  testing::LoadRecorder encoderLoads(true);
  ScopedWeightLoadObserver encoderScope(encoderLoads);
  // The encoder takes the picture without a batch axis and returns eight-channel float16 moments.
  Tensor moments = vaeEncoder(graph, "/m", graph.placeholder({512, 512, 4}, DataType::UInt8));
  EXPECT_EQ(moments.shape(), (Shape{1, 64, 64, 8}));
  EXPECT_EQ(moments.dataType(), DataType::Float16);
  EXPECT_EQ(encoderLoads.distinctFiles(), 105u);
  for (const char* key : {"first_stage_model.encoder.down.1.block.0.nin_shortcut.weight",
                          "first_stage_model.encoder.down.2.block.0.nin_shortcut.weight"})
    EXPECT_TRUE(encoderLoads.read(key)) << key;
  EXPECT_FALSE(encoderLoads.read("first_stage_model.encoder.down.3.downsample.conv.weight"));
  // sampleLatent takes the 8-channel moments and a 4-channel input and returns a 4-channel latent.
  EXPECT_EQ(sampleLatent(graph, moments, half({1, 64, 64, 4})).shape(), (Shape{1, 64, 64, 4}));
}

// Loads are recorded in call order, so the three calls produce three entries in that order.
TEST_F(NetworkStructure, DiffusionMathReadsTheScheduleAndTheFloat32Frequencies) {
  Tensor latent = half({1, 64, 64, 4});
  Tensor step = graph.placeholder({1}, DataType::Int32);
  // The same latent and step tensors fill several arguments. Only the loads are checked, not any
  // values.
  ddimStep(graph, "/m", latent, latent, latent, step, step, half({1}));
  timestepEmbedding(graph, "/m", step);
  addNoise(graph, "/m", step, graph.placeholder({29}, DataType::Int32), latent, latent);
  ASSERT_EQ(loads.loads().size(), 3u);
  EXPECT_EQ(loads.loads()[0].key, "alphas_cumprod");
  EXPECT_EQ(loads.loads()[0].shape, Shape{1000});
  EXPECT_EQ(loads.loads()[1].file.filename(), "temb_coefficients_fp32.bin");
  EXPECT_EQ(loads.loads()[1].type, DataType::Float32);
  EXPECT_EQ(loads.loads()[1].shape, Shape{160});
  // addNoise loads alphas_cumprod again rather than sharing ddimStep's load.
  EXPECT_EQ(loads.loads()[2].key, "alphas_cumprod");
}

}  // namespace
}  // namespace tavik::graphs
