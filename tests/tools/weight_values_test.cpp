/*
 * Tests fillValues and valueKind, which fill any element range of a WeightFile with values fixed
 * by the seed, the key and each element's index. file() builds a WeightFile named by the
 * float16/float32 rule, fill() runs fillValues into a fresh buffer sized by the element size, and
 * halves() turns float16 bytes into floats for checking. The tests cover piecewise equality, each
 * kind's centre, spread and bound, fixed tables that ignore the seed, and refusal of keys, shapes
 * or ranges that cannot be placed.
 */
#include "tools/model-folder/weight_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/half.h"

namespace tavik::modelfolder {
namespace {

using engine::DataType;

WeightFile file(std::string key, engine::Shape shape, DataType type = DataType::Float16) {
  // Float32 files end in "_fp32.bin" and all others in ".bin".
  std::string name = key + (type == DataType::Float32 ? "_fp32.bin" : ".bin");
  return {std::move(key), std::move(name), std::move(shape), type, "test"};
}

std::vector<std::byte> fill(const WeightFile& f, uint64_t seed, int64_t first, int64_t count) {
  // Exactly count elements, 2 bytes each for float16 and 4 for float32.
  std::vector<std::byte> out(size_t(count) * engine::elementSize(f.type));
  fillValues(f, seed, first, count, out.data());
  return out;
}

std::vector<float> halves(const std::vector<std::byte>& bytes) {
  // Two bytes per float16 value, read in host order.
  std::vector<float> values(bytes.size() / 2);
  engine::halfToFloat(reinterpret_cast<const uint16_t*>(bytes.data()), values.data(), values.size());
  return values;
}

TEST(WeightValues, AnyPartOfAFileIsTheSameWhereverItIsMade) {
  const WeightFile conv = file("model.diffusion_model.input_blocks.1.0.in_layers.2.weight", {320, 320, 3, 3});
  const int64_t total = 320 * 320 * 9;
  const auto whole = fill(conv, 7, 0, total);
  std::vector<std::byte> pieces;
  // Cuts at elements 1 and 4096, so the pieces join into the whole only if each value depends on
  // its index and not on where the range started.
  for (auto [first, count] : {std::pair<int64_t, int64_t>{0, 1}, {1, 4095}, {4096, total - 4096}}) {
    const auto part = fill(conv, 7, first, count);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(whole, pieces);
  // A repeated call gives the same bytes, so no state carries between calls.
  EXPECT_EQ(whole, fill(conv, 7, 0, total));

  // Another seed or another key gives other values (almost every element differs).
  auto differing = [&](const std::vector<std::byte>& other) {
    const auto a = halves(whole), b = halves(other);
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
    return double(n) / double(a.size());
  };
  // 0.95 leaves room for the few float16 values that match by chance.
  EXPECT_GT(differing(fill(conv, 8, 0, total)), 0.95);
  WeightFile sibling = conv;
  sibling.key = "model.diffusion_model.input_blocks.2.0.in_layers.2.weight";
  EXPECT_GT(differing(fill(sibling, 7, 0, total)), 0.95);
}

TEST(WeightValues, EachKindHasItsScaleAndStaysBounded) {
  struct Case {
    WeightFile file;
    ValueKind kind;
    double center, spread;
  };
  const std::vector<Case> cases = {
      {file("first_stage_model.encoder.conv_in.weight", {128, 3, 3, 3}), ValueKind::Projection, 0.0,
       1.0 / std::sqrt(27.0)},
      {file("model.diffusion_model.time_embed.0.weight", {1280, 320, 1, 1}), ValueKind::Projection, 0.0,
       1.0 / std::sqrt(320.0)},
      {file("model.diffusion_model.out.0.weight", {1, 1, 1, 32, 10}), ValueKind::NormScale, 1.0, 0.1},
      {file("cond_stage_model.transformer.text_model.final_layer_norm.weight", {1, 1, 768}), ValueKind::NormScale,
       1.0, 0.1},
      {file("cond_stage_model.transformer.text_model.final_layer_norm.bias", {1, 1, 768}), ValueKind::NormShift,
       0.0, 0.05},
      {file("model.diffusion_model.out.0.bias", {1, 1, 1, 32, 10}), ValueKind::NormShift, 0.0, 0.05},
      {file("model.diffusion_model.out.2.bias", {1, 1, 1, 4}), ValueKind::Bias, 0.0, 0.02},
      {file("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight", {1, 49408, 768}),
       ValueKind::Embedding, 0.0, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.key);
    EXPECT_EQ(valueKind(c.file), c.kind);
    // At most 200000 elements; the token embedding has 49408*768, far more than the estimate
    // needs.
    const int64_t count = std::min<int64_t>(engine::elementCount(c.file.shape), 200000);
    const auto values = halves(fill(c.file, 1, 0, count));
    double sum = 0.0, sum2 = 0.0, largest = 0.0;
    for (float v : values) {
      sum += v;
      // The spread is measured about the expected centre, not the sample mean.
      sum2 += (v - c.center) * (v - c.center);
      largest = std::max(largest, std::abs(v - c.center));
    }
    // A projection's spread is 1/sqrt(fan-in): conv_in has 3*3*3 = 27 inputs, giving about 0.192.
    const double mean = sum / double(count), spread = std::sqrt(sum2 / double(count));
    // Small files give loose estimates; the bound is exact (four uniforms, +-2 sqrt(3)).
    const double slack = count < 1000 ? 0.35 : 0.05;
    EXPECT_NEAR(mean, c.center, c.spread * slack);
    EXPECT_NEAR(spread, c.spread, c.spread * slack);
    // 3.47 is just above 2*sqrt(3), about 3.464, and 1e-3 absorbs float16 rounding.
    EXPECT_LE(largest, c.spread * 3.47 + 1e-3);
  }
}

TEST(WeightValues, FixedTablesHoldTheScheduleFrequenciesMaskAndPreview) {
  const auto schedule = halves(fill(file("alphas_cumprod", {1000}), 1, 0, 1000));
  // The table is stored as float16, so the expected value goes through the same rounding.
  EXPECT_FLOAT_EQ(schedule[0], engine::roundToHalf(1.0f - 0.00085f));
  // A cumulative product of values at most 1 can never increase.
  for (size_t i = 1; i < schedule.size(); ++i) EXPECT_LE(schedule[i], schedule[i - 1]) << i;
  EXPECT_NEAR(schedule[999], 0.00466, 0.00005);
  EXPECT_NEAR(schedule[500], 0.2763, 0.0005);

  const auto frequencyBytes = fill(file("temb_coefficients", {160}, DataType::Float32), 1, 0, 160);
  std::vector<float> frequencies(160);
  std::memcpy(frequencies.data(), frequencyBytes.data(), frequencyBytes.size());
  // Entry i is exp(-ln(10000)*i/160): i = 0 gives 1 and i = 80 gives 10000^-0.5 = 0.01.
  EXPECT_EQ(frequencies[0], 1.0f);
  EXPECT_FLOAT_EQ(frequencies[80], 0.01f);
  EXPECT_FLOAT_EQ(frequencies[159], float(std::exp(-std::log(10000.0) * 159 / 160)));

  // Entries above the diagonal hold -65504, the most negative finite float16; the diagonal and
  // below hold 0.
  const auto mask = halves(fill(file("causal_mask", {1, 1, 77, 77}), 1, 0, 77 * 77));
  for (int row = 0; row < 77; ++row)
    for (int column = 0; column < 77; ++column)
      ASSERT_EQ(mask[size_t(row * 77 + column)], column > row ? -65504.0f : 0.0f) << row << "," << column;

  // The preview of a zero latent is mid grey.
  const auto bias = halves(fill(file("aux_output_conv.bias", {1, 1, 1, 3}), 1, 0, 3));
  // With a zero latent the output is the bias alone, 0.5 in each of the three channels.
  EXPECT_EQ(bias, std::vector<float>(3, 0.5f));
  EXPECT_EQ(valueKind(file("aux_output_conv.weight", {3, 4, 1, 1})), ValueKind::PreviewWeight);
  // Fixed values ignore the seed.
  EXPECT_EQ(fill(file("causal_mask", {1, 1, 77, 77}), 1, 0, 77), fill(file("causal_mask", {1, 1, 77, 77}), 2, 0, 77));
}

TEST(WeightValues, RefusesWhatItCannotPlace) {
  EXPECT_THROW(valueKind(file("model.diffusion_model.unknown", {4})), std::runtime_error);
  // This key is refused with a two-dimensional shape.
  EXPECT_THROW(valueKind(file("model.diffusion_model.out.2.weight", {4, 320})), std::runtime_error);
  std::vector<std::byte> out(64);
  // A 999-entry shape does not fit the fixed 1000-entry schedule.
  EXPECT_THROW(fillValues(file("alphas_cumprod", {999}), 1, 0, 16, out.data()), std::runtime_error);
  // Starting at 2 with count 3 reaches element 4 of a 4-element file, one past its end.
  EXPECT_THROW(fillValues(file("model.diffusion_model.out.2.bias", {1, 1, 1, 4}), 1, 2, 3, out.data()),
               std::out_of_range);
}

}  // namespace
}  // namespace tavik::modelfolder
