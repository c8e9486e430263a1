// The packer and the unpacking tool, run as built: parts from pack-model must unpack with
// unpack-archive into exactly the model folder, spread as the download flow expects.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>

#include "tests/install/scratch.h"

namespace tavik::install {
namespace {

using testing::pattern;
using testing::Scratch;
using testing::Tree;

// Exit code of the tool, or -1 if it did not exit normally, with its stdout and stderr together.
struct ToolRun {
  int status;
  std::string output;
};

// Runs the built tool through the shell with both streams sent to a log in the scratch folder,
// then reads and deletes the log so it never appears in a listed tree.
ToolRun run(const std::string& tool, const std::string& arguments, const Scratch& scratch) {
  std::string log = (scratch / "tool.log").string();
  std::string command = std::string(TAVIK_BINARY_DIR) + "/bin/" + tool + " " + arguments + " >" + log + " 2>&1";
  int status = std::system(command.c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(log);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

// Writes six files with distinct seeds, one in a subfolder, and, unless marker is false, an empty
// betas.bin.
void makeModel(const std::filesystem::path& model, bool marker = true) {
  std::filesystem::create_directories(model / "extra");
  const std::pair<const char*, size_t> files[] = {
      {"model.diffusion_model.input_blocks.0.0.weight.bin", 200000},
      {"model.diffusion_model.input_blocks.0.0.bias.bin", 640},
      {"first_stage_model.decoder.conv_in.weight.bin", 90000},
      {"temb_coefficients_fp32.bin", 640},
      {"bpe_simple_vocab_16e6.txt", 5000},
      {"extra/inner.bin", 70000},
  };
  unsigned seed = 1;
  for (auto [name, size] : files) testing::writeFile(model / name, pattern(size, seed++));
  if (marker) testing::writeText(model / "betas.bin", "");
}

TEST(PackModel, PartsUnpackIntoTheWholeModelWithTheMarkerLast) {
  Scratch scratch;
  makeModel(scratch / "model");
  ToolRun pack = run("pack-model", "--model " + (scratch / "model").string() + " --out " +
                                   (scratch / "parts").string() + " --parts 3 --prefix Minor_", scratch);
  ASSERT_EQ(pack.status, 0) << pack.output;

  // Each part is copied into its own folder as Part_n.tzst, without the Minor_ prefix, and
  // unpacked there, as the download flow would place it.
  Tree installed;
  for (int n = 0; n < 3; ++n) {
    std::string part = "Part_" + std::to_string(n);
    std::filesystem::path docs = scratch / ("docs" + std::to_string(n));
    std::filesystem::create_directories(docs);
    std::filesystem::copy_file(scratch / ("parts/Minor_" + part + ".tzst"), docs / (part + ".tzst"));
    ToolRun unpack = run("unpack-archive", (docs / (part + ".tzst")).string(), scratch);
    ASSERT_EQ(unpack.status, 0) << unpack.output;

    Tree docsTree = testing::listTree(docs);
    // Unpacking must delete both the .tzst and the intermediate .tar.
    EXPECT_EQ(docsTree.count(part + ".tzst") + docsTree.count(part + ".tar"), 0u) << part;
    for (const auto& [name, print] : docsTree) {
      ASSERT_EQ(name.rfind(part + "/", 0), 0u) << name << " lies outside " << part;
      if (name == part + "/") continue;
      // A path found in two parts fails; after the loop the union of all parts must equal the
      // model tree.
      EXPECT_EQ(installed.count(name.substr(part.size() + 1)), 0u) << name << " is in two parts";
      installed[name.substr(part.size() + 1)] = print;
    }
    // betas.bin must be in the last part, Part_2, and in no other.
    EXPECT_EQ(docsTree.count(part + "/betas.bin"), n == 2 ? 1u : 0u) << part;
    EXPECT_GT(docsTree.size(), 1u) << part << " carries nothing";
  }
  EXPECT_EQ(installed, testing::listTree(scratch / "model"));
}

TEST(PackModel, RefusesWhatTheInstallerCouldNotUse) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> model;
    const char* complaint;
  };
  // The 95-byte name gains the 7-byte "Part_n/" prefix in the archive, 102 bytes, past the
  // 100-byte name field.
  const Row rows[] = {
      {"no marker", [](const auto& m) { makeModel(m, false); }, "betas.bin"},
      {"name too long for a tar header",
       [](const auto& m) { makeModel(m); testing::writeText(m / std::string(95, 'k'), "x"); }, "100 bytes"},
  };
  for (const Row& row : rows) {
    Scratch scratch;
    row.model(scratch / "model");
    ToolRun pack = run("pack-model", "--model " + (scratch / "model").string() + " --out " + (scratch / "parts").string(),
                   scratch);
    EXPECT_EQ(pack.status, 1) << row.name;
    EXPECT_NE(pack.output.find(row.complaint), std::string::npos) << row.name << ": " << pack.output;
    // A refused model leaves no part behind.
    EXPECT_FALSE(std::filesystem::exists(scratch / "parts/Part_0.tzst")) << row.name;
  }
}

TEST(UnpackArchiveTool, PrintsTheErrorAndExitsOne) {
  Scratch scratch;
  // Text that is not zstd must fail to decompress and leave the input file; a missing input
  // reports the system's message for a file that does not exist.
  testing::writeText(scratch / "Part_0.tzst", "<html>error page</html>");
  ToolRun unpack = run("unpack-archive", (scratch / "Part_0.tzst").string(), scratch);
  EXPECT_EQ(unpack.status, 1);
  EXPECT_NE(unpack.output.find("decompress"), std::string::npos) << unpack.output;
  EXPECT_TRUE(std::filesystem::exists(scratch / "Part_0.tzst"));

  ToolRun missing = run("unpack-archive", (scratch / "nothing.tzst").string(), scratch);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("No such file"), std::string::npos) << missing.output;
}

}  // namespace
}  // namespace tavik::install
