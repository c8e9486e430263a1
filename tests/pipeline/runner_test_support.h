#pragma once
// Shared by the runner tests: the generated model folder, one queue, the model's own tables read
// back as floats, and the two UNet runners, each built once per test binary.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/device.h"
#include "pipeline/unet.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::pipeline::testing {

using graphs::testing::halfData;
using graphs::testing::planTolerance;
using graphs::testing::relativeRms;
using graphs::testing::testDevice;
using graphs::testing::toFloats;

// Skips the test when there is no generated model folder.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Path model;
};

// The generated folder, or empty when there is none.
Path testModel();
engine::CommandQueue& testQueue();

// A special file of the model folder as floats: float16 "<key>.bin" or float32 "<key>_fp32.bin".
std::vector<float> readHalfFile(const Path& model, const std::string& key);
std::vector<float> readFloatFile(const Path& model, const std::string& key);

// Latent [1, 8, 8, 4]; built on first use and kept for the binary's life.
inline const engine::Shape kLatent{1, 8, 8, 4};
const UNet& sharedUNet(bool slow);


}  // namespace tavik::pipeline::testing
