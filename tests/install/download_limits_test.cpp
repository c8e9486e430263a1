// The flow where the machine says no: a disk that fills up, a model file this user may not
// replace. Each runs in a child process, which can take a private mount namespace with a small
// tmpfs, or drop to an unprivileged user, without touching the test process. What the overlay
// shows is the system's own text of what really happened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <sstream>

#include "install/model_folder.h"
#include "tests/install/installation.h"

namespace tavik::install {
namespace {

using testing::Installation;
using testing::Outcome;

constexpr int kSkipped = 77;

// The child's account of its runs, one "key=value" line each, read back by the parent.
struct Report {
  std::map<std::string, std::string> values;
  void put(const std::string& key, const std::string& value) { values[key] = value; }
  std::string text() const {
    std::string all;
    for (const auto& [key, value] : values) all += key + "=" + value + "\n";
    return all;
  }
  static Report parse(const std::string& text) {
    Report report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      size_t equals = line.find('=');
      if (equals != std::string::npos) report.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return report;
  }
  std::string operator[](const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

void describe(Report& report, const std::string& prefix, const Outcome& outcome,
              const std::filesystem::path& docs) {
  report.put(prefix + "message", outcome.messages.empty() ? "" : outcome.messages.back());
  report.put(prefix + "checked", outcome.modelChecked ? (*outcome.modelChecked ? "true" : "false") : "never");
  report.put(prefix + "temporary", std::to_string(testing::temporaryFiles(docs).size()));
  report.put(prefix + "marker", isModelInstalled(docs / "Weights") ? "yes" : "no");
  std::string leftovers;
  for (const auto& entry : std::filesystem::directory_iterator(docs)) {
    if (entry.path().filename() != "Weights") leftovers += entry.path().filename().string() + " ";
  }
  report.put(prefix + "leftovers", leftovers);
}

// Runs body in a forked child; returns its exit status and its report.
std::pair<int, Report> inChild(const std::function<int(Report&)>& body) {
  int pipe[2];
  if (::pipe(pipe) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    Report report;
    int status;
    try {
      status = body(report);
    } catch (const std::exception& e) {
      report.put("exception", e.what());
      status = 3;
    }
    std::string text = report.text();
    if (::write(pipe[1], text.data(), text.size()) < 0) status = 4;
    ::_exit(status);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(got));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Report::parse(text)};
}

// ---- a disk that fills up ----

struct DiskRow {
  const char* name;
  bool compressible;     // a part that is small to fetch but large unpacked
  const char* onTmpfs;   // the message when the disk is a small tmpfs
};

void PrintTo(const DiskRow& row, std::ostream* out) { *out << row.name; }

class DiskFull : public Installation, public ::testing::WithParamInterface<DiskRow> {};

TEST_P(DiskFull, ShowsTheSystemsTextAndCompletesOnceThereIsRoom) {
  // Part 0 alone is bigger than the disk: as fetched, or only once unpacked.
  std::vector<std::byte> big = GetParam().compressible ? std::vector<std::byte>(3 << 20, std::byte{0})
                                                       : testing::randomBytes(3 << 20, 9);
  testing::writePart(site() / "Minor_Part_0.tzst", "Part_0", {{"big.bin", big}});
  testing::writePart(site() / "Minor_Part_1.tzst", "Part_1", {{"small.bin", testing::randomBytes(1000, 1)}});
  testing::writePart(site() / "Minor_Part_2.tzst", "Part_2", {{"betas.bin", {}}});
  uint64_t compressed = std::filesystem::file_size(site() / "Minor_Part_0.tzst");
  ASSERT_TRUE(GetParam().compressible ? compressed < (256 << 10) : compressed > (2 << 20)) << compressed;

  DownloadView::Options options = this->options();
  std::filesystem::path docs = this->docs();
  auto [status, report] = inChild([&](Report& report) {
    // A 1 MiB tmpfs over the documents folder, seen by this process alone. Where mounts are not
    // allowed, a file-size limit of 1 MiB stands in for the full disk.
    bool mounted = ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount("tavik-test", docs.c_str(), "tmpfs", 0, "size=1m") == 0;
    rlimit limit{};
    if (!mounted) {
      report.put("mechanism", std::string("file-size limit (no tmpfs: ") + std::strerror(errno) + ")");
      if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return kSkipped;
      rlimit small{1 << 20, limit.rlim_max};
      std::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return kSkipped;
    } else {
      report.put("mechanism", "tmpfs");
    }
    platform::MainActor mainActor;
    mainActor.bindToCurrentThread();
    describe(report, "full.", testing::runFlow(mainActor, 6, options), docs);
    bool roomy = mounted ? ::mount(nullptr, docs.c_str(), nullptr, MS_REMOUNT, "size=64m") == 0
                         : ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!roomy) return 5;
    describe(report, "roomy.", testing::runFlow(mainActor, 6, options), docs);
    return 0;
  });
  if (status == kSkipped) GTEST_SKIP() << "neither a tmpfs nor a file-size limit: " << report["mechanism"];
  ASSERT_EQ(status, 0) << report.text();

