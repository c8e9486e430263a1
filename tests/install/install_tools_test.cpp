// tavik-install and serve-parts as built: the headless installation ends with the overlay's
// messages on stderr and an exit status that says whether the model is there; serve-parts serves
// a folder on loopback with the faults it is given and stops after its request budget.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "install/model_folder.h"
#include "install/part_download.h"
#include "tests/install/installation.h"

namespace tavik::install {
namespace {

using testing::Installation;
using testing::ToolResult;
using testsupport::HttpFault;

// std::getline drops each newline, so text ending in a newline yields no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// Whether `wanted` appear among `all` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  // Greedy match: each wanted line is taken at its first occurrence after the previous match. For
  // example, {a, c} in {a, b, c} reaches next 2 and passes, while {c, a} stops at next 1 and
  // fails.
  size_t next = 0;
  for (const std::string& line : all) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

TEST_F(Installation, TavikInstallReportsTheMessagesAndTheOutcome) {
  struct Row {
    const char* name;
    const char* ram;
    std::function<void(Installation&)> arrange;
    int status;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> texts = progressTexts(3);
  // A failing run repeats its last overlay message as a final line prefixed with 'tavik-install:
  // ', after the progress texts shown before it.
  const Row rows[] = {
      {"complete", "6", [](Installation&) {}, 0, texts},
      {"error page for part 1", "7",
       [](Installation& t) { testing::writeText(t.site() / "Minor_Part_1.tzst", "<html>gone</html>"); }, 1,
       {texts[0], texts[1], "decompress", "tavik-install: decompress"}},
      {"too little memory", "5", [](Installation&) {}, 1,
       {kNotEnoughMemory, std::string("tavik-install: ") + kNotEnoughMemory}},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(docs());
    row.arrange(*this);
    ToolResult result = testing::runTool(
        "tavik-install", "--base-url " + server_.baseAddress() + " --ram-gib " + row.ram + " --pause 0",
        "TAVIK_HOME=" + docs().string());
    EXPECT_EQ(result.status, row.status) << row.name << "\n" << result.output;
    EXPECT_TRUE(inOrder(lines(result.output), row.lines)) << row.name << "\n" << result.output;
    // Exit status 0 must hold exactly when the model counts as installed.
    EXPECT_EQ(isModelInstalled(weights()), row.status == 0) << row.name;
  }
}

TEST_F(Installation, TavikInstallLeavesAnInstalledModelAlone) {
  ASSERT_EQ(testing::runTool("tavik-install", "--base-url " + server_.baseAddress() + " --ram-gib 6 --pause 0",
                             "TAVIK_HOME=" + docs().string()).status, 0);
  std::string down = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
  // The second run points at a closed port. With the model already installed, it must make no
  // fetch and print a single line naming the model folder.
  ToolResult again = testing::runTool("tavik-install", "--base-url " + down + " --ram-gib 6 --pause 0",
                                      "TAVIK_HOME=" + docs().string());
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(lines(again.output), std::vector<std::string>{"tavik-install: the model is installed in " + weights().string()});
  EXPECT_EQ(testing::listTree(weights()), modelTree());
}

TEST_F(Installation, TavikInstallRefusesAFifoPartInsteadOfWaiting) {
  std::filesystem::create_directories(scratch_ / "fifo-site");
  // Opening a FIFO for reading blocks until a writer appears, so the tool must check the file type
  // before reading and fail with status 1.
  testing::makeFifo(scratch_ / "fifo-site/Minor_Part_0.tzst");
  // Killed after 20 s if it waits, so that the test ends either way.
  ToolResult result = testing::runTool(
      "tavik-install", "--base-url file://" + (scratch_ / "fifo-site").string() + " --ram-gib 6 --pause 0",
      "TAVIK_HOME=" + docs().string() + " timeout -s KILL 20");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("Minor_Part_0.tzst is not a regular file"), std::string::npos) << result.output;
}

TEST_F(Installation, TavikInstallEndsOnSigtermDuringAStalledTransfer) {
  server_.setFault("Minor_Part_0.tzst", HttpFault::stallFor(std::chrono::seconds(600)));
  pid_t child = ::fork();
  // The forked child only redirects stderr, sets TAVIK_HOME and execs the tool, so the flow never
  // runs inside the forked copy of this process.
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::setenv("TAVIK_HOME", docs().c_str(), 1);
    std::string tool = std::string(TAVIK_BINARY_DIR) + "/bin/tavik-install";
    std::string base = server_.baseAddress();
    ::execl(tool.c_str(), tool.c_str(), "--base-url", base.c_str(), "--ram-gib", "6", nullptr);
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one request, the stalled part 0, must have arrived before the signal is sent.
  ASSERT_EQ(server_.requests().size(), 1u);
  ::kill(child, SIGTERM);
  auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  // Polls for up to 10 s, but counts the child as ended only if it was gone within 5 s. A child
  // still running is killed so that no process outlives the test.
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool ended = std::chrono::steady_clock::now() - signalled < std::chrono::seconds(5);
  if (::waitpid(child, &status, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ended = false;
  }
  EXPECT_TRUE(ended) << "tavik-install went on after SIGTERM";
  // SIGTERM must lead to a normal exit with status 1, not death by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_TRUE(testing::temporaryFiles(docs()).empty());
}

// A bad number is one line that names the option and the value.
struct BadValueRow {
  const char* tool;
  const char* arguments;
  const char* line;
};
void PrintTo(const BadValueRow& row, std::ostream* out) { *out << row.tool << " " << row.arguments; }

class BadValue : public ::testing::TestWithParam<BadValueRow> {};

TEST_P(BadValue, IsOneClearLine) {
  const BadValueRow& row = GetParam();
  // Killed after 20 s: a value misread as another could leave a server serving.
  ToolResult result = testing::runTool(row.tool, row.arguments, "timeout -s KILL 20");
  // Status 1 and exactly one line, which echoes the bad value in quotes. For example, 70000 lies
  // above the largest TCP port, 65535.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(lines(result.output), std::vector<std::string>{row.line});
}

INSTANTIATE_TEST_SUITE_P(
    Tools, BadValue,
    ::testing::Values(
        BadValueRow{"tavik-install", "--ram-gib abc", "tavik-install: --ram-gib wants a whole number of GiB, not \"abc\""},
        BadValueRow{"tavik-install", "--ram-gib -1", "tavik-install: --ram-gib wants a whole number of GiB, not \"-1\""},
        BadValueRow{"tavik-install", "--pause abc", "tavik-install: --pause wants a number of seconds, not \"abc\""},
        BadValueRow{"tavik-install", "--pause -2", "tavik-install: --pause wants a number of seconds, not \"-2\""},
        BadValueRow{"tavik-install", "--pause 1e300", "tavik-install: --pause wants a number of seconds, not \"1e300\""},
        BadValueRow{"serve-parts", "--dir /tmp --port abc", "serve-parts: --port wants a port number, not \"abc\""},
        BadValueRow{"serve-parts", "--dir /tmp --port 70000", "serve-parts: --port wants a port number, not \"70000\""},
        BadValueRow{"serve-parts", "--dir /tmp --max-requests x", "serve-parts: --max-requests wants a whole number, not \"x\""},
        BadValueRow{"pack-model", "--model /tmp --out /tmp --level abc", "pack-model: --level wants a zstd level (1 to 19), not \"abc\""},
        BadValueRow{"pack-model", "--model /tmp --out /tmp --parts 2x", "pack-model: --parts wants a whole number of parts, not \"2x\""},
        BadValueRow{"bench-install", "--parts /tmp --runs abc", "bench-install: --runs wants a whole number of runs, not \"abc\""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// serve-parts in the background, its base address read from its first line.
struct ServeParts {
  pid_t pid = -1;
  std::string base;

  // Runs serve-parts through sh -c with exec, so the shell splits the arguments and is then
  // replaced, leaving pid as serve-parts itself for SIGTERM. The constructor blocks until the
  // child prints its first line.
  explicit ServeParts(const std::string& arguments) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string tool = std::string(TAVIK_BINARY_DIR) + "/bin/serve-parts";
      ::execl("/bin/sh", "sh", "-c", ("exec " + tool + " " + arguments).c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') base += c;
    ::close(out[0]);
  }
  // The exit status once it ends by itself.
  int wait() {
    int status = 0;
    ::waitpid(std::exchange(pid, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~ServeParts() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(Installation, ServePartsServesWithFaultsAndStopsAfterItsBudget) {
  // Part 1 answers 404, part 2 is cut after 100 bytes, and serve-parts must exit by itself with
  // status 0 after its third request.
  ServeParts serve("--dir " + site().string() + " --fail Minor_Part_1.tzst=404 --fail Minor_Part_2.tzst=cut:100" +
                   " --max-requests 3");
  ASSERT_EQ(serve.base.rfind("http://127.0.0.1:", 0), 0u) << serve.base;
  ASSERT_EQ(serve.base.back(), '/');
  TransferProgress progress;
  std::atomic<bool> stop{false};
  auto fetch = [&](const std::string& name) {
    return downloadToTemporaryFile(serve.base + name, docs(), {}, progress, stop);
  };
  EXPECT_EQ(testing::readFile(fetch("Minor_Part_0.tzst")), testing::readFile(site() / "Minor_Part_0.tzst"));
  std::vector<std::byte> page = testing::readFile(fetch("Minor_Part_1.tzst"));
  // The 404 body, holding 'Not Found', still comes back as a downloaded file; only the cut
  // transfer throws.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(page.data()), page.size()).find("Not Found"), std::string::npos);
  EXPECT_THROW(fetch("Minor_Part_2.tzst"), TransferError);
  EXPECT_EQ(serve.wait(), 0) << "serve-parts did not stop after three requests";
}

TEST(ServePartsTool, RefusesBadArguments) {
  // No arguments, a missing folder, and a fault kind serve-parts does not know must each end with
  // status 1 and an error prefixed with the tool's name.
  for (const char* arguments : {"", "--dir /nonexistent/folder", "--dir /tmp --fail part.tzst=sometimes"}) {
    ToolResult result = testing::runTool("serve-parts", arguments);
    EXPECT_EQ(result.status, 1) << arguments;
    EXPECT_NE(result.output.find("serve-parts: "), std::string::npos) << arguments << ": " << result.output;
  }
}

}  // namespace
}  // namespace tavik::install
