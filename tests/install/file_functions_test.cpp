/*
 * Checks the installer's file helpers, the folders derived from TAVIK_HOME, and the async wrappers
 * that run the same helpers on another thread. Each case builds a tree in a fresh Scratch folder,
 * calls one helper and compares the whole tree from listTree. In that tree, folders carry a
 * trailing slash and an empty print, and files carry a fingerprint of their content. Failures are
 * checked by the std::errc code of the filesystem_error thrown, so the helpers must pass the
 * system's error on unchanged.
 */
#include "install/file_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "install/async.h"
#include "install/model_folder.h"
#include "tests/install/scratch.h"

namespace tavik::install {
namespace {

using testing::fingerprint;
using testing::Scratch;
using testing::Tree;

// Fingerprints a text's bytes the way listTree fingerprints a file, so expected trees can name
// file contents.
std::string textPrint(const std::string& text) {
  return fingerprint(std::as_bytes(std::span(text.data(), text.size())));
}

TEST(CreateDirectoryIfNeeded, LeavesReadablePathsAloneAndCreatesParents) {
  struct Row {
    const char* name;
    std::function<void(const Scratch&)> setup;
    const char* target;
    Tree expected;
  };
  const Row rows[] = {
      {"existing folder", [](const Scratch& s) { std::filesystem::create_directory(s / "d"); }, "d",
       {{"d/", ""}}},
      {"existing file stays a file", [](const Scratch& s) { testing::writeText(s / "f", "x"); }, "f",
       {{"f", textPrint("x")}}},
      {"missing parents", [](const Scratch&) {}, "a/b/c", {{"a/", ""}, {"a/b/", ""}, {"a/b/c/", ""}}},
  };
  // Each row gets its own Scratch folder, so rows cannot see each other's files.
  for (const Row& row : rows) {
    Scratch scratch;
    row.setup(scratch);
    EXPECT_NO_THROW(createDirectoryIfNeeded(scratch / row.target)) << row.name;
    // Comparing the whole tree also proves that nothing extra was created, and that an existing
    // file was left as a file.
    EXPECT_EQ(testing::listTree(scratch.root()), row.expected) << row.name;
  }
}

// scratch/f/sub cannot be created while f is a regular file. The helper must throw the file
// system's not_a_directory error rather than its own.
TEST(CreateDirectoryIfNeeded, PassesTheFileSystemsErrorOn) {
  Scratch scratch;
  testing::writeText(scratch / "f", "x");
  try {
    createDirectoryIfNeeded(scratch / "f/sub");
    FAIL() << "a folder under a file was accepted";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
  }
}

TEST(RemoveItem, RemovesFilesAndWholeFoldersAndFailsOnMissingItems) {
  Scratch scratch;
  testing::writeText(scratch / "f", "x");
  std::filesystem::create_directories(scratch / "d/e");
  testing::writeText(scratch / "d/e/g", "y");
  std::filesystem::create_symlink("d", scratch / "link");
  removeItem(scratch / "f");
  // Only the link goes; the check below shows that d and its contents remain.
  removeItem(scratch / "link");  // the link only, not what it points to
  EXPECT_EQ(testing::listTree(scratch.root()), (Tree{{"d/", ""}, {"d/e/", ""}, {"d/e/g", textPrint("y")}}));
  // Removal is recursive: d, its subfolder e and the file g all go in one call.
  removeItem(scratch / "d");
  EXPECT_TRUE(testing::listTree(scratch.root()).empty());
  try {
    removeItem(scratch / "missing");
    FAIL() << "removing a missing item succeeded";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // This system text is what a run shows when a part brings no folder, as in the download tests'
    // PartWithoutItsFolder row.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

// Replacing first removes whatever sits at the destination, file or whole folder. Not replacing
// fails with file_exists even for an empty folder, which a plain POSIX rename would replace.
TEST(MoveItem, ReplacesOnlyWhenAskedAndNeverOverwritesOtherwise) {
  struct Row {
    const char* name;
    std::function<void(const Scratch&)> destination;
    bool replacing;
    bool fails;
    Tree expected;
  };
  auto source = [](const Scratch& s) {
    std::filesystem::create_directory(s / "src");
    testing::writeText(s / "src/new", "new");
  };
  auto destinationFile = [](const Scratch& s) { testing::writeText(s / "dst", "old"); };
  auto destinationFolder = [](const Scratch& s) {
    std::filesystem::create_directory(s / "dst");
    testing::writeText(s / "dst/old", "old");
  };
  // After a move, src is gone and dst holds only the moved file.
  const Tree moved = {{"dst/", ""}, {"dst/new", textPrint("new")}};
  const Row rows[] = {
      {"replacing a file", destinationFile, true, false, moved},
      {"replacing a whole folder", destinationFolder, true, false, moved},
      {"replacing with no destination", [](const Scratch&) {}, true, false, moved},
      {"not replacing, no destination", [](const Scratch&) {}, false, false, moved},
      {"not replacing a file", destinationFile, false, true,
       {{"src/", ""}, {"src/new", textPrint("new")}, {"dst", textPrint("old")}}},
      {"not replacing an empty folder", [](const Scratch& s) { std::filesystem::create_directory(s / "dst"); },
       false, true, {{"src/", ""}, {"src/new", textPrint("new")}, {"dst/", ""}}},
  };
  for (const Row& row : rows) {
    Scratch scratch;
    source(scratch);
    row.destination(scratch);
    bool failed = false;
    try {
      moveItem(scratch / "src", scratch / "dst", row.replacing);
    } catch (const std::filesystem::filesystem_error& e) {
      failed = true;
      // Every refused move must report file_exists, and the tree must stay exactly as it was.
      EXPECT_EQ(e.code(), std::errc::file_exists) << row.name;
    }
    EXPECT_EQ(failed, row.fails) << row.name;
    EXPECT_EQ(testing::listTree(scratch.root()), row.expected) << row.name;
  }
}

TEST(MoveItem, CopiesAcrossFileSystems) {
  Scratch scratch;
  std::filesystem::path shm = "/dev/shm";
  struct stat a, b;
  // Different st_dev values mean /dev/shm is another file system, where rename fails with EXDEV.
  // The move therefore has to copy and still leave no source behind.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(scratch.root().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to move from";
  }
  const testsupport::ScratchFolder other("tavik-move", shm);
  const std::filesystem::path source = other / "source";
  std::filesystem::create_directories(source / "inner");
  testing::writeText(source / "inner/f", "data");
  moveItem(source, scratch / "dst", true);
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_EQ(testing::listTree(scratch.root()),
            (Tree{{"dst/", ""}, {"dst/inner/", ""}, {"dst/inner/f", textPrint("data")}}));
}

TEST(ModelFolder, ArchiveFolderIsTheDocumentsFolderAndHoldsWeights) {
  const char* home = std::getenv("TAVIK_HOME");
  ASSERT_NE(home, nullptr) << "the test main sets TAVIK_HOME";
  // documentsURL is the TAVIK_HOME folder; archives are kept in the same folder, and Weights under
  // it is the model folder.
  EXPECT_EQ(documentsURL(), std::filesystem::path(home));
  EXPECT_EQ(archiveFolderURL(), documentsURL());
  EXPECT_EQ(weightsURL(), documentsURL() / "Weights");
}

TEST(AsyncFileFunctions, RunOffTheCallingThreadAndHandBackTheSameError) {
  Scratch scratch;
  // Comparing thread ids shows that offThread runs its call on a thread other than the caller's.
  auto worker = async::offThread([] { return std::this_thread::get_id(); });
  EXPECT_NE(worker.get(), std::this_thread::get_id());

  async::createDirectoryIfNeeded(scratch / "a/b").get();
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "a/b"));
  // Not replacing succeeds here because c does not exist yet.
  async::moveItem(scratch / "a", scratch / "c", false).get();
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "c/b"));
  auto failing = async::removeItem(scratch / "missing");
  // get() waits for the call and rethrows the same filesystem_error the plain removeItem throws.
  EXPECT_THROW(failing.get(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace tavik::install
