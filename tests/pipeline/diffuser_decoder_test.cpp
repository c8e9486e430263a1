// The sampler step with its preview head, and the decoder runner.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/half.h"
#include "pipeline/decoder.h"
#include "pipeline/diffuser.h"
#include "tests/pipeline/runner_test_support.h"

namespace tavik::pipeline {
namespace {

using engine::Shape;
using engine::TensorData;
using testing::halfData;
using testing::kLatent;
using testing::testDevice;
using testing::testQueue;
using testing::toFloats;

// The element count of a kLatent tensor. Every prediction and latent vector here must have this
// length for halfData.
const size_t kLatentSize = 8 * 8 * 4;

// A one-element float tensor carrying the guidance scale into the step.
TensorData scale(float value) { return graphs::testing::floatData({1}, std::span(&value, 1)); }

class DiffuserTest : public testing::RunnerTest {
 protected:
  // Returns before building inputs when the base fixture skipped, so skipped tests do no random
  // setup.
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped()) return;
    x = graphs::testing::randomValues(kLatentSize, 21);
    uncond = graphs::testing::randomValues(kLatentSize, 22);
    // Close to the unconditional prediction, so the tanh of the scaled difference stays far
    // from saturation and the scale shows in the result.
    cond = uncond;
    // Small offsets keep cond within a narrow band around uncond.
    const auto offsets = graphs::testing::randomValues(kLatentSize, 23, 0.03f);
    for (size_t i = 0; i < kLatentSize; ++i) cond[i] += offsets[i];
  }
  static Diffuser& diffuser() {
    // A function-local static, built on first use and then shared by every test in the process.
    static Diffuser built(false, testing::testModel(), testDevice(), kLatent);
    return built;
  }
  // The next latent of one step from 981 (size 35) with the given predictions and scale.
  std::vector<uint8_t> step(const std::vector<float>& etaUncond, const std::vector<float>& etaCond, float guidance) {
    // The result is returned as raw bytes, so comparisons between steps are bitwise.
    auto [next, preview] = diffuser().run(testQueue(), halfData(kLatent, x), 981, 35, halfData(kLatent, etaUncond),
                                          halfData(kLatent, etaCond), scale(guidance));
    const auto bytes = next.view<uint8_t>();
    return {bytes.begin(), bytes.end()};
  }
  std::vector<float> x, uncond, cond;
};

// 11.3 is not a float16 value. Float16 values in [8, 16) are spaced 1/128 apart, so 11.3 × 128 =
// 1446.4 rounds to 1446/128 = 11.296875, which gives identical bytes. 11.25, which is 1440/128,
// must differ.
TEST_F(DiffuserTest, GuidanceActsAsItsFloat16Value) {
  const auto at113 = step(uncond, cond, 11.3f);
  EXPECT_EQ(at113, step(uncond, cond, 11.296875f));
  EXPECT_NE(at113, step(uncond, cond, 11.25f));
}

// The step depends on cond minus uncond through tanh, so exchanging the two must change the
// output.
TEST_F(DiffuserTest, SwappingThePredictionsChangesTheStep) {
  EXPECT_NE(step(uncond, cond, 7.5f), step(cond, uncond, 7.5f));
}

// The preview is RGBA bytes at eight times the latent's 8×8 size. Every fourth byte is alpha, and
// all of them must be 255.
TEST_F(DiffuserTest, StepAndOpaquePreviewOfTheLatentsSize) {
  auto [next, preview] = diffuser().run(testQueue(), halfData(kLatent, x), 501, 35, halfData(kLatent, uncond),
                                        halfData(kLatent, cond), scale(7.5f));
  EXPECT_EQ(next.shape(), kLatent);
  EXPECT_EQ(next.dataType(), engine::DataType::Float16);
  ASSERT_TRUE(preview.has_value());
  ASSERT_EQ(preview->shape(), (Shape{1, 64, 64, 4}));
  ASSERT_EQ(preview->dataType(), engine::DataType::UInt8);
  const auto pixels = preview->view<uint8_t>();
  for (size_t i = 3; i < pixels.size(); i += 4) ASSERT_EQ(pixels[i], 255) << "pixel " << i / 4;
}

// Rebuilds the step in double. It computes eta = uncond + tanh((cond - uncond) × guidance), then
// the predicted x0, then moves x0 to the previous step's alpha with no fresh noise. Inputs pass
// through float16 via h, as the device sees them.
TEST_F(DiffuserTest, StepFromTimeStepOneMatchesTheDdimFormula) {
  const float guidance = 7.5f;
  auto [next, preview] = diffuser().run(testQueue(), halfData(kLatent, x), 1, 35, halfData(kLatent, uncond),
                                        halfData(kLatent, cond), scale(guidance));
  const std::vector<float> alphas = testing::readHalfFile(model, "alphas_cumprod");
  const double a = alphas[1], aPrev = alphas[0];  // 1 - 35 is clamped to step 0
  const auto h = [](float v) { return double(engine::halfToFloat(engine::floatToHalf(v))); };
  const std::vector<float> actual = toFloats(next);
  for (size_t i = 0; i < kLatentSize; ++i) {
    const double eta = h(uncond[i]) + std::tanh((h(cond[i]) - h(uncond[i])) * guidance);
    const double x0 = (h(x[i]) - std::sqrt(1 - a) * eta) / std::sqrt(a);
    const double expected = std::sqrt(aPrev) * x0 + std::sqrt(1 - aPrev) * eta;
    // The relative-plus-absolute tolerance allows for the float16 output.
    ASSERT_NEAR(actual[i], expected, 4e-3 * (1 + std::fabs(expected))) << i;
  }
}

TEST_F(DiffuserTest, TimeStepsOutsideTheScheduleAreRefused) {
  const TensorData latent = halfData(kLatent, x), u = halfData(kLatent, uncond), c = halfData(kLatent, cond);
  // A negative time step, 1000, and a negative step size each must throw invalid_argument.
  for (auto [timestep, size] : {std::pair<int64_t, int64_t>{-1, 35}, {1000, 35}, {501, -1}}) {
    EXPECT_THROW(diffuser().run(testQueue(), latent, timestep, size, u, c, scale(7.5f)), std::invalid_argument)
        << timestep << " by " << size;
  }
}

using DecoderTest = testing::RunnerTest;

// Unlike the diffuser, this decoder is built inside the test. Two runs on the same latent must
// give identical bytes, at 64×64 from an 8×8 latent.
TEST_F(DecoderTest, DecodesAreRepeatableAndEightTimesLarger) {
  const Decoder decoder{false, kLatent, model, &testDevice()};
  const TensorData latent = halfData(kLatent, graphs::testing::randomValues(kLatentSize, 24));
  const TensorData first = decoder.run(testQueue(), latent);
  ASSERT_EQ(first.shape(), (Shape{1, 64, 64, 4}));
  ASSERT_EQ(first.dataType(), engine::DataType::UInt8);
  EXPECT_EQ(first.readBytes(), decoder.run(testQueue(), latent).readBytes());
}

}  // namespace
}  // namespace tavik::pipeline
