// The UNet runner: three executables chained through their feed lists, in both modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "graphs/unet.h"
#include "pipeline/runner_error.h"
#include "pipeline/unet.h"
#include "tests/pipeline/runner_test_support.h"

namespace tavik::pipeline {
namespace {

using engine::DataType;
using engine::Shape;
using engine::Tensor;
using engine::TensorData;
using testing::halfData;
using testing::kLatent;
using testing::sharedUNet;
using testing::testQueue;
using testing::toFloats;

// Tests the UNet runner, which splits the network into head, body and tail executables (exe0,
// exe1, exe2) and chains them. Each stage's outputs, in the order given by shp0 or shp1, plus the
// context appended last, are matched to the next stage's feeds through idx1 or idx2. Most tests
// run in both modes: batched (false), with a context batch of 2, and slow (true), with a batch of
// 1; sharedUNet supplies one runner per mode. Failures must raise a RunnerError naming the runner
// and the stage. kContextRow is a single 1×77×768 context row.
const Shape kContextRow{1, 77, 768};

// Random Float16 values filling the shape, with distinct seeds keeping each input repeatable and
// unlike the others.
TensorData values(const Shape& shape, uint32_t seed) {
  return halfData(shape, graphs::testing::randomValues(size_t(engine::elementCount(shape)), seed));
}

std::string modeName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Slow" : "Batched"; }

class UNetTest : public testing::RunnerTest {};

class UNetModes : public testing::RunnerTest, public ::testing::WithParamInterface<bool> {};

// The chaining is what is under test: the whole graph runs on the optimised plan too, whose
// agreement with the plain interpreter on the whole UNet the network tests show.
TEST_P(UNetModes, ChainedStagesEqualOneWholeGraph) {
  const bool slow = GetParam();
  const UNet& unet = sharedUNet(slow);
  const TensorData x = values(kLatent, 1), temb = values({1, 320}, 2), context = values(unet.contextShape(), 3);

  engine::Graph whole;
  const Tensor xIn = whole.placeholder(kLatent, DataType::Float16);
  const Tensor tembIn = whole.placeholder({1, 320}, DataType::Float16);
  const Tensor contextIn = whole.placeholder(unet.contextShape(), DataType::Float16);
  std::vector<Tensor> list = graphs::unetHead(whole, model, xIn, tembIn, contextIn, kUNetPrefix, slow);
  // The context goes after the head's outputs, the same last position the tables give it, before
  // the body consumes the list.
  list.push_back(contextIn);
  list = graphs::unetBody(whole, model, list, kUNetPrefix, slow);
  list.push_back(contextIn);
  const Tensor eta = graphs::unetTail(whole, model, list, kUNetPrefix, slow);
  const std::vector<float> expected = toFloats(graphs::testing::runOne(
      whole, {{xIn, x}, {tembIn, temb}, {contextIn, context}}, eta, engine::Executor::Optimised));

  const TensorData chained = unet.run(testQueue(), x, context, temb);
  // The output batch follows the context's batch, 2 when batched and 1 when slow, over an 8×8
  // latent with 4 channels.
  ASSERT_EQ(chained.shape(), (Shape{unet.contextShape()[0], 8, 8, 4}));
  EXPECT_LT(testing::relativeRms(toFloats(chained), expected), testing::planTolerance());
}

TEST_P(UNetModes, ContextPlaceholdersAndTables) {
  const bool slow = GetParam();
  const UNet& unet = sharedUNet(slow);
  // The head hands 14 tensors to the body and the body hands 9 to the tail, so each table has one
  // more entry, the context: 15 and 10.
  EXPECT_EQ(unet.shp0().size(), 14u);
  EXPECT_EQ(unet.shp1().size(), 9u);
  EXPECT_EQ(unet.idx1().size(), 15u);
  EXPECT_EQ(unet.idx2().size(), 10u);
  const Shape context{slow ? 1 : 2, 77, 768};
  for (const engine::Executable* exe : {&unet.exe0(), &unet.exe1(), &unet.exe2()}) {
    const auto& feeds = exe->feedTensors();
    // Each stage has exactly one feed shaped like the context, and every feed is Float16.
    EXPECT_EQ(std::count_if(feeds.begin(), feeds.end(), [&](const Tensor& t) { return t.shape() == context; }), 1);
    EXPECT_TRUE(std::all_of(feeds.begin(), feeds.end(), [](const Tensor& t) {
      return t.dataType() == DataType::Float16;
    }));
  }
  // The context is the last entry of both tables.
  for (const auto* table : {&unet.idx1(), &unet.idx2()}) {
    // This finds the entry whose placeholder has the context's shape; its index must be size minus
    // one, for example 14 in the body's table of 15.
    const auto last = std::find_if(table->begin(), table->end(),
                                   [&](const auto& entry) { return entry.first.shape() == context; });
    ASSERT_NE(last, table->end());
    EXPECT_EQ(last->second, int64_t(table->size()) - 1);
  }
}

TEST_P(UNetModes, InputsReachTheirPlaceholdersInAnyFeedOrder) {
  const UNet& unet = sharedUNet(GetParam());
  // The three head inputs have three different shapes, so matching shapes is enough to show that
  // each reached its own placeholder.
  const TensorData head[] = {values(kLatent, 4), values(unet.contextShape(), 5), values({1, 320}, 6)};
  std::vector<Tensor> feeds = unet.exe0().feedTensors();
  std::mt19937 random(7);
  for (int round = 0; round < 3; ++round) {
    // A fixed seed gives three different but repeatable feed orders.
    std::shuffle(feeds.begin(), feeds.end(), random);
    const std::vector<TensorData> ordered = UNet::headInputs(head, feeds);
    ASSERT_EQ(ordered.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(ordered[i].shape(), feeds[i].shape());
  }

  std::vector<TensorData> body;
  // The body's input list follows the table's layout: the head's output shapes in order, then the
  // context.
  for (const Shape& shape : unet.shp0()) body.push_back(TensorData(testing::testDevice(), shape, DataType::Float16));
  body.push_back(head[1]);
  feeds = unet.exe1().feedTensors();
  for (int round = 0; round < 3; ++round) {
    std::shuffle(feeds.begin(), feeds.end(), random);
    const std::vector<TensorData> ordered = UNet::stageInputs(body, feeds, unet.idx1(), "body");
    ASSERT_EQ(ordered.size(), feeds.size());
    for (size_t i = 0; i < feeds.size(); ++i)
      EXPECT_EQ(ordered[i].bytes(), body[size_t(unet.idx1().at(feeds[i]))].bytes()) << "feed " << i;
  }
}

TEST_P(UNetModes, MissingOrDoubledInputsAreErrorsNamingTheStage) {
  const UNet& unet = sharedUNet(GetParam());
  const TensorData x = values(kLatent, 8), context = values(unet.contextShape(), 9), temb = values({1, 320}, 10);
  // One list leaves out temb and the other repeats the latent; both must be refused as errors of
  // the head.
  const TensorData noTemb[] = {x, context};
  const TensorData twoLatents[] = {x, context, temb, x};
  for (std::span<const TensorData> given : {std::span<const TensorData>(noTemb), std::span<const TensorData>(twoLatents)}) {
    try {
      UNet::headInputs(given, unet.exe0().feedTensors());
      ADD_FAILURE() << given.size() << " head inputs accepted";
    } catch (const RunnerError& e) {
      EXPECT_EQ(e.stage(), "head") << e.what();
    }
  }
  // A feed of another stage is in no table: never the value at index 0 in its place.
  std::vector<TensorData> tail(unet.shp1().size() + 1, context);
  try {
    UNet::stageInputs(tail, unet.exe1().feedTensors(), unet.idx2(), "tail");
    ADD_FAILURE() << "body placeholders taken from the tail's table";
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.runner(), "UNet");
    EXPECT_EQ(e.stage(), "tail");
  }
}

TEST_F(UNetTest, AStageThatCannotBeBuiltNamesItself) {
  const graphs::testing::TempFolder empty;
  try {
    // An empty folder has no weight files, so building fails at the head.
    UNet unet(testing::testDevice(), empty.path(), kLatent, true, false);
    ADD_FAILURE() << "a UNet without weight files";
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.runner(), "UNet");
    EXPECT_EQ(e.stage(), "head");
    // rethrow_if_nested rethrows the cause stored inside the RunnerError, which must be the weight
    // file error.
    EXPECT_THROW(std::rethrow_if_nested(e), graphs::WeightFileError);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UNetModes, ::testing::Values(false, true), modeName);

TEST_F(UNetTest, GuidedRunEqualsTwoPlainRunsUnconditionalFirst) {
  const UNet& guided = sharedUNet(false);
  // The slow runner, with its batch of 1, gives each reference one context at a time.
  const UNet& slow = sharedUNet(true);
  const TensorData x = values(kLatent, 11), temb = values({1, 320}, 12);
  const TensorData uncond = values(kContextRow, 13), cond = values(kContextRow, 14);

  // runGuided returns the unconditional result first, each at the latent's own shape.
  const auto [etaUncond, etaCond] = guided.runGuided(testQueue(), x, uncond, cond, temb);
  ASSERT_EQ(etaUncond.shape(), kLatent);
  ASSERT_EQ(etaCond.shape(), kLatent);
  const TensorData plainUncond = slow.run(testQueue(), x, uncond, temb);
  const TensorData plainCond = slow.run(testQueue(), x, cond, temb);
  ASSERT_EQ(plainUncond.shape(), kLatent);
  const float tolerance = testing::planTolerance();
  EXPECT_LT(testing::relativeRms(toFloats(etaUncond), toFloats(plainUncond)), tolerance);
  EXPECT_LT(testing::relativeRms(toFloats(etaCond), toFloats(plainCond)), tolerance);
  // The contexts matter far more than the tolerance, so a swap would show.
  EXPECT_GT(testing::relativeRms(toFloats(plainCond), toFloats(plainUncond)), 3 * tolerance);

  // Passing the contexts in the other order must swap the two outputs within the tolerance.
  const auto [swappedUncond, swappedCond] = guided.runGuided(testQueue(), x, cond, uncond, temb);
  EXPECT_LT(testing::relativeRms(toFloats(swappedUncond), toFloats(etaCond)), tolerance);
  EXPECT_LT(testing::relativeRms(toFloats(swappedCond), toFloats(etaUncond)), tolerance);
}

TEST_F(UNetTest, GuidedRunOnTheLowMemoryFormIsRefused) {
  const TensorData x = values(kLatent, 15), temb = values({1, 320}, 16), context = values(kContextRow, 17);
  try {
    // The slow form, whose context batch is 1, must refuse a guided run with an error naming the
    // UNet.
    sharedUNet(true).runGuided(testQueue(), x, context, context, temb);
    ADD_FAILURE() << "guided run on a slow UNet";
  } catch (const RunnerError& e) {
    EXPECT_EQ(e.runner(), "UNet");
  }
}

}  // namespace
}  // namespace tavik::pipeline
