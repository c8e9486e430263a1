/*
 * Helpers for engine tests that turn float or int32 vectors into device tensor data, read any
 * tensor's elements back as floats, and compare two results element by element within a tolerance.
 * evaluate ties these together: it compiles one target with the reference and with the optimised
 * executor, checks the optimised values against the reference ones, and returns the reference
 * values. Every tensor and executable here uses the single static device returned by testDevice.
 */
#pragma once
// Small helpers for engine tests: tensor data from values and values back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/half.h"
#include "engine/tensor_data.h"

namespace tavik::engine::testing {

// A function-local static, so it is created on the first call and reused by every later call in
// the process.
inline Device& testDevice() {
  static Device device(2, ComputePrecision::Float32);
  return device;
}

inline TensorData floatData(const std::vector<float>& values, Shape shape, DataType type = DataType::Float32) {
  std::vector<std::byte> bytes;
  // Float16 takes two bytes per element, converted by floatToHalf; any other type copies the float
  // bits unchanged at four bytes each.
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
  // The element count comes from the shape, not from the byte size.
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

// Float32 results agree to float32 rounding noise; float16 ones may differ by one float16 step
// where a value sits right at a rounding boundary.
inline void expectValuesAgree(const TensorData& got, const TensorData& want, const std::string& what,
                              float tolerance = 1.0f, const std::string& plan = {}) {
  // ASSERT only returns from this helper, so on a shape or type mismatch no element is compared
  // and the caller goes on.
  ASSERT_EQ(got.shape(), want.shape()) << what;
  ASSERT_EQ(got.dataType(), want.dataType()) << what;
  const std::vector<float> a = floatsOf(got), b = floatsOf(want);
  const bool half = want.dataType() == DataType::Float16;
  // At tolerance 1, a float16 reference of 10 allows 1e-3 + 2e-3 * 10 = 0.021, while a float32 one
  // allows 1e-5 + 1e-4 * 10 = 0.00101.
  const float relative = (half ? 2e-3f : 1e-4f) * tolerance, absolute = (half ? 1e-3f : 1e-5f) * tolerance;
  int reported = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Two NaNs count as equal, and exact equality covers matching infinities, whose difference
    // would be NaN.
    const bool same = (std::isnan(a[i]) && std::isnan(b[i])) || a[i] == b[i] ||
                      std::abs(a[i] - b[i]) <= absolute + relative * std::abs(b[i]);
    // Every mismatch is counted but only the first five are reported, each followed by the plan
    // text.
    if (!same && reported++ < 5) {
      ADD_FAILURE() << what << " element " << i << " optimised " << a[i] << " reference " << b[i] << "\n" << plan;
    }
  }
}

// Runs one target through the reference executor and returns its values; the optimised
// executor (what Graph::run uses) must give the same ones.
inline std::vector<float> evaluate(Graph& graph, const Tensor& target, const Feeds& feeds = {}) {
  CommandQueue queue(testDevice());
  FeedTypes types;
  std::vector<TensorData> inputs;
  // Each feed is split into its shape and type, used for compiling, and its data, used for
  // running, kept in the same order.
  for (const auto& [t, d] : feeds) {
    types.push_back({t, {d.shape(), d.dataType()}});
    inputs.push_back(d);
  }
  std::vector<Tensor> targets{target};
  // The reference executor's value is the expected one; both executables are compiled for the same
  // feed types and run on one queue.
  const TensorData want = graph.compile(testDevice(), types, targets, {Executor::Reference}).run(queue, inputs).at(0);
  const Executable optimised = graph.compile(testDevice(), types, targets, {Executor::Optimised});
  expectValuesAgree(optimised.run(queue, inputs).at(0), want, "the optimised executor", 1.0f, optimised.dumpPlan());
  // Returns the reference values, so callers check the interpreter's result while the optimised
  // one is only compared against it.
  return floatsOf(want);
}

}  // namespace tavik::engine::testing
