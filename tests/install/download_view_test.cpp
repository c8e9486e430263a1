// The installation flow end to end against the test server, with parts that pack-model made from
// a small model: which set the memory chooses, what the overlay shows, what lands on disk, how
// each failure ends the run without a marker, and that the next run then completes.

#include "install/download_view.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string_view>
#include <thread>

#include "install/model_address.h"
#include "install/model_folder.h"
#include "tests/install/installation.h"

namespace tavik::install {
namespace {

using testing::Installation;
using testing::Outcome;
using testing::Tree;
using testsupport::HttpFault;
using namespace std::chrono_literals;

// ---- the memory gate ----

struct GateRow {
  // Memory in GiB handed to run(). PrintTo and the instance name both use it, and gtest rejects
  // duplicate instance names, so each row needs its own value.
  uint64_t ram;
  const char* set;  // nullptr: refused
  // Number of parts in the chosen set. The expected requests and progress texts are built for this
  // count, which is zero where the gate refuses.
  int parts;
};

// Lets gtest show a failing row by its memory size instead of dumping the struct's bytes.
void PrintTo(const GateRow& row, std::ostream* out) { *out << row.ram << " GiB"; }

class MemoryGate : public Installation, public ::testing::WithParamInterface<GateRow> {};

// A refused run leaves only the refusal message: no request, nothing under docs, and no marker
// check. An accepted run requests exactly the set's parts, shows one progress text per part and
// ends with the model in place.
TEST_P(MemoryGate, ChoosesTheSetOrRefusesBeforeAnythingHappens) {
  const GateRow& row = GetParam();
  Outcome outcome = run(row.ram);
  if (row.set == nullptr) {
    EXPECT_EQ(outcome.messages, std::vector<std::string>{kNotEnoughMemory});
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_TRUE(testing::listTree(docs()).empty()) << "a folder was made";
    // An empty optional means the marker test never ran. False would mean it ran and found no
    // marker.
    EXPECT_FALSE(outcome.modelChecked.has_value());
    return;
  }
  // A vector comparison, so an extra, missing or reordered request fails the test.
  EXPECT_EQ(outcome.requests, partRequests(row.set, row.parts));
  EXPECT_EQ(outcome.messages, progressTexts(row.parts));
  EXPECT_EQ(outcome.modelChecked, true);
  EXPECT_EQ(testing::listTree(weights()), modelTree());
}

// The rows bracket the gate's thresholds: 5 GiB is refused and 6 GiB takes Minor; 7 GiB still
// takes Minor and 8 GiB takes Major. The values 0 and 64 cover the extremes. Names come out as
// Gib0, Gib5 and so on.
INSTANTIATE_TEST_SUITE_P(Ram, MemoryGate,
                         ::testing::Values(GateRow{0, nullptr, 0}, GateRow{5, nullptr, 0},
                                           GateRow{6, "Minor", 3}, GateRow{7, "Minor", 3},
                                           GateRow{8, "Major", 5}, GateRow{64, "Major", 5}),
                         [](const auto& info) { return "Gib" + std::to_string(info.param.ram); });

// ---- completed runs ----

TEST_F(Installation, CompletedRunLeavesTheModelAndEmptiedPartFolders) {
  struct Row {
    const char* name;
    std::function<void(Installation&)> before;
  };
  // Two starting states that must end in the same tree: an empty documents folder, and one shaped
  // like a failed run's leftovers.
  const Row rows[] = {
      {"fresh", [](Installation&) {}},
      {"after a failed run",
       [](Installation& t) {
         // A stale copy of a model file and a stale Part_1 holding a file no part carries.
         std::filesystem::create_directories(t.weights());
         // A model file name with content unlike the model's, so the fingerprint check shows if
         // this copy survives instead of being replaced.
         testing::writeText(t.weights() / "alphas_cumprod.bin", "stale");
         std::filesystem::create_directories(t.docs() / "Part_1");
         // Part_1 must end up empty, so this file must be gone after the run, not merged with what
         // part 1 brings.
         testing::writeText(t.docs() / "Part_1/stale.bin", "cut short");
       }},
  };
  for (const Row& row : rows) {
    // Each row starts from an emptied documents folder. Otherwise the first row's installed model
    // would make the second row's run do nothing.
    std::filesystem::remove_all(docs());
    std::filesystem::create_directories(docs());
    row.before(*this);
    // 6 GiB selects the three-part Minor set.
    Outcome outcome = run(6);
    EXPECT_EQ(outcome.messages, progressTexts(3)) << row.name;
    EXPECT_EQ(outcome.modelChecked, true) << row.name;
    EXPECT_EQ(testing::listTree(weights()), modelTree()) << row.name;
    Tree rest = testing::listTree(docs());
    // Erases the model's entries by name under Weights/. What remains must be the skeleton:
    // Weights/ itself and the three Part_n folders, each emptied once its entries moved into the
    // model folder.
    for (const auto& [name, print] : modelTree()) rest.erase("Weights/" + name);
    EXPECT_EQ(rest, (Tree{{"Weights/", ""}, {"Part_0/", ""}, {"Part_1/", ""}, {"Part_2/", ""}})) << row.name;
  }
}

// All three parts unpack, but none carries a marker, so the marker check runs and reports false
// instead of ending the run with an error.
TEST_F(Installation, PartsWithoutTheMarkerCompleteWithoutAModel) {
  for (int n = 0; n < 3; ++n) {
    // Written under the Minor set's part names in site(), so the run fetches these parts. Each
    // holds a Part_n folder with one random file seeded by n.
    testing::writePart(site() / ("Minor_Part_" + std::to_string(n) + ".tzst"), "Part_" + std::to_string(n),
                       {{"weights_" + std::to_string(n) + ".bin", testing::randomBytes(5000, n)}});
  }
  Outcome outcome = run(7);
  EXPECT_EQ(outcome.modelChecked, false);
  EXPECT_EQ(outcome.messages, progressTexts(3)) << "[3/3] stays";
  // One file per part and nothing else, because no marker came along.
  EXPECT_EQ(testing::listTree(weights()).size(), 3u);
}

// ---- failures, each followed by a healthy run ----

struct FailureRow {
  const char* name;
  std::function<void(Installation&)> arrange;  // breaks one thing; the fixture mends it afterwards
  std::vector<std::string> requests;           // every request the failed run made
  const char* message;                         // the whole text, or a part of libcurl's
  // True compares the last shown message whole; false only searches for message inside it.
  bool exact;
  int partsInstalled;                          // parts whose entries reached the model folder
};

// Prints the row by its name in gtest's failure output.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

class Failure : public Installation, public ::testing::WithParamInterface<FailureRow> {
 public:
  std::string downBase;  // set: the run fetches from here instead
};

// Flips one bit in the middle byte, so the size stays the same while the content no longer
// matches. The file must not be empty.
void corruptOneByte(const std::filesystem::path& file) {
  std::vector<std::byte> bytes = testing::readFile(file);
  bytes[bytes.size() / 2] ^= std::byte{0x20};
  testing::writeFile(file, bytes);
}

TEST_P(Failure, EndsTheRunWithItsTextAndNoMarker) {
  const FailureRow& row = GetParam();
  // Keeps an intact copy of the site before arrange breaks it, so the healthy run at the end can
  // fetch the real parts again.
  std::filesystem::copy(site(), scratch_ / "site-whole", std::filesystem::copy_options::recursive);
  row.arrange(*this);
  DownloadView::Options broken = options();
  // Only the ServerDown row sets downBase; every other row keeps the fixture's address.
  if (!downBase.empty()) broken.baseAddress = downBase;
  Outcome failed = run(6, broken);

  // Asserted, not expected, because back() below needs at least one message.
  ASSERT_FALSE(failed.messages.empty());
  const std::string& shown = failed.messages.back();
  if (row.exact) {
    EXPECT_EQ(shown, row.message);
  } else {
    EXPECT_NE(shown.find(row.message), std::string::npos) << shown;
  }
  // The run must stop at the failing part; no request for a later part may follow it.
  EXPECT_EQ(failed.requests, row.requests) << "a request after the failure";
  EXPECT_FALSE(failed.modelChecked.has_value()) << "the marker test was reached";
  EXPECT_FALSE(isModelInstalled(weights()));
  EXPECT_TRUE(temporaryFiles().empty());
  // The parts before the failure stay installed.
  std::vector<std::string> texts = progressTexts(3);
  // The messages before the last one must be the first progress texts in order. For example, three
  // messages leave two texts, which must equal the first two of progressTexts(3).
  texts.resize(failed.messages.size() - 1);
  EXPECT_EQ(std::vector<std::string>(failed.messages.begin(), failed.messages.end() - 1), texts);

  // Nothing of the failed part stays: its archive, its tar and its folder are gone, and only the
  // emptied folders of the parts before it are left.
  Tree rest;
  for (const auto& [name, print] : testing::listTree(docs())) {
    // rfind with position 0 tests for the Weights/ prefix, so only the model folder's entries are
    // skipped.
    if (name.rfind("Weights/", 0) != 0) rest[name] = print;
  }
  Tree emptied;
  // With partsInstalled 2, exactly Part_0/ and Part_1/ are expected, both empty.
  for (int n = 0; n < row.partsInstalled; ++n) emptied["Part_" + std::to_string(n) + "/"] = "";
  EXPECT_EQ(rest, emptied);

  Tree installed = testing::listTree(weights());
  for (const auto& [name, print] : installed) {
    // Each entry in the model folder must carry the model's print for that name. A name the model
    // lacks is compared with an empty print, as a folder's is.
    EXPECT_EQ(modelTree().count(name) ? modelTree().at(name) : "", print) << name << " is not the model's";
  }
  // A failure at the first part leaves the model folder empty; a later failure leaves the earlier
  // parts' files in it.
  EXPECT_EQ(installed.empty(), row.partsInstalled == 0);

  // Undo the arrangement: clear the faults and put back the intact site. The healthy run then
  // starts from whatever the failed run left behind.
  server_.clearFaults();
  std::filesystem::remove_all(site());
  std::filesystem::rename(scratch_ / "site-whole", site());
  Outcome healthy = run(6);
  EXPECT_EQ(healthy.modelChecked, true) << healthy.messages.back();
  EXPECT_EQ(testing::listTree(weights()), modelTree());
  EXPECT_TRUE(temporaryFiles().empty());
}

const std::vector<std::string> kFirst = {"/Minor_Part_0.tzst"};
const std::vector<std::string> kFirstTwo = {"/Minor_Part_0.tzst", "/Minor_Part_1.tzst"};

INSTANTIATE_TEST_SUITE_P(
    Download, Failure,
    ::testing::Values(
        FailureRow{"ServerDown",
                   [](Installation& t) {
                     // A loopback port nothing listens on, so the connect itself fails and the
                     // server records no request.
                     static_cast<Failure&>(t).downBase = "http://127.0.0.1:" + std::to_string(testsupport::closedLoopbackPort());
                   },
                   {}, "Failed to connect to 127.0.0.1 port", false, 0},
        FailureRow{"NotFoundOnTheSecondPart",
                   [](Installation& t) {
                     // The 404 body is still taken as the part's data; the row expects the run to
                     // end at decompress.
                     static_cast<Failure&>(t).server_.setFault("Minor_Part_1.tzst", HttpFault::withStatus(404));
                   },
                   kFirstTwo, "decompress", true, 1},
        FailureRow{"CutHalfway",
                   [](Installation& t) {
                     auto& f = static_cast<Failure&>(t);
                     uint64_t size = std::filesystem::file_size(f.site() / "Minor_Part_1.tzst");
                     // Cuts after half the part's bytes; for example, a 10000-byte part closes
                     // after 5000. libcurl reports this in a message that begins 'transfer closed
                     // with'.
                     f.server_.setFault("Minor_Part_1.tzst", HttpFault::cutAfter(size / 2));
                   },
                   kFirstTwo, "transfer closed with", false, 1},
        FailureRow{"HtmlPageWith200",
                   [](Installation& t) {
                     // An HTML page with status 200 on part 0: the transfer succeeds and only
                     // decompressing fails, so no part is installed.
                     static_cast<Failure&>(t).server_.setFault("Minor_Part_0.tzst", HttpFault::htmlPage());
                   },
                   kFirst, "decompress", true, 0},
        FailureRow{"PartWithAnotherPartsFolder",
                   [](Installation& t) {
                     auto& f = static_cast<Failure&>(t);
                     // A valid part whose entries sit under Part_7 although it is fetched as part
                     // 1. Unpacking must refuse them as outside Part_1/.
                     testing::writePart(f.site() / "Minor_Part_1.tzst", "Part_7",
                                        {{"weights.bin", testing::randomBytes(3000, 5)}});
                   },
                   kFirstTwo, "outside Part_1/", false, 1},
        FailureRow{"PartWithoutItsFolder",
                   [](Installation& t) {
                     // An archive holding an empty tar. It decompresses and unpacks, but no Part_1
                     // folder appears, so the next step on that folder fails with the file
                     // system's missing-item text.
                     ZstdFileWriter zstd(static_cast<Failure&>(t).site() / "Minor_Part_1.tzst", 3, 1);
                     TarWriter([&](std::span<const std::byte> bytes) { zstd.write(bytes); }).finish();
                     zstd.finish();
                   },
                   kFirstTwo, "No such file or directory", true, 1},
        FailureRow{"OneCorruptedByte",
                   [](Installation& t) { corruptOneByte(static_cast<Failure&>(t).site() / "Minor_Part_2.tzst"); },
                   {"/Minor_Part_0.tzst", "/Minor_Part_1.tzst", "/Minor_Part_2.tzst"}, "decompress", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Part 0 stalls far longer than the one-second low-speed window set below. The end must come from
// libcurl's speed limit, not from the stall finishing.
TEST_F(Installation, StalledServerEndsInAnErrorAtTheSpeedLimit) {
  server_.setFault("Minor_Part_0.tzst", HttpFault::stallFor(120s));
  DownloadView::Options impatient = options();
  impatient.limits.lowSpeedTime = 1s;
  Outcome failed = run(6, impatient);
  EXPECT_NE(failed.messages.back().find("Operation too slow"), std::string::npos) << failed.messages.back();
  EXPECT_EQ(failed.requests, std::vector<std::string>{"/Minor_Part_0.tzst"});
  // The partial download's temporary file must be removed even though the transfer never
  // completed.
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_FALSE(failed.modelChecked.has_value());

  server_.clearFaults();
  EXPECT_EQ(run(6).modelChecked, true);
}

// betas.bin, empty, is the marker here. Its arrival with part 0 must not make the model count as
// installed while part 2 is still missing.
TEST_F(Installation, MarkerInAnEarlyPartWaitsForTheLastOne) {
  // The marker travels in part 0; part 2 fails.
  std::map<std::string, std::vector<std::byte>> files[3] = {
      {{"betas.bin", {}}, {"a.bin", testing::randomBytes(4000, 1)}},
      {{"b.bin", testing::randomBytes(4000, 2)}},
      {{"c.bin", testing::randomBytes(4000, 3)}},
  };
  for (int n = 0; n < 3; ++n) {
    testing::writePart(site() / ("Minor_Part_" + std::to_string(n) + ".tzst"), "Part_" + std::to_string(n), files[n]);
  }
  // A 503 on the last part ends at decompress, just as the 404 case does.
  server_.setFault("Minor_Part_2.tzst", HttpFault::withStatus(503));
  Outcome failed = run(6);
  EXPECT_EQ(failed.messages.back(), "decompress");
  EXPECT_FALSE(isModelInstalled(weights())) << "a failed run left a model that counts as installed";
  // Files of parts that completed stay in the model folder after the failure.
  EXPECT_TRUE(std::filesystem::exists(weights() / "a.bin"));

  server_.clearFaults();
  Outcome healthy = run(6);
  EXPECT_EQ(healthy.modelChecked, true);
  // Four files: betas.bin, a.bin, b.bin and c.bin.
  EXPECT_EQ(testing::listTree(weights()).size(), 4u);
}

// ---- hostile parts and earlier runs ----

TEST_F(Installation, EntryBesideItsPartFolderFailsThePartAndPlantsNoMarker) {
  // Part 0 carries the marker for the model folder itself; part 1 is missing.
  {
    // Built by hand so that one entry, Weights/betas.bin, lies outside Part_0/ and names the
    // marker's place in the model folder directly.
    ZstdFileWriter zstd(site() / "Minor_Part_0.tzst", 3, 1);
    TarWriter tar([&](std::span<const std::byte> bytes) { zstd.write(bytes); });
    tar.addFolder("Part_0/");
    tar.addFile("Part_0/w0.bin", testing::randomBytes(4000, 1));
    tar.addFile("Weights/betas.bin", {});
    tar.finish();
    zstd.finish();
  }
  // Part 1 must never be fetched: the run has to stop at part 0, as the single-request check below
  // shows.
  server_.setFault("Minor_Part_1.tzst", HttpFault::withStatus(404));
  Outcome failed = run(6);
  EXPECT_NE(failed.messages.back().find("outside Part_0/"), std::string::npos) << failed.messages.back();
  EXPECT_EQ(failed.requests, std::vector<std::string>{"/Minor_Part_0.tzst"});
  EXPECT_FALSE(isModelInstalled(weights())) << "the next launch would take the model for installed";
  // Only an empty Weights/ remains: Part_0 is gone, and the stray marker never reached the model
  // folder.
  EXPECT_EQ(testing::listTree(docs()), (Tree{{"Weights/", ""}}));
}

// After one completed run, a later run with a failing source makes no request and shows nothing,
// yet still reports the marker as found.
TEST_F(Installation, InstalledModelIsNeverUndone) {
  ASSERT_EQ(run(6).modelChecked, true);
  // The source fails now: a run must not even begin.
  server_.setFault("Minor_Part_0.tzst", HttpFault::withStatus(404));
  Outcome again = run(6);
  EXPECT_EQ(again.modelChecked, true);
  EXPECT_TRUE(again.requests.empty());
  EXPECT_TRUE(again.messages.empty());
  EXPECT_EQ(testing::listTree(weights()), modelTree());
}

TEST_F(Installation, NextRunClearsWhatAKilledRunLeft) {
  server_.setFault("Minor_Part_1.tzst", HttpFault::stallFor(600s));
  // The run to kill is a program started afresh: a fork of this process, which runs the server's
  // threads, may not run the flow (a lock another thread held stays held in the child; under the
  // address sanitizer it hung before its first request).
  const std::string tool = std::string(TAVIK_BINARY_DIR) + "/bin/tavik-install";
  const std::string base = server_.baseAddress();
  std::vector<std::string> arguments = {tool, "--base-url", base, "--ram-gib", "6", "--pause", "0"};
  // The child gets TAVIK_HOME set to this test's documents folder. Every other variable of this
  // process is passed on, minus any inherited TAVIK_HOME, so the child sees exactly one.
  std::vector<std::string> environment = {"TAVIK_HOME=" + docs().string()};
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).rfind("TAVIK_HOME=", 0) != 0) environment.emplace_back(*e);
  // Builds the null-terminated char* array that posix_spawn wants. The pointers point into texts,
  // which must outlive the spawn call.
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> argv = pointers(arguments), envp = pointers(environment);
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Stderr goes to /dev/null so the killed run's output stays out of the test log.
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, tool.c_str(), &quiet, nullptr, argv.data(), envp.data()), 0) << tool;
  posix_spawn_file_actions_destroy(&quiet);
  // Waits, at most 60 s, for the second request, the stalled Minor_Part_1, so the kill lands while
  // part 1 is in flight.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(server_.requests().size(), 2u);
  // SIGKILL gives the child no chance to clean up, so exactly one temporary download file stays
  // behind for the next run to clear.
  ASSERT_EQ(temporaryFiles().size(), 1u) << "the killed transfer left no temporary file";
  // And what a run killed while unpacking leaves: its archive, its tar, a part folder half full.
  testing::writeText(docs() / "Part_1.tzst", "cut");
  testing::writeText(docs() / "Part_1.tar", "cut");
  std::filesystem::create_directories(docs() / "Part_2");
  testing::writeText(docs() / "Part_2/half.bin", "half");
  testing::writeText(docs() / "Part_2/betas.bin", "");

