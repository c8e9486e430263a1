#include "install/unpack_archive.h"

#include <gtest/gtest.h>

#include <functional>

#include "install/async.h"
#include "install/errors.h"
#include "install/model_folder.h"
#include "install/tar_writer.h"
#include "install/zstd_file_writer.h"
#include "tests/install/scratch.h"

namespace tavik::install {
namespace {

using testing::fingerprint;
using testing::pattern;
using testing::Scratch;
using testing::Tree;
using Bytes = std::vector<std::byte>;

Bytes partTar(int n, bool rejected = false) {
  return testing::archive([&](TarWriter& w) {
    std::string top = "Part_" + std::to_string(n) + "/";
    w.addFolder(top);
    w.addFile(top + "weights.bin", pattern(70000, n));
    if (rejected) w.addRaw(ustarHeader("././@LongLink", 0, 'L'));
    w.addFile(top + "betas.bin", {});
    w.finish();
  });
}

void writeZstd(const std::filesystem::path& path, std::span<const std::byte> bytes, int frames = 1) {
  size_t begin = 0;
  std::filesystem::path piece = path.string() + ".frame";
  Bytes all;
  for (int f = 0; f < frames; ++f) {
    // Frames split the tar on a block boundary.
    size_t end = f + 1 == frames ? bytes.size() : (bytes.size() / frames) / 512 * 512 * (f + 1);
    ZstdFileWriter writer(piece, 3, 1);
    writer.write(bytes.subspan(begin, end - begin));
    writer.finish();
    Bytes frame = testing::readFile(piece);
    all.insert(all.end(), frame.begin(), frame.end());
    begin = end;
  }
  std::filesystem::remove(piece);
  testing::writeFile(path, all);
}

Tree partTree(int n) {
  std::string top = "Part_" + std::to_string(n) + "/";
  return {{top, ""}, {top + "weights.bin", fingerprint(pattern(70000, n))}, {top + "betas.bin", fingerprint({})}};
}

TEST(TarName, ReplacesEveryTzst) {
  const std::pair<const char*, const char*> rows[] = {
      {"Part_0.tzst", "Part_0.tar"},        {"/docs/Part_12.tzst", "Part_12.tar"},
      {"tzst.tzst", "tar.tar"},             {"Major_tzst_Part_1.tzst", "Major_tar_Part_1.tar"},
      {"Part_0.TZST", "Part_0.TZST.tar"},   {"Part_0.zst", "Part_0.zst.tar"},
  };
  for (auto [input, tar] : rows) EXPECT_EQ(tarName(input), tar) << input;
}

TEST(UnpackArchive, ExtractsIntoTheArchiveFolderAndRemovesBothFiles) {
  struct Row {
    const char* name;
    const char* input;  // relative to the scratch root; the archive folder is "docs"
    int frames;
  };
  const Row rows[] = {
      {"part in the archive folder", "docs/Part_0.tzst", 1},
      {"part outside the archive folder", "downloads/Part_0.tzst", 1},
      {"two zstd frames", "docs/Part_0.tzst", 2},
  };
  for (const Row& row : rows) {
    Scratch scratch;
    std::filesystem::create_directories(scratch / "docs");
    std::filesystem::create_directories(scratch / "downloads");
    testing::writeText(scratch / "docs/Part_0.tar", "stale tar of an earlier run");
    writeZstd(scratch / row.input, partTar(0), row.frames);

    EXPECT_EQ(unpackArchive(scratch / row.input, scratch / "docs"), scratch / "docs") << row.name;
    Tree expected = {{"docs/", ""}, {"downloads/", ""}};
    for (auto& [name, print] : partTree(0)) expected["docs/" + name] = print;
    EXPECT_EQ(testing::listTree(scratch.root()), expected) << row.name;
  }
}

TEST(UnpackArchive, FailuresLeaveTheFilesInPlace) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path& input)> write;
    std::string error;  // what()
    bool tarWritten;
  };
  auto zstdOf = [](Bytes tar) { return [tar](const std::filesystem::path& p) { writeZstd(p, tar); }; };
  const Row rows[] = {
      {"not zstd data",
       [](const auto& p) { testing::writeText(p, "<html><body>404 Not Found</body></html>"); }, "decompress",
       false},
      {"empty file", [](const auto& p) { testing::writeText(p, ""); }, "decompress", false},
      {"frame cut short",
       [](const auto& p) {
         writeZstd(p, partTar(0));
         std::filesystem::resize_file(p, std::filesystem::file_size(p) - 10);
       },
       "decompress", false},
      {"trailing bytes after the frame",
       [](const auto& p) {
         writeZstd(p, partTar(0));
         Bytes bytes = testing::readFile(p);
         bytes.resize(bytes.size() + 20, std::byte{0x41});
         testing::writeFile(p, bytes);
       },
       "decompress", false},
      {"tar the extractor rejects", zstdOf(partTar(0, true)), "tarBlockSize", true},
  };
  for (const Row& row : rows) {
    Scratch scratch;
    std::filesystem::path input = scratch / "Part_0.tzst";
    row.write(input);
    Tree before = testing::listTree(scratch.root());
    try {
      unpackArchive(input, scratch.root());
      ADD_FAILURE() << row.name << ": unpacking succeeded";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), row.error) << row.name;
    }
    Tree after = testing::listTree(scratch.root());
    EXPECT_EQ(after.count("Part_0.tzst"), 1u) << row.name;
    EXPECT_EQ(after.count("Part_0.tar"), row.tarWritten ? 1u : 0u) << row.name;
    if (!row.tarWritten) {
      EXPECT_EQ(after, before) << row.name;
    }
  }
}

TEST(UnpackArchive, RejectedTarKeepsWhatWasExtractedBeforeTheBadHeader) {
  Scratch scratch;
  writeZstd(scratch / "Part_3.tzst", partTar(3, true));
  EXPECT_THROW(unpackArchive(scratch / "Part_3.tzst", scratch.root()), TarError);
  Tree after = testing::listTree(scratch.root());
  EXPECT_EQ(after.count("Part_3/weights.bin"), 1u);
  EXPECT_EQ(after.count("Part_3/betas.bin"), 0u);
}

TEST(UnpackArchive, MissingInputFailsBeforeAnythingIsWritten) {
  Scratch scratch;
  try {
    unpackArchive(scratch / "Part_0.tzst", scratch.root());
    FAIL() << "a missing input was accepted";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_TRUE(testing::listTree(scratch.root()).empty());
}

TEST(UnpackArchive, DefaultsToTheArchiveFolderOffTheCallingThread) {
  std::filesystem::path folder = archiveFolderURL();
  std::filesystem::create_directories(folder);
  std::filesystem::remove_all(folder / "Part_7");
  writeZstd(folder / "Part_7.tzst", partTar(7));
  EXPECT_EQ(async::unpackArchive(folder / "Part_7.tzst").get(), folder);
  EXPECT_EQ(testing::listTree(folder / "Part_7").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder / "Part_7.tzst"));
  EXPECT_FALSE(std::filesystem::exists(folder / "Part_7.tar"));
  std::filesystem::remove_all(folder / "Part_7");
}

}  // namespace
}  // namespace tavik::install
