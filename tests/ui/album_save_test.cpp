/*
 * Tests saveToAlbum, which writes a picture as a PNG into an album folder and returns either the
 * new file's path or an error text. The fixed instant kWhen keeps names predictable, so
 * albumFileName(kWhen, 1) can occupy a name before saving. The checks cover creating missing
 * folders, exact pixels after reading back, never overwriting an existing file, and leaving no
 * file when the folder is unwritable or is a regular file.
 */
#include "ui/logic/album_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/png.h"
#include "tests/support/scratch_folder.h"

namespace tavik::ui {
namespace {

using testsupport::ScratchFolder;

platform::Image picture() {
  // A 2x2 RGBA picture with four distinct pixels, so a swapped row or channel would change
  // packedRGBA8.
  return platform::Image::rgba8(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255});
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
  // directory_iterator order is unspecified; sorting makes the comparisons stable.
  std::sort(files.begin(), files.end());
  return files;
}

const auto kWhen = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(AlbumSave, MakesTheMissingFolderAndWritesAPngOfThePicture) {
  ScratchFolder scratch("tavik-album");
  // Two missing levels that saveToAlbum must create.
  const auto album = scratch / "Pictures" / "Tavik";
  const SavedPicture saved = saveToAlbum(picture(), album, kWhen);
  ASSERT_FALSE(saved.file.empty()) << saved.error;
  EXPECT_EQ(saved.file.parent_path(), album);
  EXPECT_EQ(filesIn(album), std::vector{saved.file});
  auto decoded = platform::readPng(saved.file);
  ASSERT_TRUE(decoded.image) << decoded.error;
  EXPECT_EQ(decoded.image->packedRGBA8(), picture().packedRGBA8());
}

TEST(AlbumSave, TwoSavesInOneSecondGiveTwoFilesAndATakenNameIsNeverOverwritten) {
  ScratchFolder scratch("tavik-album");
  const auto album = scratch / "album";
  std::filesystem::create_directories(album);
  // Occupies the name albumFileName gives at kWhen with 1 as its second argument.
  const auto taken = album / albumFileName(kWhen, 1);
  std::ofstream(taken) << "someone else's";

  const SavedPicture first = saveToAlbum(picture(), album, kWhen);
  const SavedPicture second = saveToAlbum(picture(), album, kWhen);
  ASSERT_FALSE(first.file.empty()) << first.error;
  ASSERT_FALSE(second.file.empty()) << second.error;
  EXPECT_NE(first.file, second.file);
  // Three files, the taken one plus two saves, so neither save replaced the other or the taken
  // file.
  EXPECT_EQ(filesIn(album).size(), 3u);
  std::ifstream kept(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST(AlbumSave, AnUnwritableFolderGivesAnErrorAndNoFile) {
  // Root ignores the permission bits, so the save would succeed.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  ScratchFolder scratch("tavik-album");
  const auto album = scratch / "locked";
  std::filesystem::create_directories(album);
  // Read and search only, no write permission.
  std::filesystem::permissions(album, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const SavedPicture saved = saveToAlbum(picture(), album, kWhen);
  // Restored before any check, so the scratch folder can be removed afterwards.
  std::filesystem::permissions(album, std::filesystem::perms::owner_all);
  EXPECT_TRUE(saved.file.empty());
  EXPECT_FALSE(saved.error.empty());
  EXPECT_TRUE(filesIn(album).empty());
}

TEST(AlbumSave, AFolderThatIsAFileGivesAnErrorAndNoFile) {
  ScratchFolder scratch("tavik-album");
  std::ofstream(scratch / "album") << "a file";
  const SavedPicture saved = saveToAlbum(picture(), scratch / "album", kWhen);
  EXPECT_TRUE(saved.file.empty());
  EXPECT_FALSE(saved.error.empty());
  // Only the plain file remains in the scratch root.
  EXPECT_EQ(filesIn(scratch.root()).size(), 1u);
}

}  // namespace
}  // namespace tavik::ui
