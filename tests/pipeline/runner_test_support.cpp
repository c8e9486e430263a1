/*
 * Finds the generated model folder through TAVIK_TEST_MODEL and reads its float16 and float32
 * table files back as floats. It also keeps one command queue and one UNet per mode alive for the
 * whole test binary, so the runner tests share that work.
 */
#include "tests/pipeline/runner_test_support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/half.h"

namespace tavik::pipeline::testing {
namespace {

// Reads the whole file as bytes; an unreadable file throws rather than giving an empty table.
std::vector<char> fileBytes(const Path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

Path testModel() {
  const char* folder = std::getenv("TAVIK_TEST_MODEL");
  // The folder counts only if it holds betas.bin; otherwise the result is empty, which makes
  // RunnerTest skip.
  if (folder == nullptr || !std::filesystem::exists(Path(folder) / "betas.bin")) return {};
  return folder;
}

void RunnerTest::SetUp() {
  model = testModel();
  if (model.empty()) GTEST_SKIP() << "no generated model folder (TAVIK_TEST_MODEL)";
}

engine::CommandQueue& testQueue() {
  static engine::CommandQueue queue(testDevice());
  return queue;
}

std::vector<float> readHalfFile(const Path& model, const std::string& key) {
  const std::vector<char> bytes = fileBytes(model / (key + ".bin"));
  // Two bytes per float16, and an odd trailing byte is dropped: a 7-byte file gives 3 values.
  std::vector<uint16_t> halves(bytes.size() / 2);
  std::memcpy(halves.data(), bytes.data(), halves.size() * 2);
  std::vector<float> values;
  for (uint16_t h : halves) values.push_back(engine::halfToFloat(h));
  return values;
}

std::vector<float> readFloatFile(const Path& model, const std::string& key) {
  const std::vector<char> bytes = fileBytes(model / (key + "_fp32.bin"));
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

const UNet& sharedUNet(bool slow) {
  static std::unique_ptr<UNet> built[2];
  auto& unet = built[slow ? 1 : 0];
  // Slot 1 is the slow runner. Each slot is built from the test model with kLatent on first call
  // and then reused.
  if (!unet) unet = std::make_unique<UNet>(testDevice(), testModel(), kLatent, slow, false);
  return *unet;
}

}  // namespace tavik::pipeline::testing
