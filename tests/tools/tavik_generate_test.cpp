// tavik-generate end to end on the generated model folder: one step at an 8x8 latent, twice.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/png.h"
#include "tests/support/run_tool.h"
#include "tests/support/scratch_folder.h"

namespace tavik {
namespace {

namespace fs = std::filesystem;

// Whole file as bytes, so the two PNGs can be compared exactly.
std::vector<char> fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The --json reports among the tool's other lines.
std::vector<nlohmann::json> reports(const std::string& output) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(output);
  // Only lines starting with '{' count as reports; such a line that is not valid JSON makes parse
  // throw and fails the test.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() == '{') found.push_back(nlohmann::json::parse(line));
  return found;
}

TEST(TavikGenerate, OneSeedGivesOnePictureOfTheLatentsSizeWithReportsInOrder) {
  // Skips unless the variable names a folder that holds betas.bin.
  const char* model = std::getenv("TAVIK_TEST_MODEL");
  if (model == nullptr || !fs::exists(fs::path(model) / "betas.bin"))
    GTEST_SKIP() << "no generated model folder (TAVIK_TEST_MODEL)";
  const testsupport::ScratchFolder scratch("tavik-generate");
  // An empty resources folder, so no upscaler model is found there.
  fs::create_directories(scratch / "no-resources");
  std::vector<std::vector<char>> pictures;
  // The same seed is run twice into two different files.
  for (const char* name : {"first.png", "second.png"}) {
    SCOPED_TRACE(name);
    const testsupport::ToolResult run = testsupport::runTool(
        "tavik-generate", "--prompt 'a lighthouse' --steps 1 --seed 5 --latent-size 8 --json --model " +
                              std::string(model) + " --resources " + (scratch / "no-resources").string() +
                              " --out " + (scratch / name).string());
    ASSERT_EQ(run.status, 0) << run.output;

    const std::vector<nlohmann::json> seen = reports(run.output);
    std::vector<std::string> stages;
    for (const nlohmann::json& report : seen) stages.push_back(report["stage"].get<std::string>());
    // One step: its report is the decoding's. Without an upscaler model the last stage is the
    // upscaling that does not happen.
    ASSERT_EQ(stages, (std::vector<std::string>{"Tokenising...", "Generating noise...", "Starting diffusion...",
                                                "Decoding...", "Upscaling..."}));
    // Neither t nor progress may decrease from one report to the next.
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_GE(seen[i]["t"].get<double>(), seen[i - 1]["t"].get<double>()) << "report " << i;
      EXPECT_GE(seen[i]["progress"].get<double>(), seen[i - 1]["progress"].get<double>()) << "report " << i;
    }
    EXPECT_LE(seen.back()["progress"].get<double>(), 1.0) << run.output;
    // An 8x8 latent gives a 64x64 picture, eight pixels per latent cell.
    EXPECT_EQ(seen.back()["width"], 64) << run.output;
    EXPECT_EQ(seen.back()["height"], 64) << run.output;

    const platform::PngResult picture = platform::readPng(scratch / name);
    ASSERT_TRUE(picture.image) << picture.error;
    EXPECT_EQ(picture.image->width(), 64);
    EXPECT_EQ(picture.image->height(), 64);
    pictures.push_back(fileBytes(scratch / name));
  }
  // Identical bytes show that one seed always gives the same picture.
  EXPECT_EQ(pictures[0], pictures[1]) << "one seed, two pictures";
}

}  // namespace
}  // namespace tavik
