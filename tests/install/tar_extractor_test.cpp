/*
 * Drives the tar walk from both a file on disk and an in-memory span through one table of cases,
 * each an archive builder, an expected outcome, an optional setup hook and the exact tree the
 * scratch folder must hold afterwards. Archives come from TarWriter, with raw headers and
 * hand-patched fields where a case needs bytes the writer would not produce. outcomeOf turns the
 * extractor's exceptions into one Outcome value per case, and listTree compares the whole scratch
 * folder, so stray files or writes through links also fail. Separate tests cover unlisted type
 * flags, error text, size-field parsing, a missing archive, FIFOs and readRange.
 */
#include "install/tar_extractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "install/errors.h"
#include "install/tar_writer.h"
#include "tests/install/scratch.h"

namespace tavik::install {
namespace {

using testing::archive;
using testing::fingerprint;
using testing::pattern;
using testing::Scratch;
using testing::Tree;
using Bytes = std::vector<std::byte>;

// A data block whose bytes look like a file header, to catch a walk that reads data as headers.
Bytes decoyData(size_t size) {
  // The first min(size, header size) bytes of the data are a complete header named "decoy", so a
  // walk that skips too few bytes finds a file entry where data should be.
  TarHeader decoy = ustarHeader("decoy", 0, '0');
  Bytes data(size);
  std::copy_n(decoy.begin(), std::min(size, decoy.size()), data.begin());
  return data;
}

// Writes one entry by hand: its header, its data, then zeros up to the next 512-byte boundary. The
// padding is (512 - size % 512) % 512, so 600 bytes get 424 and 0 or 512 bytes get none; the outer
// % 512 keeps a whole zero block from being added.
void addEntry(TarWriter& w, std::string_view name, char flag, const Bytes& data) {
  w.addRaw(ustarHeader(name, data.size(), flag));
  w.addRaw(data);
  w.addRaw(Bytes((512 - data.size() % 512) % 512));
}

// Expected row for a file written with pattern(size, seed); the key carries "dest/" because
// listTree runs over the scratch root, and the seed must match the one used to write the file.
std::pair<std::string, std::string> file(const std::string& name, size_t size, unsigned seed = 1) {
  return {"dest/" + name, fingerprint(pattern(size, seed))};
}

enum class Outcome { ok, tarBlockSize, refused, truncated, notAscii, fileError };

// One row of the TarWalk table; setup, when set, runs on the scratch root before the archive is
// built, to plant folders, links or older files.
struct WalkCase {
  std::string name;
  std::function<Bytes()> archive;
  Outcome outcome;
  Tree expected;  // the whole scratch folder afterwards
  std::function<void(const std::filesystem::path& root)> setup = nullptr;
};

std::ostream& operator<<(std::ostream& out, const WalkCase& c) { return out << c.name; }

// Runs the extraction and maps its exception to an Outcome. Every TarError must carry the message
// "tarBlockSize"; one with another value still fails that check and is reported as fileError. A
// TarEntryError whose kind the switch does not list leaves the catch and reaches the final return
// as ok.
Outcome outcomeOf(const std::function<void()>& run) {
  try {
    run();
    return Outcome::ok;
  } catch (const TarError& e) {
    EXPECT_STREQ(e.what(), "tarBlockSize");
    return e.value() == TarError::tarBlockSize ? Outcome::tarBlockSize : Outcome::fileError;
  } catch (const TarEntryError& e) {
    switch (e.kind()) {
      case TarEntryError::refusedName: return Outcome::refused;
      case TarEntryError::truncated: return Outcome::truncated;
      case TarEntryError::notAscii: return Outcome::notAscii;
    }
  } catch (const std::filesystem::filesystem_error&) {
    return Outcome::fileError;
  }
  return Outcome::ok;
}

// listTree spells folders with a trailing slash and an empty print, so a run that writes nothing
// still leaves this one row for the destination folder.
const Tree kDestOnly = {{"dest/", ""}};

// Takes the tree by value so shared base trees such as kDestOnly stay unchanged.
Tree with(Tree tree, std::initializer_list<std::pair<std::string, std::string>> more) {
  tree.insert(more.begin(), more.end());
  return tree;
}

// A folder, a file of the given size and a 7-byte file after it; the last file only comes out
// right if the walk stepped over exactly the padded data of the one before.
WalkCase sizeCase(size_t size) {
  return {"file of " + std::to_string(size) + " bytes",
          [size] {
            return archive([&](TarWriter& w) {
              w.addFolder("p/");
              w.addFile("p/f", pattern(size));
              w.addFile("p/after", pattern(7, 2));
              w.finish();
            });
          },
          Outcome::ok, with(kDestOnly, {{"dest/p/", ""}, file("p/f", size), file("p/after", 7, 2)})};
}

std::vector<WalkCase> walkCases() {
  std::vector<WalkCase> cases;
  // Sizes sit on each side of one 512-byte block and of 100 and 200 blocks (51200 and 102400
  // bytes), plus an empty file.
  for (size_t size : {0, 1, 511, 512, 513, 51199, 51200, 51201, 102400, 102401}) {
    cases.push_back(sizeCase(size));
  }
  // Plants a folder link and a file link inside dest, both pointing into outside, so any write
  // that follows them would change outside/target from "old".
  auto symlinkSetup = [](const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "dest");
    std::filesystem::create_directories(root / "outside");
    testing::writeText(root / "outside/target", "old");
    std::filesystem::create_directory_symlink("../outside", root / "dest/link");
    std::filesystem::create_symlink("../outside/target", root / "dest/lf");
  };
  // Links appear in listTree as the name plus "@" with their target as the print; outside/target
  // must still hold its 3 bytes.
  Tree symlinkTree = with(kDestOnly, {{"dest/link@", "../outside"},
                                      {"dest/lf@", "../outside/target"},
                                      {"outside/", ""},
                                      {"outside/target", fingerprint(std::as_bytes(std::span("old", 3)))}});
  // Builds a 3-byte "first" file and then one entry, a folder for flag '5' and a file otherwise,
  // so refused names also show that earlier entries stay.
  auto single = [](std::string name, char flag, size_t size) {
    return [=] {
      return archive([&](TarWriter& w) {
        w.addFile("first", pattern(3));
        if (flag == '5') w.addFolder(name); else w.addFile(name, pattern(size));
        w.finish();
      });
    };
  };
  Tree firstOnly = with(kDestOnly, {file("first", 3)});

