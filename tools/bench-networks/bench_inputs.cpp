/*
 * Builds benchmark tensors from fixed seeds, so every run gets identical data. Each helper fills a
 * host vector and wraps its bytes in a TensorData on the given device, with the matching data
 * type.
 */
#include "tools/bench-networks/bench_inputs.h"

#include <random>
#include <span>
#include <vector>

#include "engine/half.h"

namespace tavik::bench {

using engine::DataType;
using engine::Shape;
using engine::TensorData;

TensorData normalHalves(engine::Device& device, const Shape& shape, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal;
  std::vector<uint16_t> halves(size_t(engine::elementCount(shape)));
  for (auto& h : halves) h = engine::floatToHalf(normal(random));
  return TensorData(device, std::as_bytes(std::span(halves)), shape, DataType::Float16);
}

TensorData tokenRows(engine::Device& device) {
  // Every slot starts as the end id 49407. Row 0 then gets random ids at positions 1 to 6, and row
  // 1 at positions 1 to 23.
  std::vector<int32_t> tokens(2 * 77, 49407);
  std::mt19937 random(3);
  for (int row = 0; row < 2; ++row) {
    tokens[size_t(row * 77)] = 49406;
    // Taking the draw modulo 49406 keeps the random ids below the start id.
    for (int t = 1; t < (row == 0 ? 7 : 24); ++t) tokens[size_t(row * 77 + t)] = int32_t(random() % 49406);
  }
  return TensorData(device, std::as_bytes(std::span(tokens)), {2, 77}, DataType::Int32);
}

TensorData randomPicture(engine::Device& device, const Shape& shape) {
  std::mt19937 random(4);
  std::vector<uint8_t> bytes(size_t(engine::elementCount(shape)));
  // Only the low byte of each 32-bit draw is kept.
  for (auto& b : bytes) b = uint8_t(random());
  return TensorData(device, std::as_bytes(std::span(bytes)), shape, DataType::UInt8);
}

}  // namespace tavik::bench
