// tavik-generate's and tavik-upscale's output names are checked before any work: a name that is
// not a regular file, or a folder that does not exist, is one line and status 1 at once, and what
// is under the name stays.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/scratch_folder.h"
#include "tests/support/unwritable_outputs.h"

namespace {

namespace fs = std::filesystem;
using tavik::testsupport::ScratchFolder;

struct ToolRun {
  int status = -1;
  std::string err;
};

// The tool with these arguments in `scratch` (no model folder, no input picture there).
ToolRun runTool(const ScratchFolder& scratch, const std::string& arguments) {
  const std::string command = std::string("cd '") + scratch.root().string() + "' && '" + TAVIK_BINARY_DIR + "/bin/" +
                              arguments + " 2>err.txt >/dev/null";
  const int status = std::system(command.c_str());
  std::ifstream in(scratch / "err.txt");
  std::stringstream err;
  err << in.rdbuf();
  fs::remove(scratch / "err.txt");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}

class ToolOutput : public ::testing::TestWithParam<tavik::testsupport::UnwritableOutput> {};

TEST_P(ToolOutput, IsRefusedBeforeAnyWorkAndLeftAsItWas) {
  const std::string tools[] = {
      "tavik-generate' --prompt x --model no-model --out '",
      "tavik-upscale' in.png '",
  };
  for (const std::string& tool : tools) {
    SCOPED_TRACE(tool);
    ScratchFolder scratch("tavik-tool-output");
    const fs::path out = GetParam().make(scratch);
    const fs::file_type before = fs::symlink_status(out).type();
    const ToolRun run = runTool(scratch, tool + out.string() + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(GetParam().reason), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_EQ(fs::symlink_status(out).type(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ToolOutput, ::testing::ValuesIn(tavik::testsupport::unwritableOutputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