  cases.insert(cases.end(), {
      {"empty archive", [] { return Bytes{}; }, Outcome::ok, kDestOnly},
      {"zero blocks only", [] { return Bytes(10240); }, Outcome::ok, kDestOnly},
      {"name of exactly 100 bytes",
       [] { return archive([](TarWriter& w) { w.addFile(std::string(100, 'n'), pattern(9)); }); },
       Outcome::ok, with(kDestOnly, {file(std::string(100, 'n'), 9)})},
      {"bytes after the name's NUL are ignored",
       [] {
         // The name field holds "short" with its NUL at offset 5; bytes 6 and 7 get a non-ASCII
         // byte and a letter, which must not join the name. The edits come before sealHeader, so
         // the written header carries them.
         TarHeader h = ustarHeader("short", 4, '0');
         h[6] = std::byte{0xff};
         h[7] = std::byte{'x'};
         sealHeader(h);
         // Header, 4 data bytes and 508 zeros fill exactly two blocks.
         return archive([&](TarWriter& w) { w.addRaw(h); w.addRaw(pattern(4)); w.addRaw(Bytes(508)); });
       },
       Outcome::ok, with(kDestOnly, {file("short", 4)})},
      {"nested folders", [] { return archive([](TarWriter& w) { w.addFolder("a/b/c/"); }); },
       Outcome::ok, with(kDestOnly, {{"dest/a/", ""}, {"dest/a/b/", ""}, {"dest/a/b/c/", ""}})},
      {"header after the end-of-archive blocks is read",
       [] {
         // The end-of-archive blocks from finish and 2048 more zero bytes come before a real
         // header, which the walk must still find and extract.
         return archive([](TarWriter& w) {
           w.finish();
           w.addRaw(Bytes(2048));
           w.addFile("late", pattern(600));
         });
       },
       Outcome::ok, with(kDestOnly, {file("late", 600)})},
      {"pax x header of 600 bytes is stepped over",
       [] {
         return archive([](TarWriter& w) {
           // The 600 bytes of pax data take two blocks and begin with a decoy header; the walk
           // must skip 1024 bytes and land on "f".
           addEntry(w, "PaxHeaders/f", 'x', decoyData(600));
           w.addFile("f", pattern(5));
         });
       },
       Outcome::ok, with(kDestOnly, {file("f", 5)})},
      {"pax g header of size 0 is stepped over",
       [] {
         return archive([](TarWriter& w) {
           addEntry(w, "GlobalHead", 'g', {});
           w.addFile("f", pattern(5));
         });
       },
       Outcome::ok, with(kDestOnly, {file("f", 5)})},
      {"links, devices, FIFO and contiguous file create nothing",
       [] {
         return archive([](TarWriter& w) {
           // Only flag '7' carries data, 700 bytes over two blocks that must be skipped; the other
           // flags have none.
           for (char flag : {'1', '2', '3', '4', '6', '7'}) {
             addEntry(w, std::string("special") + flag, flag, decoyData(flag == '7' ? 700 : 0));
           }
           w.addFile("after", pattern(5));
         });
       },
       Outcome::ok, with(kDestOnly, {file("after", 5)})},
      {"GNU long name stops the walk and keeps earlier entries",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           // The 'L' entry throws tarBlockSize; "first" is already on disk and "second" is never
           // reached.
           addEntry(w, "././@LongLink", 'L', pattern(200));
           w.addFile("second", pattern(3));
         });
       },
       Outcome::tarBlockSize, firstOnly},
      {"non-empty file in a missing folder is skipped",
       [] {
         return archive([](TarWriter& w) {
           // The test expects a 700-byte file whose folder is absent to be passed over, while an
           // empty file in the same spot fails as a file error.
           w.addFile("missing/f", pattern(700));
           w.addFile("after", pattern(5));
         });
       },
       Outcome::ok, with(kDestOnly, {file("after", 5)})},
      {"empty file in a missing folder is an error",
       [] { return archive([](TarWriter& w) { w.addFile("missing/e", {}); }); },
       Outcome::fileError, kDestOnly},
      {"existing files are replaced",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("f", pattern(700, 3));
           w.addFile("e", {});
         });
       },
       Outcome::ok, with(kDestOnly, {file("f", 700, 3), file("e", 0)}),
       [](const std::filesystem::path& root) {
         // The older files are larger (5000 and 10 bytes), so the extracted 700- and 0-byte files
         // must truncate them, not just overwrite their start.
         std::filesystem::create_directories(root / "dest");
         testing::writeFile(root / "dest/f", pattern(5000, 9));
         testing::writeFile(root / "dest/e", pattern(10, 9));
       }},
      {"absolute file name", single("/abs", '0', 4), Outcome::refused, firstOnly},
      {"file name of ..", single("..", '0', 4), Outcome::refused, firstOnly},
      {"file name starting with ..", single("../up", '0', 4), Outcome::refused, firstOnly},
      {"file name with .. inside", single("p/../../up", '0', 4), Outcome::refused, firstOnly},
      {"empty file with .. inside", single("p/../up", '0', 0), Outcome::refused, firstOnly},
      {"absolute folder name", single("/abs/", '5', 0), Outcome::refused, firstOnly},
      {"folder name with ..", single("p/../../up/", '5', 0), Outcome::refused, firstOnly},
      {"folder name ending in ..", single("p/..", '5', 0), Outcome::refused, firstOnly},
      {"file through a linked folder", single("link/x", '0', 4), Outcome::refused,
       with(symlinkTree, {file("first", 3)}), symlinkSetup},
      {"folder through a linked folder", single("link/sub/", '5', 0), Outcome::refused,
       with(symlinkTree, {file("first", 3)}), symlinkSetup},
      {"file onto a link", single("lf", '0', 4), Outcome::refused,
       with(symlinkTree, {file("first", 3)}), symlinkSetup},
      {"empty file onto a link", single("lf", '0', 0), Outcome::refused,
       with(symlinkTree, {file("first", 3)}), symlinkSetup},
      {"archive ends inside a header",
       [] {
         // Only 300 of the second header's 512 bytes follow the first entry.
         Bytes bytes = archive([](TarWriter& w) { w.addFile("first", pattern(3)); });
         TarHeader next = ustarHeader("second", 0, '0');
         bytes.insert(bytes.end(), next.begin(), next.begin() + 300);
         return bytes;
       },
       Outcome::truncated, firstOnly},
      {"archive ends inside a file's data",
       [] {
         Bytes bytes = archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           w.addFile("cut", pattern(1000));
         });
         // Drops the last 512 bytes, so the 1000 bytes of "cut" are no longer all there.
         bytes.resize(bytes.size() - 512);
         return bytes;
       },
       Outcome::truncated, firstOnly},
      {"archive ends inside a pax header's data",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           // The pax header declares 5000 bytes but only 1024 follow.
           w.addRaw(ustarHeader("PaxHeaders/x", 5000, 'x'));
           w.addRaw(Bytes(1024));
         });
       },
       Outcome::truncated, firstOnly},
      {"size far beyond the archive",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           TarHeader h = ustarHeader("huge", 0, '0');
           // Writes 11 octal sevens into the size field at offset 124: 8^11 - 1 = 8589934591
           // bytes, far past the one block that follows.
           std::memcpy(h.data() + 124, "77777777777", 11);
           sealHeader(h);
           w.addRaw(h);
           w.addRaw(Bytes(512));
         });
       },
       Outcome::truncated, firstOnly},
      {"non-ASCII name",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           // The UTF-8 bytes of the accented letter are above 0x7f, so the name is refused once
           // "first" is written.
           w.addFile("caf\xc3\xa9", pattern(3));
         });
       },
       Outcome::notAscii, firstOnly},
      {"base-256 size field",
       [] {
         return archive([](TarWriter& w) {
           w.addFile("first", pattern(3));
           TarHeader h = ustarHeader("big", 0, '0');
           // Clears the 12-byte size field, sets its first byte to 0x80, the base-256 marker, and
           // its last to 4; the test expects this form refused as not ASCII rather than read as a
           // size.
           std::memset(h.data() + 124, 0, 12);
           h[124] = std::byte{0x80};
           h[135] = std::byte{0x04};
           sealHeader(h);
           w.addRaw(h);
           w.addRaw(Bytes(512));
         });
       },
       Outcome::notAscii, firstOnly},
  });
  return cases;
}

