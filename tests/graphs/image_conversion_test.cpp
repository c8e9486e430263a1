/*
 * Tests the conversions between tensors and pictures. rgba8Image adds graph steps that turn
 * float16 RGB values into UInt8 RGBA with an opaque fourth byte, and it is checked on each
 * executor. cgImage wraps four-byte NHWC UInt8 tensor data as a platform picture whose format
 * skips the last byte, and returns nothing for any other data. tensorDataWithImage copies a packed
 * RGBA8 picture byte for byte and converts other layouts, dropping row padding and appending 255
 * as the fourth byte.
 */
#include "graphs/image_conversion.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::Executor;
using engine::Shape;
using engine::Tensor;
using platform::Image;

// The suite is instantiated over testing::kBothExecutors, so each expectation runs once per
// executor.
class Rgba8Image : public ::testing::TestWithParam<Executor> {};

// Worked values: 1.2 clamps to 1 and gives 255, -0.3 clamps to 0, and 0.25 * 255 = 63.75 rounds to
// 64. The second pixel's 0.5 * 255 = 127.5 lies exactly halfway, so either rounding is accepted.
TEST_P(Rgba8Image, ClampsScalesRoundsAndAddsOpaqueAlpha) {
  // pixel: R, G, B
  const std::vector<float> x{1.2f, -0.3f, 0.25f, 0.5f, 1.0f, 0.0f};  // [1, 1, 2, 3]
  engine::Graph graph;
  Tensor in = graph.placeholder({1, 1, 2, 3}, DataType::Float16);
  Tensor out = rgba8Image(graph, in);
  ASSERT_EQ(out.shape(), (Shape{1, 1, 2, 4}));
  ASSERT_EQ(out.dataType(), DataType::UInt8);
  // toFloats widens the UInt8 result so it can be compared with integer literals.
  auto bytes = testing::toFloats(testing::runOne(graph, {{in, testing::halfData(in.shape(), x)}}, out, GetParam()));
  // Bytes 0 to 3 are the first pixel and bytes 4 to 7 the second, so indices 3 and 7 hold the
  // added alpha.
  EXPECT_EQ(bytes[0], 255);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 64);
  EXPECT_EQ(bytes[3], 255);
  EXPECT_TRUE(bytes[4] == 127 || bytes[4] == 128) << bytes[4];
  EXPECT_EQ(bytes[5], 255);
  EXPECT_EQ(bytes[6], 0);
  EXPECT_EQ(bytes[7], 255);
}

INSTANTIATE_TEST_SUITE_P(Executors, Rgba8Image, testing::kBothExecutors, testing::ExecutorParamName());

// Repeats the four-byte `pixel` elementCount / 4 times, so a shape ending in 4 gets one copy per
// pixel.
engine::TensorData filled(const Shape& shape, std::vector<uint8_t> pixel) {
  std::vector<uint8_t> bytes;
  for (int64_t i = 0; i < engine::elementCount(shape) / 4; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
  return engine::TensorData(testing::testDevice(), std::as_bytes(std::span(bytes)), shape, DataType::UInt8);
}

TEST(CgImage, PackedBytesBecomeAPictureThatIgnoresTheFourthByte) {
  // The two pictures differ only in the fourth byte (255 against 0). With SkipLast they must give
  // identical pixels.
  auto opaque = cgImage(filled({1, 512, 512, 4}, {10, 20, 30, 255}));
  auto clear = cgImage(filled({1, 512, 512, 4}, {10, 20, 30, 0}));
  ASSERT_TRUE(opaque && clear);
  EXPECT_EQ(opaque->width(), 512);
  EXPECT_EQ(opaque->height(), 512);
  // 512 pixels times 4 bytes is 2048, so rows carry no padding.
  EXPECT_EQ(opaque->bytesPerRow(), 2048u);
  EXPECT_EQ(opaque->format().alpha, platform::AlphaInfo::SkipLast);
  const std::vector<uint8_t> pixels = opaque->packedRGBA8();
  for (size_t i = 0; i < pixels.size(); i += 4) {
    ASSERT_EQ(pixels[i], 10);
    ASSERT_EQ(pixels[i + 1], 20);
    ASSERT_EQ(pixels[i + 2], 30);
  }
  EXPECT_EQ(clear->packedRGBA8(), pixels);
}

// The four rejected inputs are float32 data, a rank-3 shape with no batch axis, three channels,
// and empty data.
TEST(CgImage, NoPictureFromDataThatIsNotFourByteNhwc) {
  const float values[12] = {};
  EXPECT_FALSE(cgImage(engine::TensorData(testing::testDevice(), std::as_bytes(std::span(values)), {1, 1, 3, 4},
                                          DataType::Float32)));
  EXPECT_FALSE(cgImage(filled({2, 2, 4}, {1, 2, 3, 4})));
  EXPECT_FALSE(cgImage(engine::TensorData(testing::testDevice(), {1, 2, 2, 3}, DataType::UInt8)));
  EXPECT_FALSE(cgImage(engine::TensorData()));
}

TEST(TensorDataWithImage, PackedRgbaBytesAsTheyAreOthersConvertedFirst) {
  std::vector<uint8_t> rgba(512 * 512 * 4);
  // Multiplying by 7 and truncating to a byte gives varied bytes, so a reordered copy would not
  // compare equal.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7);
  engine::TensorData packed = tensorDataWithImage(testing::testDevice(), Image::rgba8(512, 512, rgba));
  // The result has no batch axis: [height, width, 4].
  EXPECT_EQ(packed.shape(), (Shape{512, 512, 4}));
  EXPECT_EQ(packed.dataType(), DataType::UInt8);
  auto view = packed.view<uint8_t>();
  EXPECT_EQ(std::vector<uint8_t>(view.begin(), view.end()), rgba);

  // 2x2 RGB with two padding bytes per row.
  const Image rgb(2, 2, 8, {8, 3, platform::AlphaInfo::None},
                  std::make_shared<const std::vector<uint8_t>>(
                      std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}));
  // The row stride is 8 bytes, of which 6 hold pixels. The conversion skips the two padding bytes
  // and appends 255 after each pixel.
  engine::TensorData converted = tensorDataWithImage(testing::testDevice(), rgb);
  EXPECT_EQ(converted.shape(), (Shape{2, 2, 4}));
  auto bytes = converted.view<uint8_t>();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()),
            (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255}));
}

}  // namespace
}  // namespace tavik::graphs
