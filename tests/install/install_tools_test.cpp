// tavik-install and serve-parts as built: the headless installation ends with the overlay's
// messages on stderr and an exit status that says whether the model is there; serve-parts serves
// a folder on loopback with the faults it is given and stops after its request budget.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "install/model_folder.h"
#include "install/part_download.h"
#include "tests/install/installation.h"

namespace tavik::install {
namespace {

using testing::Installation;
using testing::ToolResult;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

// Whether `wanted` appear among `all` in this order (other lines may come between).
bool inOrder(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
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
    EXPECT_EQ(isModelInstalled(weights()), row.status == 0) << row.name;
  }
}

// serve-parts in the background, its base address read from its first line.
struct ServeParts {
  pid_t pid = -1;
  std::string base;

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
  EXPECT_NE(std::string(reinterpret_cast<const char*>(page.data()), page.size()).find("Not Found"), std::string::npos);
  EXPECT_THROW(fetch("Minor_Part_2.tzst"), TransferError);
  EXPECT_EQ(serve.wait(), 0) << "serve-parts did not stop after three requests";
}

TEST(ServePartsTool, RefusesBadArguments) {
  for (const char* arguments : {"", "--dir /nonexistent/folder", "--dir /tmp --fail part.tzst=sometimes"}) {
    ToolResult result = testing::runTool("serve-parts", arguments);
    EXPECT_EQ(result.status, 1) << arguments;
    EXPECT_NE(result.output.find("serve-parts: "), std::string::npos) << arguments << ": " << result.output;
  }
}

}  // namespace
}  // namespace tavik::install
