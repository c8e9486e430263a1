#include "tools/model-folder/model_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tavik::modelfolder {
namespace {

namespace fs = std::filesystem;
using engine::DataType;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ModelWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("model-writer-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    merges_ = root_ / "merges.txt";
    std::ofstream(merges_) << "#version: 0.2\na b\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A few files of each sort, one of them larger than a write chunk.
  static std::vector<WeightFile> smallInventory() {
    return {
        {"first_stage_model.decoder.up.3.block.0.conv1.weight", "first_stage_model.decoder.up.3.block.0.conv1.weight.bin",
         {512, 512, 3, 3}, DataType::Float16, "decoder"},
        {"first_stage_model.decoder.conv_in.bias", "first_stage_model.decoder.conv_in.bias.bin", {1, 1, 1, 512},
         DataType::Float16, "decoder"},
        {"temb_coefficients", "temb_coefficients_fp32.bin", {160}, DataType::Float32, "time embedding"},
        {"causal_mask", "causal_mask.bin", {1, 1, 77, 77}, DataType::Float16, "text encoder"},
    };
  }

  fs::path root_, merges_;
};

TEST_F(ModelWriterTest, ThreadCountDoesNotChangeABitAndTheMarkerComesLast) {
  const auto files = smallInventory();
  const fs::path one = root_ / "one", four = root_ / "four";
  const WriteSummary summary = writeModelFolder(files, {one, 42, merges_, 1});
  writeModelFolder(files, {four, 42, merges_, 4});
  EXPECT_EQ(summary.files, files.size());
  int64_t bytes = 0;
  for (const WeightFile& f : files) {
    SCOPED_TRACE(f.fileName);
    ASSERT_EQ(int64_t(fs::file_size(one / f.fileName)), f.byteCount());
    EXPECT_EQ(contents(one / f.fileName), contents(four / f.fileName));
    bytes += f.byteCount();
  }
  EXPECT_EQ(summary.bytes, bytes);
  EXPECT_EQ(contents(one / kMergesName), contents(merges_));
  ASSERT_TRUE(fs::exists(one / kMarkerName));
  EXPECT_EQ(fs::file_size(one / kMarkerName), 0u);
  for (const WeightFile& f : files)
    EXPECT_LE(fs::last_write_time(one / f.fileName), fs::last_write_time(one / kMarkerName));

  // Another seed changes the random files, not the fixed tables.
  const fs::path other = root_ / "other";
  writeModelFolder(files, {other, 43, merges_, 2});
  EXPECT_NE(contents(one / files[0].fileName), contents(other / files[0].fileName));
  EXPECT_EQ(contents(one / "causal_mask.bin"), contents(other / "causal_mask.bin"));
}

TEST_F(ModelWriterTest, AFailedRewriteLeavesNoMarker) {
  const fs::path folder = root_ / "model";
  writeModelFolder(smallInventory(), {folder, 1, merges_, 2});
  ASSERT_TRUE(fs::exists(folder / kMarkerName));

  // The merges file is gone: the weights are rewritten, but the folder must not look complete.
  EXPECT_THROW(writeModelFolder(smallInventory(), {folder, 1, root_ / "missing.txt", 2}), std::runtime_error);
  EXPECT_FALSE(fs::exists(folder / kMarkerName));

  // A file that cannot be placed stops the write before any weight is written.
  auto bad = smallInventory();
  bad.push_back({"model.diffusion_model.mystery", "model.diffusion_model.mystery.bin", {3}, DataType::Float16, "unet"});
  const fs::path fresh = root_ / "fresh";
  EXPECT_THROW(writeModelFolder(bad, {fresh, 1, merges_, 2}), std::runtime_error);
  EXPECT_FALSE(fs::exists(fresh / bad[0].fileName));
  EXPECT_FALSE(fs::exists(fresh / kMarkerName));

  // A folder that cannot be made.
  std::ofstream(root_ / "plain-file") << "x";
  EXPECT_THROW(writeModelFolder(smallInventory(), {root_ / "plain-file" / "model", 1, merges_, 2}),
               std::runtime_error);
}

}  // namespace
}  // namespace tavik::modelfolder
