// The image-to-image encoder runner: one noise sample for the draw and the forward noising.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "engine/half.h"
#include "pipeline/encoder.h"
#include "pipeline/scheduler.h"
#include "tests/pipeline/runner_test_support.h"

namespace tavik::pipeline {
namespace {

using engine::Shape;
using engine::TensorData;
using testing::kLatent;
using testing::testDevice;
using testing::testQueue;
using testing::toFloats;

// The picture has no batch dimension, unlike kLatent.
const Shape kPicture{64, 64, 4};

// A deterministic RGBA picture for a seed: each byte is the low 8 bits of one mt19937 draw.
TensorData picture(uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(64 * 64 * 4);
  for (auto& b : bytes) b = uint8_t(random());
  return TensorData(testDevice(), std::as_bytes(std::span(bytes)), kPicture, engine::DataType::UInt8);
}

class EncoderTest : public testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    if (IsSkipped()) return;
    // Built only after the skip check, as a scheduler of 28 steps for this model.
    scheduler.emplace(false, model, testDevice(), 28);
  }
  Encoder encoder(int64_t seed) const {
    // The time-step input's length is the schedule's length, so timeStepsData() fits it.
    return Encoder{&testDevice(), model, kPicture, kLatent, {int64_t(scheduler->timeSteps().size())}, seed, false};
  }
  Encoder::Results encode(int64_t seed, int64_t stepIndex) const {
    // The picture is always seed 31, so only the encoder seed varies between calls.
    return encoder(seed).runAll(testQueue(), picture(31), stepIndex, scheduler->timeStepsData());
  }
  std::optional<Scheduler> scheduler;
};

// ||noised - (sqrt(a) x scaled + sqrt(1 - a) x noise)|| / ||noised|| for alphas_cumprod[step].
float noisingError(const Encoder::Results& r, const std::vector<float>& alphas, int64_t step) {
  // Relative RMS gap between `noised` and forward noising at alphas_cumprod[step]. It is small
  // only for the step actually used.
  const double a = alphas[size_t(step)];
  const std::vector<float> scaled = toFloats(r.scaled), noise = toFloats(r.noise);
  std::vector<float> expected(scaled.size());
  for (size_t i = 0; i < scaled.size(); ++i)
    expected[i] = float(std::sqrt(a) * scaled[i] + std::sqrt(1 - a) * noise[i]);
  return testing::relativeRms(toFloats(r.noised), expected);
}

struct Noising {
  const char* name;
  float strength;
  int64_t timeStep;
};

class EncoderNoising : public EncoderTest, public ::testing::WithParamInterface<Noising> {};

// startIndex turns a strength into a schedule index: 0.5 gives time step 491 and 0 gives time step
// 1. Moments have 8 channels against the latent's 4.
TEST_P(EncoderNoising, NoisedToTheTimeStepAtTheStartIndex) {
  const Noising n = GetParam();
  const int64_t index = scheduler->startIndex(n.strength);
  ASSERT_EQ(scheduler->timeSteps()[size_t(index)], n.timeStep);
  const Encoder::Results r = encode(41, index);
  for (const TensorData* t : {&r.noise, &r.latent, &r.scaled, &r.noised}) EXPECT_EQ(t->shape(), kLatent);
  EXPECT_EQ(r.moments.shape(), (Shape{1, 8, 8, 8}));
  EXPECT_EQ(r.noised.dataType(), engine::DataType::Float16);

  // The scale is rounded through float16, matching the value the device multiplies by.
  const double latentScale = engine::halfToFloat(engine::floatToHalf(float(kLatentScale)));
  const std::vector<float> latent = toFloats(r.latent), scaled = toFloats(r.scaled);
  std::vector<float> expectedScaled(latent.size());
  for (size_t i = 0; i < latent.size(); ++i) expectedScaled[i] = float(latentScale * latent[i]);
  EXPECT_LT(testing::relativeRms(scaled, expectedScaled), 1e-3f);

  const std::vector<float> alphas = testing::readHalfFile(model, "alphas_cumprod");
  EXPECT_LT(noisingError(r, alphas, n.timeStep), 2e-3f);
  // The neighbouring time steps are told apart.
  for (int64_t neighbour : {n.timeStep - 35, n.timeStep + 35})
    if (neighbour > 0) {
      // Neighbours 35 steps away must miss by over 1e-2, so the check tells steps apart. For time
      // step 1, the lower neighbour, -34, is skipped.
      EXPECT_GT(noisingError(r, alphas, neighbour), 1e-2f) << neighbour;
    }
}

INSTANTIATE_TEST_SUITE_P(Starts, EncoderNoising,
                         ::testing::Values(Noising{"HalfOf28", 0.5f, 491}, Noising{"StrengthZero", 0.0f, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Same seed, same bytes. A new seed changes the noise and the sampled latent, but not the moments,
// which come from the picture alone. run() must return runAll's noised tensor.
TEST_F(EncoderTest, TheSeedAloneChoosesNoiseAndSample) {
  const Encoder::Results a = encode(41, 14), again = encode(41, 14), other = encode(42, 14);
  EXPECT_EQ(a.noised.readBytes(), again.noised.readBytes());
  EXPECT_NE(a.noise.readBytes(), other.noise.readBytes());
  EXPECT_NE(a.latent.readBytes(), other.latent.readBytes());
  EXPECT_EQ(a.moments.readBytes(), other.moments.readBytes());
  EXPECT_EQ(encoder(41).run(testQueue(), picture(31), 14, scheduler->timeStepsData()).readBytes(),
            a.noised.readBytes());
}

TEST_F(EncoderTest, StartIndexOutsideTheListAndMismatchedPictureAreRefused) {
  const TensorData image = picture(31), timeSteps = scheduler->timeStepsData();
  // -1 and one past the last index both fall outside the schedule.
  for (int64_t index : {int64_t(-1), int64_t(scheduler->timeSteps().size())})
    EXPECT_THROW(encoder(41).run(testQueue(), image, index, timeSteps), std::invalid_argument) << index;
  Encoder wrongLatent = encoder(41);
  // A 16×16 latent does not match what a 64×64 picture encodes to, so run must refuse it.
  wrongLatent.outShape = {1, 16, 16, 4};
  EXPECT_THROW(wrongLatent.run(testQueue(), image, 14, timeSteps), std::invalid_argument);
}

}  // namespace
}  // namespace tavik::pipeline
