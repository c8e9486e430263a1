#pragma once
// A whole installation on a test bench: a small model folder, both archive sets made from it by
// pack-model, the test server serving them, a documents folder, and a main actor driven by the
// test's thread. run() goes through one flow and records what the overlay and the server saw.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "install/download_view.h"
#include "install/tar_writer.h"
#include "install/zstd_file_writer.h"
#include "platform/main_actor.h"
#include "tests/install/scratch.h"
#include "tests/support/http_server.h"
#include "tests/support/run_tool.h"

namespace tavik::install::testing {

inline std::vector<std::byte> randomBytes(size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t value = generator();
    for (size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<std::byte>(value >> (8 * k));
  }
  return bytes;
}

// A model folder in miniature: weight-like files of random bytes, a folder, the merges file and
// the marker.
inline void makeSmallModel(const std::filesystem::path& model) {
  std::filesystem::create_directories(model / "RealEsrgan.extra");
  const std::pair<const char*, size_t> files[] = {
      {"model.diffusion_model.input_blocks.0.0.weight.bin", 90000},
      {"model.diffusion_model.input_blocks.0.0.bias.bin", 640},
      {"first_stage_model.decoder.conv_in.weight.bin", 60000},
      {"cond_stage_model.transformer.text_model.final_layer_norm.weight.bin", 1536},
      {"temb_coefficients_fp32.bin", 640},
      {"alphas_cumprod.bin", 2000},
      {"RealEsrgan.extra/inner.bin", 30000},
  };
  unsigned seed = 11;
  for (auto [name, size] : files) writeFile(model / name, randomBytes(size, seed++));
  writeText(model / "bpe_simple_vocab_16e6.txt", "\"bpe_simple_vocab_16e6.txt#version: 0.2\ni n\nt h\na n\n");
  writeText(model / "betas.bin", "");
}

// Writes one archive part: a zstd frame holding a tar of `top`/ and the given files below it.
inline void writePart(const std::filesystem::path& path, const std::string& top,
                      const std::map<std::string, std::vector<std::byte>>& files) {
  ZstdFileWriter zstd(path, 3, 1);
  TarWriter tar([&](std::span<const std::byte> bytes) { zstd.write(bytes); });
  tar.addFolder(top + "/");
  for (const auto& [name, bytes] : files) tar.addFile(top + "/" + name, bytes);
  tar.finish();
  zstd.finish();
}

// Download leftovers in a documents folder: files a transfer made and did not hand on.
inline std::vector<std::string> temporaryFiles(const std::filesystem::path& docs) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(docs)) {
    if (entry.path().filename().string().rfind("download-", 0) == 0) names.push_back(entry.path().filename());
  }
  return names;
}

using testsupport::runTool;
using testsupport::ToolResult;

// What one run of the flow showed and caused.
struct Outcome {
  std::vector<std::string> messages;
  std::optional<bool> modelChecked;  // none: the marker test was never reached
  std::vector<std::string> requests;
  bool ended = false;
};

// One run of the flow on `mainActor` (bound to the calling thread), with no test assertions, so a
// child process may use it too. The server's log is not filled in.
inline Outcome runFlow(platform::MainActor& mainActor, uint64_t ram, DownloadView::Options options) {
  Outcome outcome;
  options.mainActor = &mainActor;
  options.onMessage = [&](const std::string& message) { outcome.messages.push_back(message); };
  options.onModelChecked = [&](bool present) { outcome.modelChecked = present; };
  DownloadView view(kDownloadingMessage, 0, ram, options);
  view.downloadTaskAction();
  outcome.ended = mainActor.runUntil([&] { return view.hasEnded(); }, std::chrono::seconds(120));
  return outcome;
}

// Public throughout, so the cases' tables can arrange things through it.
class Installation : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    suite_ = new Scratch;
    makeSmallModel(*suite_ / "model");
    for (auto [prefix, parts] : {std::pair{"Minor_", 3}, std::pair{"Major_", 5}}) {
      ToolResult pack = runTool("pack-model", "--model " + (*suite_ / "model").string() + " --out " +
                                                  (*suite_ / "parts").string() + " --parts " +
                                                  std::to_string(parts) + " --prefix " + prefix);
      ASSERT_EQ(pack.status, 0) << pack.output;
    }
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  Installation() {
    std::filesystem::create_directories(docs());
    std::filesystem::copy(*suite_ / "parts", site());
    mainActor_.bindToCurrentThread();
  }

  std::filesystem::path docs() const { return scratch_ / "docs"; }
  std::filesystem::path site() const { return scratch_ / "site"; }
  std::filesystem::path weights() const { return docs() / "Weights"; }
  static std::filesystem::path model() { return *suite_ / "model"; }
  static Tree modelTree() { return listTree(model()); }

  std::string part(const std::string& set, int n) const {
    return "/" + set + "_Part_" + std::to_string(n) + ".tzst";
  }
  std::vector<std::string> partRequests(const std::string& set, int count) const {
    std::vector<std::string> paths;
    for (int n = 0; n < count; ++n) paths.push_back(part(set, n));
    return paths;
  }

  DownloadView::Options options() {
    DownloadView::Options options;
    options.folders.documents = docs();
    options.baseAddress = server_.baseAddress();
    options.pause = std::chrono::milliseconds(0);
    options.mainActor = &mainActor_;
    return options;
  }

  Outcome run(uint64_t ram, DownloadView::Options options) {
    server_.clearRequests();
    Outcome outcome = runFlow(mainActor_, ram, std::move(options));
    EXPECT_TRUE(outcome.ended) << "the flow did not end";
    outcome.requests = server_.requests();
    return outcome;
  }
  Outcome run(uint64_t ram) { return run(ram, options()); }

  std::vector<std::string> temporaryFiles() const { return testing::temporaryFiles(docs()); }

  static std::vector<std::string> progressTexts(int parts) {
    std::vector<std::string> texts;
    for (int n = 1; n <= parts; ++n) {
      texts.push_back("[" + std::to_string(n) + "/" + std::to_string(parts) +
                      "] Model is downloading, please wait warmly...");
    }
    return texts;
  }

  static inline Scratch* suite_ = nullptr;
  Scratch scratch_;
  testsupport::HttpServer server_{{.folder = scratch_ / "site"}};
  platform::MainActor mainActor_;
};

}  // namespace tavik::install::testing