  if (report["mechanism"] == "tmpfs") {
    EXPECT_NE(report["full.message"].find(GetParam().onTmpfs), std::string::npos) << report["full.message"];
  } else {
    EXPECT_EQ(report["full.message"], "File too large") << report["mechanism"];
  }
  EXPECT_EQ(report["full.leftovers"], "") << "the failed part left files";
  EXPECT_EQ(report["full.checked"], "never");
  EXPECT_EQ(report["full.temporary"], "0");
  EXPECT_EQ(report["full.marker"], "no");
  std::vector<std::string> requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], "/Minor_Part_0.tzst");
  EXPECT_EQ(requests[1], "/Minor_Part_0.tzst") << "the failed run asked for more than part 0";
  EXPECT_EQ(report["roomy.checked"], "true") << report["roomy.message"];
  EXPECT_EQ(report["roomy.temporary"], "0");
}

INSTANTIATE_TEST_SUITE_P(Install, DiskFull,
                         ::testing::Values(DiskRow{"AtTheDownload", false, "No space left on device"},
                                           DiskRow{"AtTheUnpacking", true, "free in"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a model file this user may not replace ----

TEST_F(Installation, UnwritableTargetEndsTheRunWithTheSystemsText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folders to an unprivileged user";
  constexpr uid_t kNobody = 65534;
  // The documents folder belongs to the unprivileged user; one model file in it does not.
  std::filesystem::permissions(scratch_.root(), std::filesystem::perms(0755));
  std::filesystem::create_directories(weights());
  testing::writeText(weights() / "alphas_cumprod.bin", "root's");
  ASSERT_EQ(::chmod((weights() / "alphas_cumprod.bin").c_str(), 0444), 0);
  ASSERT_EQ(::chown(docs().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(weights().c_str(), kNobody, kNobody), 0);

  DownloadView::Options options = this->options();
  std::filesystem::path docs = this->docs();
  auto runAsNobody = [&] {
    return inChild([&](Report& report) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        report.put("why", std::strerror(errno));
        return kSkipped;
      }
      platform::MainActor mainActor;
      mainActor.bindToCurrentThread();
      describe(report, "", testing::runFlow(mainActor, 6, options), docs);
      return 0;
    });
  };

  auto [status, report] = runAsNobody();
  if (status == kSkipped) GTEST_SKIP() << "cannot become an unprivileged user: " << report["why"];
  ASSERT_EQ(status, 0) << report.text();
  EXPECT_EQ(report["message"], "File exists");
  EXPECT_EQ(report["checked"], "never");
  EXPECT_EQ(report["marker"], "no");
  EXPECT_EQ(report["temporary"], "0");
  EXPECT_EQ(testing::readFile(weights() / "alphas_cumprod.bin").size(), 6u) << "the target was replaced";

  ASSERT_EQ(::chown((weights() / "alphas_cumprod.bin").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod((weights() / "alphas_cumprod.bin").c_str(), 0644), 0);
  auto [again, healthy] = runAsNobody();
  ASSERT_EQ(again, 0) << healthy.text();
  EXPECT_EQ(healthy["checked"], "true") << healthy["message"];
  EXPECT_EQ(testing::listTree(weights()), modelTree());
}

}  // namespace
}  // namespace tavik::install
