#pragma once
// Small helpers for engine tests: tensor data from values and values back.

#include <cstring>
#include <vector>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/half.h"
#include "engine/tensor_data.h"

namespace tavik::engine::testing {

inline Device& testDevice() {
  static Device device(2, ComputePrecision::Float32);
  return device;
}

inline TensorData floatData(const std::vector<float>& values, Shape shape, DataType type = DataType::Float32) {
  std::vector<std::byte> bytes;
  if (type == DataType::Float16) {
    bytes.resize(values.size() * 2);
    floatToHalf(values.data(), reinterpret_cast<uint16_t*>(bytes.data()), values.size());
  } else {
    bytes.resize(values.size() * 4);
    std::memcpy(bytes.data(), values.data(), bytes.size());
  }
  return TensorData(testDevice(), bytes, std::move(shape), type);
}

inline TensorData intData(const std::vector<int32_t>& values, Shape shape) {
  std::vector<std::byte> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return TensorData(testDevice(), bytes, std::move(shape), DataType::Int32);
}

inline std::vector<float> floatsOf(const TensorData& data) {
  const size_t count = static_cast<size_t>(elementCount(data.shape()));
  std::vector<float> out(count);
  if (data.dataType() == DataType::Float16) {
    halfToFloat(reinterpret_cast<const uint16_t*>(data.bytes()), out.data(), count);
  } else if (data.dataType() == DataType::Float32) {
    std::memcpy(out.data(), data.bytes(), count * 4);
  } else if (data.dataType() == DataType::Int32) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(data.view<int32_t>()[i]);
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(data.view<uint8_t>()[i]);
  }
  return out;
}

inline std::vector<std::byte> floatBytes(const std::vector<float>& values) {
  std::vector<std::byte> bytes(values.size() * 4);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Runs one target through the reference executor and returns its values.
inline std::vector<float> evaluate(Graph& graph, const Tensor& target, const Feeds& feeds = {}) {
  CommandQueue queue(testDevice());
  std::vector<Tensor> targets{target};
  return floatsOf(graph.run(queue, feeds, targets).at(0));
}

}  // namespace tavik::engine::testing