enum class SourceKind { file, memory };

class TarWalk : public ::testing::TestWithParam<std::tuple<WalkCase, SourceKind>> {};

TEST_P(TarWalk, LeavesExactlyTheExpectedTree) {
  const auto& [c, kind] = GetParam();
  // archiveFolder is a second scratch area, so the written part.tar never shows up in the tree
  // being compared.
  Scratch scratch, archiveFolder;
  if (c.setup) c.setup(scratch.root());
  Bytes bytes = c.archive();
  std::filesystem::path destination = scratch / "dest";

  Outcome outcome;
  // The memory path hands the extractor the span and its length directly; the file path writes the
  // same bytes out and extracts by path.
  if (kind == SourceKind::memory) {
    outcome = outcomeOf([&] {
      TarExtractor::extractEntries(std::span<const std::byte>(bytes), bytes.size(), destination);
    });
  } else {
    std::filesystem::path tar = archiveFolder / "part.tar";
    testing::writeFile(tar, bytes);
    outcome = outcomeOf([&] { TarExtractor::extract(tar, destination); });
  }
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_EQ(testing::listTree(scratch.root()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TarWalk,
                         ::testing::Combine(::testing::ValuesIn(walkCases()),
                                            ::testing::Values(SourceKind::file, SourceKind::memory)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& ch : name) {
                             // gtest accepts only letters, digits and underscores in parameter
                             // names; the cast to unsigned char keeps isalnum defined for bytes
                             // above 0x7f.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + (std::get<1>(info.param) == SourceKind::file ? "_file" : "_memory");
                         });

// Each flag here, letters, digits, 0x7f and 0xff, must stop the walk with TarError tarBlockSize
// rather than be stepped over.
TEST(TarWalk, EveryUnlistedTypeFlagEndsWithTarBlockSize) {
  Scratch scratch;
  for (char flag : {'L', 'K', 'S', 'V', 'M', 'N', 'A', 'D', 'E', 'I', 'X', '8', '9', 'z', '\x7f', '\xff'}) {
    Bytes bytes = archive([&](TarWriter& w) { addEntry(w, "entry", flag, {}); });
    try {
      TarExtractor::extractEntries(std::span<const std::byte>(bytes), bytes.size(), scratch / "dest");
      ADD_FAILURE() << "flag " << int(flag) << " was accepted";
    } catch (const TarError& e) {
      EXPECT_EQ(e, TarError(TarError::tarBlockSize)) << int(flag);
    }
  }
}

TEST(TarWalk, ErrorsNameTheEntry) {
  Scratch scratch;
  // Keeps the 512-byte header and the first 512 of the 1000 data bytes, so the truncation error
  // must quote the full entry name.
  Bytes bytes = archive([](TarWriter& w) { w.addFile("Part_0/cut.bin", pattern(1000)); });
  bytes.resize(1024);
  try {
    TarExtractor::extractEntries(std::span<const std::byte>(bytes), bytes.size(), scratch / "dest");
    FAIL() << "a cut entry was accepted";
  } catch (const TarEntryError& e) {
    EXPECT_NE(std::string(e.what()).find("Part_0/cut.bin"), std::string::npos) << e.what();
  }
}

TEST(TarEntrySize, ParsesLikeUnsignedOctalConversion) {
  struct Row {
    const char* field;  // 12 bytes
    uint64_t size;
  };
  // Leading blanks, tabs and newlines are skipped, digits stop at a NUL or any non-octal
  // character, and a field of only NULs or spaces is 0. "12345678" stops at the 8 and gives
  // 01234567; a leading sign gives 0, unlike strtoul; twelve sevens with no NUL use all 12 bytes.
  const Row rows[] = {
      {"00000001750\0", 1000},   {"     1750 \0\0", 1000},    {"\t\n1750\0\0\0\0\0\0", 1000},
      {"\0\0\0\0\0\0\0\0\0\0\0\0", 0}, {"           \0", 0},  {"1750\0garbage", 1000},
      {"12345678\0\0\0\0", 01234567}, {"-1\0\0\0\0\0\0\0\0\0\0", 0}, {"+1\0\0\0\0\0\0\0\0\0\0", 0},
      {"777777777777", 0777777777777ull},
  };
  for (const Row& row : rows) {
    // A zeroed header with only the size field at offset 124 filled.
    TarHeader h{};
    std::memcpy(h.data() + 124, row.field, 12);
    EXPECT_EQ(TarExtractor::entrySize(std::span<const std::byte>(h), 0), row.size)
        << std::string(row.field, 12);
  }
}

TEST(TarExtract, MissingArchiveIsTarNotFoundAndCreatesNothing) {
  Scratch scratch;
  try {
    TarExtractor::extract(scratch / "missing.tar", scratch / "dest");
    FAIL() << "a missing archive was accepted";
  } catch (const TarError& e) {
    EXPECT_EQ(e.value(), TarError::tarNotFound);
    EXPECT_STREQ(e.what(), "tarNotFound");
  }
  // The missing archive must not even cause dest to be created.
  EXPECT_TRUE(testing::listTree(scratch.root()).empty());
}

TEST(TarWalk, FifoAtAnEntrysNameIsNotWaitedOn) {
  Scratch scratch;
  std::filesystem::create_directories(scratch / "dest");
  testing::makeFifo(scratch / "dest/x.bin");
  Bytes bytes = testing::archive([](TarWriter& w) {
    w.addFile("x.bin", pattern(100, 1));
    w.finish();
  });
  // Opening a FIFO for writing blocks until a reader appears; the second callback releases it so a
  // walk stuck in open() can end and be reported. The outcome is not checked, but the FIFO must
  // remain in place afterwards.
  bool inTime = testing::finishesWithin(
      std::chrono::seconds(5),
      [&] { outcomeOf([&] { TarExtractor::extractEntries(std::span<const std::byte>(bytes), bytes.size(), scratch / "dest"); }); },
      [&] { testing::releaseFifo(scratch / "dest/x.bin"); });
  EXPECT_TRUE(inTime) << "the walk waited in open() for a reader";
  EXPECT_EQ(std::filesystem::symlink_status(scratch / "dest/x.bin").type(), std::filesystem::file_type::fifo);
}

TEST(TarReadRange, GivesFewerBytesAtTheEndOfEitherSource) {
  Scratch scratch;
  Bytes bytes = pattern(1000);
  testing::writeFile(scratch / "a.tar", bytes);
  // The same 1000 bytes are read through a file handle and through a span; both must clip a range
  // running past the end (990 + 100 gives the last 10 bytes) and give nothing for a start beyond
  // it.
  FileHandle handle = FileHandle::open(scratch / "a.tar", O_RDONLY);
  for (const TarExtractor::Source& source :
       {TarExtractor::Source(std::cref(handle)), TarExtractor::Source(std::span<const std::byte>(bytes))}) {
    EXPECT_EQ(TarExtractor::readRange(source, 990, 100), Bytes(bytes.begin() + 990, bytes.end()));
    EXPECT_TRUE(TarExtractor::readRange(source, 5000, 10).empty());
  }
}

}  // namespace
}  // namespace tavik::install
