/*
 * Tests unpackArchive, which decompresses a .tzst part into a .tar beside it, extracts that into
 * the archive folder and deletes both files on success. Parts are built with TarWriter and
 * ZstdFileWriter, or as hand-made zstd frames for the size limits, and results are checked by
 * listing the whole scratch folder. The hostile tests cover declared and real expansion limits,
 * the memory peak of the built tool, links and FIFOs planted at the part's and the tar's names,
 * and entries that would land outside a named part folder.
 */
#include "install/unpack_archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <optional>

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

// A part with its top folder, a 70000-byte weights file and an empty betas.bin; when rejected, an
// 'L' header sits before betas.bin so extraction stops after the weights.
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

// Writes the tar as one or more zstd frames placed one after another in one file, each compressed
// separately through a temporary .frame file.
void writeZstd(const std::filesystem::path& path, std::span<const std::byte> bytes, int frames = 1) {
  size_t begin = 0;
  std::filesystem::path piece = path.string() + ".frame";
  Bytes all;
  for (int f = 0; f < frames; ++f) {
    // Frames split the tar on a block boundary.
    size_t end = f + 1 == frames ? bytes.size() : (bytes.size() / frames) / 512 * 512 * (f + 1);
    // Each cut is a multiple of 512: with two frames and a 3072-byte tar, the first frame ends at
    // 1536 / 512 * 512 * 1 = 1536, and the last frame takes whatever remains.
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

// The listing partTar(n) leaves, relative to the folder it is extracted into.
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
  // tarName keeps only the file name and replaces every lowercase "tzst" in it with "tar"; a name
  // without one, such as .TZST or .zst, gets ".tar" appended.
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
    // A stale Part_0.tar must be replaced and then removed, not block the unpack.
    testing::writeText(scratch / "docs/Part_0.tar", "stale tar of an earlier run");
    writeZstd(scratch / row.input, partTar(0), row.frames);

    // From either folder the part extracts into docs, the call returns docs, and both the input
    // and the tar are gone, leaving downloads empty.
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
  // Wraps a tar so the row writes it as a one-frame part.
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
         // Appends 20 bytes of 0x41 after the last frame.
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
    // A failed decompression must leave the tree exactly as before, with no partial tar; a
    // rejected tar stays beside the part.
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
  // weights.bin, before the 'L' header, stays on disk; betas.bin, after it, never lands.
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
  // The error comes before any output, so the root stays empty.
  EXPECT_TRUE(testing::listTree(scratch.root()).empty());
}

TEST(UnpackArchive, DefaultsToTheArchiveFolderOffTheCallingThread) {
  // Uses the real archive folder, so leftovers of Part_7 are removed before and after; the async
  // call must return that folder once it is done.
  std::filesystem::path folder = archiveFolderURL();
  std::filesystem::create_directories(folder);
  std::filesystem::remove_all(folder / "Part_7");
  writeZstd(folder / "Part_7.tzst", partTar(7));
  EXPECT_EQ(async::unpackArchive(folder / "Part_7.tzst").get(), folder);
  // Part_7 holds weights.bin and betas.bin.
  EXPECT_EQ(testing::listTree(folder / "Part_7").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(folder / "Part_7.tzst"));
  EXPECT_FALSE(std::filesystem::exists(folder / "Part_7.tar"));
  std::filesystem::remove_all(folder / "Part_7");
}

// ---- hostile parts ----

namespace hostile {

// A zstd frame of run-length blocks by hand: `blocks` blocks of 128 KiB of zeros, a few bytes each,
// declaring `declared` bytes of content (none: the size is not in the header).
Bytes zeroFrame(uint64_t blocks, std::optional<uint64_t> declared) {
  Bytes frame = {std::byte{0x28}, std::byte{0xb5}, std::byte{0x2f}, std::byte{0xfd}};
  frame.push_back(std::byte{static_cast<unsigned char>(declared ? 0xc0 : 0x00)});  // 8-byte size or none
  frame.push_back(std::byte{0x38});  // window of 128 KiB
  // The declared size follows as 8 little-endian bytes.
  for (int i = 0; declared && i < 8; ++i) frame.push_back(std::byte{static_cast<unsigned char>(*declared >> (8 * i))});
  constexpr uint32_t kBlock = 128 << 10;
  for (uint64_t b = 0; b < blocks; ++b) {
    // Each block header packs the 131072-byte size shifted by 3, bit 1 set and bit 0 on the last
    // block, written as three little-endian bytes; the byte 0 after it is the value repeated. A
    // frame is 6 bytes, 8 more if sized, plus 4 per block: 16384 blocks make 65550 bytes for 2 GiB
    // of zeros.
    uint32_t header = (kBlock << 3) | (1u << 1) | (b + 1 == blocks ? 1u : 0u);  // RLE block
    for (int i = 0; i < 3; ++i) frame.push_back(std::byte{static_cast<unsigned char>(header >> (8 * i))});
    frame.push_back(std::byte{0});
  }
  return frame;
}

struct SizeRow {
  const char* name;
  Bytes part;
  // 0 leaves UnpackOptions at its default.
  uint64_t largestTar;  // 0: the default
  const char* limit;    // named by the refusal
};
void PrintTo(const SizeRow& row, std::ostream* out) { *out << row.name; }

class TooLarge : public ::testing::TestWithParam<SizeRow> {};

TEST_P(TooLarge, PartIsRefusedNamingTheLimitAndLeavesNoTar) {
  const SizeRow& row = GetParam();
  Scratch scratch;
  testing::writeFile(scratch / "Part_0.tzst", row.part);
  UnpackOptions options;
  if (row.largestTar != 0) options.largestTar = row.largestTar;
  try {
    unpackArchive(scratch / "Part_0.tzst", scratch.root(), options);
    ADD_FAILURE() << "unpacking succeeded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(row.limit), std::string::npos) << e.what();
  }
  // After a refusal only the part itself remains: no tar and no part folder.
  EXPECT_EQ(testing::listTree(scratch.root()), (Tree{{"Part_0.tzst", fingerprint(row.part)}}));
}

// The first row declares 5 GiB over 16384 blocks, above the 4 GiB its refusal names; the second
// declares 64 << 17, 8 MiB, above a 4 MiB limit; the third expands to the same 8 MiB with no size
// declared.
INSTANTIATE_TEST_SUITE_P(
    Unpack, TooLarge,
    ::testing::Values(
        // 65 KB that say they hold 5 GiB: refused before a byte is written.
        SizeRow{"DeclaresMoreThanAnyPart", zeroFrame(16384, 5ull << 30), 0, "4 GiB"},
        SizeRow{"DeclaresMoreThanTheLimit", zeroFrame(64, 64ull << 17), 4 << 20, "4 MiB"},
        // No size in the header: refused as the output passes the limit.
        SizeRow{"ExpandsPastTheLimit", zeroFrame(64, std::nullopt), 4 << 20, "4 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

// The process's own peak, from a fresh process of the built tool.
uint64_t peakMiBOfTool(const std::string& tool, const std::string& argument) {
  // Forks and execs the tool with stdout sent to /dev/null; the child exits 127 if exec fails,
  // which the status check then reports.
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::string path = std::string(TAVIK_BINARY_DIR) + "/bin/" + tool;
    ::execl(path.c_str(), path.c_str(), argument.c_str(), nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << tool << " failed";
  // wait4 fills in the child's peak resident size; ru_maxrss counts kilobytes on Linux, so
  // shifting by 10 gives MiB.
  return static_cast<uint64_t>(usage.ru_maxrss) >> 10;
}

TEST(UnpackArchive, MemoryStaysBoundedWhateverThePartExpandsTo) {
  Scratch scratch;
  constexpr uint64_t kExpanded = 160 << 20;
  {
    // 160 MiB of zeros are streamed from the tar writer straight into the zstd writer in 160
    // appends of 1 MiB; the scope closes both writers before the tool reads the part.
    ZstdFileWriter zstd(scratch / "Part_0.tzst", 1, 1);
    TarWriter tar([&](std::span<const std::byte> bytes) { zstd.write(bytes); });
    tar.addFolder("Part_0/");
    tar.beginFile("Part_0/zeros.bin", kExpanded);
    Bytes zeros(1 << 20);
    for (uint64_t done = 0; done < kExpanded; done += zeros.size()) tar.append(zeros);
    tar.finish();
    zstd.finish();
  }
  // The part stays under 1 MiB while expanding to 160 MiB, so a peak under 48 MiB shows the tool
  // never holds the whole tar in memory.
  ASSERT_LT(std::filesystem::file_size(scratch / "Part_0.tzst"), 1u << 20);
  EXPECT_LT(peakMiBOfTool("unpack-archive", (scratch / "Part_0.tzst").string()), 48u);
  EXPECT_EQ(std::filesystem::file_size(scratch / "Part_0/zeros.bin"), kExpanded);
}

// Names in the archive folder that someone else put there.
struct NameRow {
  const char* name;
  std::function<void(const Scratch&)> plant;
  const char* error;  // in what(); empty: unpacks
};
void PrintTo(const NameRow& row, std::ostream* out) { *out << row.name; }

class PlantedName : public ::testing::TestWithParam<NameRow> {};

TEST_P(PlantedName, IsNeitherFollowedNorWaitedOn) {
  const NameRow& row = GetParam();
  Scratch scratch;
  // victim holds the 7 bytes "keep me"; any change in size afterwards means something was written
  // through a planted link.
  std::filesystem::create_directories(scratch / "elsewhere");
  testing::writeText(scratch / "elsewhere/victim", "keep me");
  // Written as part.tzst so each row decides what appears at Part_0.tzst.
  writeZstd(scratch / "part.tzst", partTar(0));
  row.plant(scratch);
  std::string error;
  bool inTime = testing::finishesWithin(
      std::chrono::seconds(5),
      [&] {
        try {
          unpackArchive(scratch / "Part_0.tzst", scratch.root());
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      [&] {
        // Both names are released, whichever one the row made a FIFO.
        testing::releaseFifo(scratch / "Part_0.tzst");
        testing::releaseFifo(scratch / "Part_0.tar");
      });
  EXPECT_TRUE(inTime) << "the unpacking waited on a FIFO";
  if (*row.error == '\0') {
    EXPECT_EQ(error, "");
    EXPECT_EQ(testing::listTree(scratch.root()).count("Part_0/weights.bin"), 1u);
  } else {
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
  EXPECT_EQ(testing::readFile(scratch / "elsewhere/victim").size(), 7u) << "written through a link";
}

INSTANTIATE_TEST_SUITE_P(
    Unpack, PlantedName,
    ::testing::Values(
        NameRow{"LinkWhereTheTarGoes",
                [](const Scratch& s) {
                  // The real part moves to Part_0.tzst while Part_0.tar links to victim; unpacking
                  // must succeed without writing through the link.
                  std::filesystem::rename(s / "part.tzst", s / "Part_0.tzst");
                  std::filesystem::create_symlink(s / "elsewhere/victim", s / "Part_0.tar");
                },
                ""},
        NameRow{"FifoWhereTheTarGoes",
                [](const Scratch& s) {
                  std::filesystem::rename(s / "part.tzst", s / "Part_0.tzst");
                  testing::makeFifo(s / "Part_0.tar");
                },
                ""},
        NameRow{"LinkAsThePart",
                [](const Scratch& s) { std::filesystem::create_symlink(s / "part.tzst", s / "Part_0.tzst"); },
                "is a symbolic link"},
        NameRow{"FifoAsThePart", [](const Scratch& s) { testing::makeFifo(s / "Part_0.tzst"); },
                "is not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TarExtractor, TarThatIsAFifoIsRefusedWithoutWaiting) {
  Scratch scratch;
  // Opening a FIFO to read would wait for a writer; the extractor must refuse it as not a regular
  // file within five seconds.
  testing::makeFifo(scratch / "Part_0.tar");
  std::string error;
  bool inTime = testing::finishesWithin(
      std::chrono::seconds(5),
      [&] {
        try {
          TarExtractor::extract(scratch / "Part_0.tar", scratch / "out");
        } catch (const std::exception& e) {
          error = e.what();
        }
      },
      [&] { testing::releaseFifo(scratch / "Part_0.tar"); });
  EXPECT_TRUE(inTime) << "the extractor waited on a FIFO";
  EXPECT_NE(error.find("is not a regular file"), std::string::npos) << error;
}

// Entries that would land beside the part's own folder: in the model folder, in another part's
// folder, or over the marker.
class OutsideEntry : public ::testing::TestWithParam<const char*> {};

TEST_P(OutsideEntry, FailsThePartBeforeAnythingLandsOutsideItsFolder) {
  Scratch scratch;
  std::filesystem::create_directories(scratch / "Weights");
  writeZstd(scratch / "Part_0.tzst", testing::archive([&](TarWriter& w) {
              w.addFolder("Part_0/");
              w.addFile("Part_0/w0.bin", pattern(1000, 1));
              w.addFile(GetParam(), pattern(10, 2));
              w.finish();
            }));
  try {
    // With partFolder set, every entry must lie inside Part_0/, and the refusal names that folder.
    unpackArchive(scratch / "Part_0.tzst", scratch.root(), {.partFolder = "Part_0"});
    ADD_FAILURE() << "unpacked";
  } catch (const TarEntryError& e) {
    EXPECT_EQ(e.kind(), TarEntryError::refusedName);
    EXPECT_NE(std::string(e.what()).find("outside Part_0/"), std::string::npos) << e.what();
  }
  // Only Weights/, the part, its tar and paths under Part_0/ may exist afterwards.
  for (const auto& [name, print] : testing::listTree(scratch.root())) {
    EXPECT_TRUE(name == "Weights/" || name == "Part_0.tzst" || name == "Part_0.tar" || name.rfind("Part_0/", 0) == 0)
        << name << " was written";
  }
}

// Refused names include a bare file, a "./" prefix into another folder, Part_1, Part_00, which
// only begins with Part_0, and a file named Part_0 itself.
INSTANTIATE_TEST_SUITE_P(Unpack, OutsideEntry,
                         ::testing::Values("Weights/betas.bin", "betas.bin", "./Weights/x.bin", "Part_1/w.bin",
                                           "Part_00/w.bin", "Part_0"));

TEST(UnpackArchive, EntriesInsideThePartFolderInAnySpellingUnpack) {
  Scratch scratch;
  writeZstd(scratch / "Part_0.tzst", testing::archive([&](TarWriter& w) {
              // A "./" folder, a "./" prefix and a doubled slash all stay inside Part_0 and must
              // be accepted; the two files are all Part_0 then holds.
              w.addFolder("./");
              w.addFolder("./Part_0/");
              w.addFile("./Part_0/a.bin", pattern(100, 1));
              w.addFile("Part_0//b.bin", pattern(100, 2));
              w.finish();
            }));
  unpackArchive(scratch / "Part_0.tzst", scratch.root(), {.partFolder = "Part_0"});
  EXPECT_EQ(testing::listTree(scratch / "Part_0").size(), 2u);
}

}  // namespace hostile
}  // namespace
}  // namespace tavik::install
