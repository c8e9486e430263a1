#pragma once
// Comparing the optimised plan with the reference interpreter on the same graph.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.h"
#include "tests/support/seeded_values.h"

namespace tavik::engine::testing {

struct Built {
  Feeds feeds;
  std::vector<Tensor> targets;
};

// Float32 results agree to float32 rounding noise; float16 ones may differ by one float16 step
// where a value sits right at a rounding boundary.
inline void expectExecutorsAgree(Graph& g, const Built& built, const std::string& what, Device& device = testDevice(),
                                 float tolerance = 1.0f) {
  FeedTypes types;
  std::vector<TensorData> inputs;
  for (const auto& [t, d] : built.feeds) {
    types.push_back({t, {d.shape(), d.dataType()}});
    inputs.push_back(d);
  }
  CommandQueue queue(device);
  Executable reference = g.compile(device, types, built.targets, {Executor::Reference});
  Executable optimised = g.compile(device, types, built.targets, {Executor::Optimised});
  std::vector<TensorData> want = reference.run(queue, inputs);
  std::vector<TensorData> got = optimised.run(queue, inputs);
  ASSERT_EQ(want.size(), got.size()) << what;
  for (size_t t = 0; t < want.size(); ++t) {
    ASSERT_EQ(got[t].shape(), want[t].shape()) << what;
    ASSERT_EQ(got[t].dataType(), want[t].dataType()) << what;
    const std::vector<float> a = floatsOf(got[t]), b = floatsOf(want[t]);
    const bool half = want[t].dataType() == DataType::Float16;
    const float relative = (half ? 2e-3f : 1e-4f) * tolerance, absolute = (half ? 1e-3f : 1e-5f) * tolerance;
    int reported = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      const bool same = (std::isnan(a[i]) && std::isnan(b[i])) || a[i] == b[i] ||
                        std::abs(a[i] - b[i]) <= absolute + relative * std::abs(b[i]);
      if (!same && reported++ < 5) {
        ADD_FAILURE() << what << ": target " << t << " element " << i << " optimised " << a[i] << " reference " << b[i]
                      << "\n" << optimised.dumpPlan();
      }
    }
  }
}

inline std::vector<float> values(int64_t n, uint32_t seed, float low = -1, float high = 1) {
  return testsupport::uniformValues(static_cast<size_t>(n), seed, low, high);
}

inline Tensor input(Graph& g, Built& b, Shape shape, DataType type = DataType::Float32, uint32_t seed = 1) {
  Tensor t = g.placeholder(shape, type);
  b.feeds.push_back({t, floatData(values(elementCount(shape), seed), shape, type)});
  return t;
}

inline Tensor weights(Graph& g, Shape shape, DataType type, uint32_t seed, float scale = 0.5f) {
  std::vector<float> v = values(elementCount(shape), seed, -scale, scale);
  std::vector<std::byte> bytes;
  if (type == DataType::Float16) {
    bytes.resize(v.size() * 2);
    floatToHalf(v.data(), reinterpret_cast<uint16_t*>(bytes.data()), v.size());
  } else {
    bytes = floatBytes(v);
  }
  return g.constant(bytes, std::move(shape), type);
}

}  // namespace tavik::engine::testing
