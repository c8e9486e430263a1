// The tokenise tool: prompts on stdin, one line of ids per prompt, one error line for a damaged
// merges file.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/tokeniser/model_folder.h"
#include "tokeniser/merges_file.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

using fixtures::ModelFolder;
using fixtures::realMergesFolder;
using fixtures::realTokeniser;

// One run of the tool: its exit code (-1 when it did not exit normally) and everything it wrote to
// stdout and stderr.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Reads a file whole, byte for byte; a missing file gives an empty string because the stream just
// fails.
std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the input to a file in a fresh scratch folder, runs the tool through the shell with
// stdin, stdout and stderr redirected to files there, and reads both outputs back before the
// scratch folder is removed on return.
ToolRun tokenise(const std::filesystem::path& folder, std::string_view input) {
  ModelFolder scratch;
  std::ofstream(scratch.path() / "in", std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  std::string command = std::string("'") + TAVIK_BINARY_DIR + "/bin/tokenise' '" + folder.string() + "' <'" +
                        (scratch.path() / "in").string() + "' >'" + (scratch.path() / "out").string() + "' 2>'" +
                        (scratch.path() / "err").string() + "'";
  int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents(scratch.path() / "out"),
          contents(scratch.path() / "err")};
}

// Formats ids as the tool prints them: comma-separated with a final line feed, so {49406, 320,
// 49407} gives "49406,320,49407\n".
std::string line(const std::vector<TokenId>& ids) {
  std::string text;
  for (TokenId id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
  return text + "\n";
}

TEST(TokeniseTool, PrintsOneLineOfIdsPerPrompt) {
  const Tokeniser& tokeniser = realTokeniser();
  struct Case {
    const char* input;
    std::vector<const char*> prompts;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a photo of a cat\nit's\n", {"a photo of a cat", "it's"}},
      {"a\rcat\r\n\n", {"a\rcat\r", ""}},  // a carriage return is no line break
      {"no final line feed", {"no final line feed"}},
  };
  // The expected lines come from the same library's encode, so these cases check how the tool
  // splits stdin into lines and prints them, not the ids themselves.
  for (const Case& c : cases) {
    std::string expected;
    for (const char* prompt : c.prompts) expected += line(tokeniser.encode(prompt));
    ToolRun run = tokenise(realMergesFolder(), c.input);
    EXPECT_EQ(run.status, 0) << c.input;
    EXPECT_EQ(run.out, expected) << c.input;
    EXPECT_EQ(run.err, "") << c.input;
  }
  // Carriage returns are whitespace to the encoder, so those the tool leaves inside a prompt do
  // not change its ids.
  EXPECT_EQ(line(tokeniser.encode("a\rcat\r")), line(tokeniser.encode("a cat")));
}

TEST(TokeniseTool, DamagedMergesFileIsOneErrorLine) {
  ModelFolder folder;
  // A header and one rule are far below the rule count a merges file needs; the second folder does
  // not exist at all, and both must give exit 1, nothing on stdout and a single stderr line naming
  // the merges file.
  folder.writeMerges("#version: 0.2\ni n\n");
  for (const std::filesystem::path& dir : {folder.path(), folder.path() / "missing"}) {
    ToolRun run = tokenise(dir, "a cat\n");
    EXPECT_EQ(run.status, 1) << dir;
    EXPECT_EQ(run.out, "") << dir;
    ASSERT_FALSE(run.err.empty()) << dir;
    // The only line feed is the last character, so the message is exactly one line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(kMergesFileName), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace tavik::tokeniser
