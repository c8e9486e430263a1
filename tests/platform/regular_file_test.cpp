/*
 * Tests openRegularFile on each kind of name: a plain file, a symbolic link either followed or
 * refused according to FinalLink, a FIFO, a device, a folder and a missing name. Each OpenCase
 * builds its name in a scratch folder and gives the exact error expected, where empty means
 * success. On success the test checks the size and reads the 4 bytes back through the descriptor.
 */
#include "platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "tests/support/scratch_folder.h"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchFolder;

struct OpenCase {
  const char* name;
  // Called once per test with a fresh scratch folder, so cases never see each other's files.
  std::function<fs::path(const ScratchFolder&)> make;  // returns the name to open
  FinalLink link;
  // Compared as a whole string, so the wording must match exactly.
  const char* error;  // empty: opens
};
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

fs::path plainFile(const ScratchFolder& s) {
  // "four" is 4 bytes, the size the test expects.
  std::ofstream(s / "plain") << "four";
  return s / "plain";
}

class OpenRegularFile : public ::testing::TestWithParam<OpenCase> {};

// A FIFO without a writer would block a plain open() forever: the case finishing at all is the test.
TEST_P(OpenRegularFile, OpensRegularFilesAndRefusesTheRestWithoutWaiting) {
  ScratchFolder scratch("tavik-regular-file");
  const OpenCase& c = GetParam();
  RegularFile file = openRegularFile(c.make(scratch), c.link);
  EXPECT_EQ(file.error, c.error);
  // A RegularFile tests true exactly when its error is empty.
  EXPECT_EQ(static_cast<bool>(file), std::string(c.error).empty());
  if (file) {
    // The size is the file's own 4 bytes; the followed link reports its target's size.
    EXPECT_EQ(file.size(), 4u);
    char bytes[4];
    EXPECT_EQ(::read(file.fd.get(), bytes, 4), 4);  // reads block normally again
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenRegularFile,
    ::testing::Values(
        OpenCase{"regular", plainFile, FinalLink::Follow, ""},
        OpenCase{"link_followed",
                 [](const ScratchFolder& s) {
                   // The link points at the plain file in the same folder.
                   fs::create_symlink(plainFile(s), s / "link");
                   return s / "link";
                 },
                 FinalLink::Follow, ""},
        OpenCase{"link_refused",
                 [](const ScratchFolder& s) {
                   fs::create_symlink(plainFile(s), s / "link");
                   return s / "link";
                 },
                 FinalLink::Refuse, "is a symbolic link"},
        OpenCase{"fifo",
                 [](const ScratchFolder& s) {
                   // Creation is checked here so that a failed mkfifo shows as its own failure,
                   // not as a wrong open error.
                   EXPECT_EQ(::mkfifo((s / "fifo").c_str(), 0600), 0);
                   return s / "fifo";
                 },
                 FinalLink::Follow, "is not a regular file"},
        OpenCase{"device", [](const ScratchFolder&) { return fs::path("/dev/null"); }, FinalLink::Follow,
                 "is not a regular file"},
        OpenCase{"folder", [](const ScratchFolder& s) { return s.root(); }, FinalLink::Follow,
                 "is not a regular file"},
        OpenCase{"missing", [](const ScratchFolder& s) { return s / "missing"; }, FinalLink::Follow,
                 "cannot be opened (No such file or directory)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::platform
