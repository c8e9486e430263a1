/*
 * Builds a scratch folder holding raw binary tensor files and an index.json that names them, then
 * checks that GoldenFolder reads the calls, alternative output sets, tensors and tolerances, and
 * throws std::runtime_error on entries that do not fit. SetUp writes every file before each test,
 * so each test builds its GoldenFolder from a complete folder. The second test rewrites index.json
 * only after its checks on the complete folder are done.
 */
#include "tools/check-goldens/golden_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/scratch_folder.h"

namespace tavik::goldens {
namespace {

namespace fs = std::filesystem;

class GoldenFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four floats for shape [1, 2, 2]: 1*2*2 elements of 4 bytes is 16 bytes, exactly the file's
    // length.
    write("x.f32", std::vector<float>{0.5f, -1.0f, 2.0f, 8.0f});
    write("t.i32", std::vector<int32_t>{981, 35});
    write("p.u8", std::vector<uint8_t>{1, 2, 3, 255});
    // One float (4 bytes), while its index entry claims shape [2] (8 bytes); RefusesWhatDoesNotFit
    // expects this mismatch to throw.
    write("short.f32", std::vector<float>{1.0f});
    std::ofstream(dir_ / "index.json") << R"({
      "tensors": {
        "x": {"file": "x.f32", "dtype": "f32", "shape": [1, 2, 2]},
        "t": {"file": "t.i32", "dtype": "i32", "shape": [2]},
        "p": {"file": "p.u8", "dtype": "u8", "shape": [1, 1, 1, 4]},
        "p1": {"file": "p.u8", "dtype": "u8", "shape": [1, 1, 1, 4]},
        "short": {"file": "short.f32", "dtype": "f32", "shape": [2]}
      },
      "networks": {
        "calls": [
          {"network": "decoder", "call": "d", "inputs": {"latent": "x", "step_index": 14},
           "outputs": {"rgba": "p"}, "alternatives": [{"rgba": "p1"}]},
          {"network": "ddim_step", "inputs": {"timestep": 981}, "outputs": {"out": "x"}}
        ],
        "tolerance": {"f32": {"rel_rms": 0.01, "u8_max_abs": 4, "u8_mean_abs": 0.5}}
      }
    })";
  }

  template <typename T>
  void write(const char* name, const std::vector<T>& values) {
    // Raw in-memory bytes in host order with no header; the temporary stream flushes and closes at
    // the end of the statement.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(T)));
  }

  const testsupport::ScratchFolder scratch_{"golden-folder-test"};
  // Must stay declared after scratch_, because members initialise in declaration order and root()
  // needs a constructed folder.
  const fs::path dir_ = scratch_.root();
};

TEST_F(GoldenFolderTest, ReadsCallsTensorsAndTolerances) {
  const GoldenFolder folder(dir_);
  ASSERT_EQ(folder.calls().size(), 2u);
  const GoldenCall& call = folder.calls()[0];
  EXPECT_EQ(call.network, "decoder");
  EXPECT_EQ(call.inputs.at("step_index").get<int>(), 14);
  ASSERT_EQ(call.alternatives.size(), 1u);
  // Two sets: the call's own outputs plus its single alternative.
  EXPECT_EQ(folder.outputSets(call).size(), 2u);
  EXPECT_TRUE(folder.calls()[1].alternatives.empty());

  const Values x = folder.tensor("x");
  EXPECT_EQ(x.shape, (engine::Shape{1, 2, 2}));
  EXPECT_EQ(x.floats, (std::vector<float>{0.5f, -1.0f, 2.0f, 8.0f}));
  // i32 data comes back converted to floats, 981 and 35.
  EXPECT_EQ(folder.tensor("t").floats, (std::vector<float>{981, 35}));
  const Values p = folder.tensor("p");
  EXPECT_TRUE(p.isBytes);
  EXPECT_EQ(p.bytes, (std::vector<uint8_t>{1, 2, 3, 255}));

  EXPECT_DOUBLE_EQ(folder.tolerance("f32").relRms, 0.01);
  EXPECT_DOUBLE_EQ(folder.tolerance("f32").u8MaxAbs, 4);
}

TEST_F(GoldenFolderTest, RefusesWhatDoesNotFit) {
  const GoldenFolder folder(dir_);
  EXPECT_THROW(folder.tensor("short"), std::runtime_error);    // 4 bytes for shape [2]
  EXPECT_THROW(folder.tensor("absent"), std::runtime_error);
  EXPECT_THROW(folder.tolerance("bf16"), std::runtime_error);
  EXPECT_THROW(GoldenFolder(dir_ / "nowhere"), std::runtime_error);
  // A call with no network and no outputs, which construction must refuse.
  std::ofstream(dir_ / "index.json") << R"({"networks": {"calls": [{"inputs": {}}]}})";
  EXPECT_THROW(GoldenFolder{dir_}, std::runtime_error);
}

}  // namespace
}  // namespace tavik::goldens
