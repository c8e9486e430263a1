// Checks the folder the test_model fixture generated (TAVIK_TEST_MODEL), against the networks'
// own list of the files they read.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "tools/model-folder/model_writer.h"
#include "tools/model-folder/weight_inventory.h"
#include "tools/model-folder/weight_values.h"

namespace tavik::modelfolder {
namespace {

namespace fs = std::filesystem;

fs::path modelFolder() {
  const char* folder = std::getenv("TAVIK_TEST_MODEL");
  return folder ? fs::path(folder) : fs::path();
}

std::string readRange(const fs::path& path, int64_t offset, int64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string bytes(size_t(size), '\0');
  in.read(bytes.data(), size);
  return in ? bytes : std::string();
}

class GeneratedModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (modelFolder().empty()) GTEST_SKIP() << "TAVIK_TEST_MODEL is not set";
  }
};

TEST_F(GeneratedModelTest, HoldsEveryFileTheNetworksReadAtItsSize) {
  const auto files = weightInventory();
  ASSERT_EQ(files.size(), kWeightFileCount);
  // The Parts' family counts: by the first network that reads each file.
  std::map<std::string, int> perNetwork;
  int64_t total = 0;
  for (const WeightFile& f : files) {
    ++perNetwork[f.network];
    total += f.byteCount();
    ASSERT_EQ(int64_t(fs::file_size(modelFolder() / f.fileName)), f.byteCount()) << f.fileName;
  }
  EXPECT_EQ(perNetwork["text encoder"], 197);
  EXPECT_EQ(perNetwork["unet"], 686);
  EXPECT_EQ(perNetwork["decoder"], 137);
  EXPECT_EQ(perNetwork["encoder"], 105);
  EXPECT_EQ(perNetwork["sampler step"] + perNetwork["forward noising"], 1);
  EXPECT_EQ(perNetwork["time embedding"], 1);
  EXPECT_EQ(perNetwork["step preview"], 2);
  EXPECT_NEAR(double(total), 2.1e9, 0.15e9);

  // Nothing else but the merges file and the marker.
  std::set<std::string> expected = {kMarkerName, kMergesName};
  for (const WeightFile& f : files) expected.insert(f.fileName);
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(modelFolder())) present.insert(entry.path().filename().string());
  EXPECT_EQ(present, expected);
  EXPECT_EQ(fs::file_size(modelFolder() / kMarkerName), 0u);
}

TEST_F(GeneratedModelTest, MergesFileIsTheSharedOne) {
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string merges = read(modelFolder() / kMergesName);
  EXPECT_GT(merges.size(), 1000000u);
  EXPECT_EQ(merges, read(fs::path(TAVIK_CLIP_DATA_DIR) / kMergesName));
}

TEST_F(GeneratedModelTest, EveryFileStartsAndEndsWithTheGeneratorsValues) {
  // The fixture writes with the default seed, 1, on all cores; each file's first and last bytes
  // must be exactly what the generator gives for those elements.
  for (const WeightFile& f : weightInventory()) {
    const int64_t total = engine::elementCount(f.shape);
    const int64_t size = int64_t(engine::elementSize(f.type));
    const int64_t edge = std::min<int64_t>(total, 8192);
    for (int64_t first : {int64_t(0), total - edge}) {
      std::string expected(size_t(edge * size), '\0');
      fillValues(f, 1, first, edge, reinterpret_cast<std::byte*>(expected.data()));
      ASSERT_EQ(readRange(modelFolder() / f.fileName, first * size, edge * size), expected)
          << f.fileName << " at element " << first;
    }
  }
}

}  // namespace
}  // namespace tavik::modelfolder
