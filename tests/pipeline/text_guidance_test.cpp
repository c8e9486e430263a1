// The text guidance runner: both prompts in one run, the negative prompt's context first.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipeline/text_guidance.h"
#include "tests/graphs/graph_test_support.h"
#include "tests/pipeline/runner_test_support.h"
#include "tokeniser/tokeniser_error.h"

namespace tavik::pipeline {
namespace {

using engine::TensorData;
using testing::testDevice;
using testing::testQueue;
using testing::toFloats;

// Tests the text guidance runner, which turns two prompts into two conditioning contexts in one
// run and returns the unconditional one first. The fixture skips every test when the generated
// model folder lacks the merges file. It shares one TextGuidance across all tests through a
// function-local static, so the model loads once per process.
class TextGuidanceTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // When the base fixture has already skipped, return before checking for the merges file.
    if (IsSkipped()) return;
    if (!std::filesystem::exists(model / "bpe_simple_vocab_16e6.txt"))
      GTEST_SKIP() << "the generated model folder has no merges file";
  }
  static const TextGuidance& guidance() {
    // This is built on first use, which happens only after SetUp has confirmed that the merges
    // file exists.
    static const TextGuidance built(testDevice(), testing::testModel(), false);
    return built;
  }
};

TEST_F(TextGuidanceTest, ContextsAreFloat16RowsOfTheBatch) {
  // Each context is one row of the batch, 1×77×768 in Float16, and different prompts must give
  // different values.
  const auto [uncond, cond] = guidance().run(testQueue(), "a red house by the sea", "blurry");
  for (const TensorData* context : {&uncond, &cond}) {
    EXPECT_EQ(context->shape(), (engine::Shape{1, 77, 768}));
    EXPECT_EQ(context->dataType(), engine::DataType::Float16);
  }
  EXPECT_NE(toFloats(uncond), toFloats(cond));
}

TEST_F(TextGuidanceTest, EqualPromptsGiveEqualContexts) {
  // The empty prompt is tested too, so it must encode the same way in both positions.
  for (const char* prompt : {"", "an old lighthouse at night"}) {
    const auto [uncond, cond] = guidance().run(testQueue(), prompt, prompt);
    EXPECT_EQ(toFloats(uncond), toFloats(cond)) << '"' << prompt << '"';
  }
}

TEST_F(TextGuidanceTest, SwappingThePromptsSwapsTheContexts) {
  // Swapping the two prompts must swap the outputs exactly, which shows that neither position gets
  // different treatment.
  const auto [u1, c1] = guidance().run(testQueue(), "a cat on a sofa", "low quality, text");
  const auto [u2, c2] = guidance().run(testQueue(), "low quality, text", "a cat on a sofa");
  EXPECT_EQ(toFloats(u1), toFloats(c2));
  EXPECT_EQ(toFloats(c1), toFloats(u2));
}

TEST_F(TextGuidanceTest, ADamagedMergesFileIsTheTokenisersError) {
  const graphs::testing::TempFolder folder;
  // A merges file holding only a version line and one merge is enough to fail, and the constructor
  // must let the tokeniser's error type escape.
  std::ofstream(folder.path() / "bpe_simple_vocab_16e6.txt") << "#version: 0.2\ne r\n";
  EXPECT_THROW(TextGuidance(testDevice(), folder.path(), false), tokeniser::TokeniserError);
}

}  // namespace
}  // namespace tavik::pipeline
