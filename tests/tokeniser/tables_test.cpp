// Construction: the byte table, merge ranks and vocabulary from the merges file, and the errors
// for a merges file the tokeniser cannot use.

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <optional>
#include <set>
#include <string_view>

#include "tests/support/unwritten_fifo.h"
#include "tests/tokeniser/model_folder.h"
#include "tokeniser/merges_file.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

using fixtures::ModelFolder;
using fixtures::mergesText;
using fixtures::realMergesFolder;
using fixtures::realTokeniser;

// The single code point of a one-character UTF-8 text, or -1.
UChar32 onlyCodePoint(const std::string& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c = -1;
  if (!text.empty()) U8_NEXT(bytes, i, static_cast<int32_t>(text.size()), c);
  return i == static_cast<int32_t>(text.size()) ? c : -1;
}

std::string utf8(UChar32 c) {
  char bytes[4];
  int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  return std::string(bytes, length);
}

TEST(TokeniserTables, ByteTableMapsEveryByteToItsOwnVisibleCharacter) {
  const Tokeniser& tokeniser = realTokeniser();
  struct Case {
    int byte;
    UChar32 character;
  } cases[] = {{0, 0x100}, {10, 0x10A}, {32, 0x120}, {33, 0x21},   {65, 0x41},   {126, 0x7E},
               {127, 0x121}, {160, 0x142}, {161, 0xA1}, {172, 0xAC}, {173, 0x143}, {174, 0xAE},
               {233, 0xE9},  {255, 0xFF}};
  for (const Case& c : cases) {
    EXPECT_EQ(onlyCodePoint(tokeniser.uniBytes[c.byte]), c.character) << "byte " << c.byte;
  }
  std::set<UChar32> seen;
  for (int byte = 0; byte < 256; ++byte) {
    UChar32 c = onlyCodePoint(tokeniser.uniBytes[byte]);
    ASSERT_GE(c, 0x21) << "byte " << byte;
    ASSERT_LE(c, 0x143) << "byte " << byte;
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(TokeniserTables, RealFileGivesAllRanksAndIds) {
  const Tokeniser& tokeniser = realTokeniser();
  EXPECT_EQ(tokeniser.ranks.size(), 48'894u);
  EXPECT_EQ(tokeniser.vocab.size(), 49'406u);
  struct Case {
    std::string text;
    std::int64_t id;
  } cases[] = {
      {"!", 0},                      // byte 33
      {"~", 93},                     // byte 126
      {utf8(0xA1), 94},              // byte 161
      {utf8(0xAE), 106},             // byte 174
      {utf8(0xFF), 187},             // byte 255
      {utf8(0x100), 188},            // byte 0
      {utf8(0x143), 255},            // byte 173
      {"!</w>", 256},
      {"a</w>", 320},
      {utf8(0x100) + "</w>", 444},
      {utf8(0x143) + "</w>", 511},
      {"in", 512},                   // first rule "i n"
      {"photo</w>", 1125},           // rule "pho to</w>", file line 615
      {"cat</w>", 2368},             // rule "c at</w>", file line 1858
  };
  for (const Case& c : cases) {
    auto found = tokeniser.vocab.find(c.text);
    ASSERT_NE(found, tokeniser.vocab.end()) << c.text;
    EXPECT_EQ(found->second, c.id) << c.text;
  }
  // Rules are stored under their whole line, space included.
  EXPECT_EQ(tokeniser.ranks.at("i n"), 0);
  EXPECT_EQ(tokeniser.ranks.at("t h"), 1);
  EXPECT_EQ(tokeniser.ranks.count("in"), 0u);
}

TEST(TokeniserTables, RulesComeFromTheLinesAfterTheFirst) {
  // The first line has the form of a rule and must still not become one; empty lines count for
  // nothing; a rule line repeated keeps its later rank, a joined text repeated its later id; the
  // rule count is reached at "last rule" and whatever follows is ignored.
  std::string text = mergesText({"x y", "a b", "x y", "ab c", "a bc", " lead", "trail "}, "q q");
  text.insert(text.find('\n') + 1, "\n\n");
  text.insert(text.find("a b\n") + 4, "\n");
  text.erase(text.rfind('\n', text.size() - 2) + 1);  // the last filler line makes way...
  text += "last rule\n\n\nq w\nz z\n";                 // ...for the final rule
  ModelFolder folder;
  folder.writeMerges(text);
  const Tokeniser tokeniser(folder.path());

  EXPECT_EQ(tokeniser.ranks.count("q q"), 0u);
  EXPECT_EQ(tokeniser.vocab.count("qq"), 0u);
  EXPECT_EQ(tokeniser.ranks.at("x y"), 2);  // not 0
  EXPECT_EQ(tokeniser.ranks.at("a b"), 1);
  EXPECT_EQ(tokeniser.vocab.at("xy"), 512 + 2);
  EXPECT_EQ(tokeniser.vocab.at("abc"), 512 + 4);  // "a bc", not "ab c"
  EXPECT_EQ(tokeniser.ranks.at(" lead"), 5);
  EXPECT_EQ(tokeniser.ranks.at("trail "), 6);
  EXPECT_EQ(tokeniser.vocab.at("lead"), 512 + 5);
  EXPECT_EQ(tokeniser.ranks.at("last rule"), 48'893);
  EXPECT_EQ(tokeniser.vocab.at("lastrule"), 49'405);
  EXPECT_EQ(tokeniser.ranks.count("q w"), 0u);
  EXPECT_EQ(tokeniser.ranks.count("z z"), 0u);
  EXPECT_EQ(tokeniser.ranks.size(), 48'894u - 1);  // one line came twice
  EXPECT_EQ(tokeniser.vocab.size(), 49'406u - 2);  // and two joined texts
}

TEST(TokeniserTables, ExactlyEnoughLinesWithEmptyLinesBetweenAreAccepted) {
  // Empty lines at the start and after every thousandth line.
  std::string text = "\n\n";
  int lines = 0;
  for (char c : mergesText({"c d"})) {
    text += c;
    if (c == '\n' && ++lines % 1000 == 0) text += "\n\n";
  }
  ModelFolder folder;
  folder.writeMerges(text);
  const Tokeniser tokeniser(folder.path());
  EXPECT_EQ(tokeniser.ranks.size(), 48'894u);
  EXPECT_EQ(tokeniser.ranks.at("c d"), 0);
  EXPECT_EQ(tokeniser.vocab.size(), 49'406u);
}

std::string crlf(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

TEST(TokeniserTables, UnusableMergesFilesAreReportedWithTheFileName) {
  std::string full = mergesText({});
  std::string oneShort = full.substr(0, full.rfind('\n', full.size() - 2) + 1);
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no merges file at all
    const char* says;
  } cases[] = {
      {"missing", std::nullopt, "cannot be opened"},
      {"fifo", std::nullopt, "is not a regular file"},
      {"empty", "", "has 0 non-empty lines"},
      {"only line feeds", "\n\n\n", "has 0 non-empty lines"},
      {"one line short", oneShort, "has 48894 non-empty lines"},
      {"carriage returns before line feeds", crlf(full), "has 1 non-empty lines"},
      {"not UTF-8", "#version\n\xff\xfe x\n" + full, "is not UTF-8"},
      {"UTF-8 surrogate", full + "\xed\xa0\x80\n", "is not UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    if (c.text) folder.writeMerges(*c.text);
    std::optional<testsupport::UnwrittenFifo> fifo;
    if (std::string_view(c.name) == "fifo") fifo.emplace(folder.path() / kMergesFileName);
    try {
      Tokeniser tokeniser(folder.path());
      ADD_FAILURE() << "accepted";
    } catch (const TokeniserError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find((folder.path() / kMergesFileName).string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_NE(message.find("damaged"), std::string::npos) << message;
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
    if (fifo) {
      EXPECT_FALSE(fifo->waited()) << "waited for a writer";
    }
  }
}

TEST(TokeniserTables, FolderInPlaceOfTheMergesFileIsAnError) {
  ModelFolder folder;
  std::filesystem::create_directory(folder.path() / kMergesFileName);
  EXPECT_THROW(Tokeniser tokeniser(folder.path()), TokeniserError);
}

}  // namespace
}  // namespace tavik::tokeniser