  server_.clearFaults();
  // Part 0 now fails at once. Whatever clearing the run does must already be done by the time part
  // 0 fails, not only on success.
  server_.setFault("Minor_Part_0.tzst", HttpFault::withStatus(404));
  Outcome failed = run(6);
  EXPECT_EQ(failed.messages.back(), "decompress");
  Tree rest;
  for (const auto& [name, print] : testing::listTree(docs())) {
    if (name.rfind("Weights/", 0) != 0) rest[name] = print;
  }
  EXPECT_EQ(rest, Tree{}) << "the killed run's leftovers are still there";

  server_.clearFaults();
  EXPECT_EQ(run(6).modelChecked, true);
  EXPECT_EQ(testing::listTree(weights()), modelTree());
}

// ---- the base address ----

TEST_F(Installation, NoBaseAddressEndsAfterTheGateWithoutAFolder) {
  // A set TAVIK_MODEL_URL would supply a base address and hide the case under test, as the
  // environment row of BaseAddressFormsThatWork shows.
  ASSERT_EQ(std::getenv("TAVIK_MODEL_URL"), nullptr) << "the test wants TAVIK_MODEL_URL unset";
  if (!modelBaseAddress().empty()) GTEST_SKIP() << "built with a model address";
  DownloadView::Options none = options();
  none.baseAddress.clear();
  // 8 GiB passes the gate, so only the missing address can end the run.
  Outcome outcome = run(8, none);
  EXPECT_EQ(outcome.messages, std::vector<std::string>{kNoModelAddress});
  EXPECT_TRUE(testing::listTree(docs()).empty());
  // 5 GiB fails the gate, so the memory message comes before any complaint about the address.
  EXPECT_EQ(run(5, none).messages, std::vector<std::string>{kNotEnoughMemory}) << "the gate comes first";
}

// Each form must end in a completed install: a trailing slash on the server address, a file:
// address of the site folder, and an empty option with the address read from TAVIK_MODEL_URL.
TEST_F(Installation, BaseAddressFormsThatWork) {
  struct Row {
    const char* name;
    std::string base;
    bool fromEnvironment;
  };
  const Row rows[] = {
      {"trailing slash", server_.baseAddress() + "/", false},
      {"file address", "file://" + site().string(), false},
      {"from the environment", server_.baseAddress(), true},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(docs());
    std::filesystem::create_directories(docs());
    DownloadView::Options given = options();
    // The variable is unset right after the run, so it cannot leak into later rows or tests.
    given.baseAddress = row.fromEnvironment ? "" : row.base;
    if (row.fromEnvironment) ::setenv("TAVIK_MODEL_URL", row.base.c_str(), 1);
    Outcome outcome = run(6, given);
    ::unsetenv("TAVIK_MODEL_URL");
    EXPECT_EQ(outcome.modelChecked, true) << row.name << ": " << outcome.messages.back();
    EXPECT_EQ(testing::listTree(weights()), modelTree()) << row.name;
  }
}

TEST_F(Installation, InsecureBaseAddressesAreRefusedBeforeAnyFolder) {
  // Both ftp and plain http to a remote host are refused with a single message, before the
  // documents folder is touched.
  for (const char* base : {"ftp://parts.example.org/tavik", "http://parts.example.org/tavik"}) {
    DownloadView::Options given = options();
    given.baseAddress = base;
    Outcome outcome = run(6, given);
    ASSERT_EQ(outcome.messages.size(), 1u) << base;
    EXPECT_NE(outcome.messages[0].find("fetched over a secure connection"), std::string::npos) << outcome.messages[0];
    EXPECT_TRUE(testing::listTree(docs()).empty()) << base;
  }
}

// ---- closing while a part downloads ----

TEST_F(Installation, DestroyingTheViewStopsAStalledTransfer) {
  // Drives the view directly: downloadTaskAction starts the flow, and mainActor_ runs the jobs it
  // posts until the stalled part 1 has been requested.
  server_.setFault("Minor_Part_1.tzst", HttpFault::stallFor(600s));
  auto view = std::make_unique<DownloadView>(kDownloadingMessage, 0, 6, options());
  view->downloadTaskAction();
  ASSERT_TRUE(mainActor_.runUntil([&] { return server_.requests().size() == 2; }, 60s));
  // Destruction runs on another thread so the test can bound the wait. If the destructor blocked
  // on the stalled transfer, wait_for would report a timeout after 10 s.
  auto gone = std::async(std::launch::async, [&] { view.reset(); });
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready) << "the flow did not stop";
  EXPECT_TRUE(temporaryFiles().empty());
  EXPECT_FALSE(isModelInstalled(weights()));
  // Part 1 never finished downloading, so no Part_1 folder may exist.
  EXPECT_FALSE(std::filesystem::exists(docs() / "Part_1")) << "the stalled part was unpacked";
  // Jobs the flow posted before it stopped find the view gone and do nothing.
  mainActor_.runUntil([&] { return mainActor_.pending() == 0; }, 1s);
}

}  // namespace
}  // namespace tavik::install
