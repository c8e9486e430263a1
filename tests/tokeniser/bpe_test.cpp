// Merging single words: hand-made merges files for the merge order, and the fast merging checked
// against a plain pass-by-pass merge on random words.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/tokeniser/model_folder.h"
#include "tokeniser/byte_table.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

using fixtures::ModelFolder;
using fixtures::mergesText;
using fixtures::realTokeniser;

// Id of a byte character (+ 256 with the end-of-word marker) for printable ASCII.
TokenId asciiId(char c, bool endOfWord = false) { return (c - 33) + (endOfWord ? 256 : 0); }

// The merging rule applied literally: one pass per lowest-ranked pair, rescanning everything.
std::vector<std::string> mergedPassByPass(const Tokeniser& tokeniser, std::string_view word) {
  std::vector<std::string> symbols = tokeniser.byteEncode(word);
  symbols.back() += "</w>";
  for (int pass = 0; pass < 8191 && symbols.size() > 1; ++pass) {
    std::vector<std::string> keys = Tokeniser::pairs(symbols);
    std::optional<std::string> lowest =
        tokeniser.lowestRankPair(std::unordered_set<std::string>(keys.begin(), keys.end()));
    if (!lowest || !tokeniser.ranks.contains(*lowest)) break;
    std::string first = lowest->substr(0, lowest->find(' '));
    std::string second = lowest->substr(lowest->find(' ') + 1);
    std::vector<std::string> next;
    for (std::size_t i = 0; i < symbols.size();) {
      if (i + 1 < symbols.size() && symbols[i] == first && symbols[i + 1] == second) {
        next.push_back(first + second);
        i += 2;
      } else {
        next.push_back(symbols[i++]);
      }
    }
    symbols = std::move(next);
  }
  return symbols;
}

TEST(TokeniserBpe, ByteEncodingGivesOneCharacterPerUtf8Byte) {
  const Tokeniser& tokeniser = realTokeniser();
  EXPECT_EQ(tokeniser.byteEncode("\u00e9"), (std::vector<std::string>{"\u00c3", "\u00a9"}));
  EXPECT_EQ(tokeniser.byteEncode("a b"), (std::vector<std::string>{"a", "\u0120", "b"}));
  EXPECT_EQ(tokeniser.byteEncode(std::string_view("\0\xad", 2)), (std::vector<std::string>{"\u0100", "\u0143"}));
  EXPECT_TRUE(tokeniser.byteEncode("").empty());
}

TEST(TokeniserBpe, OneByteWordsAndUnmergeableWordsKeepOneIdPerByte) {
  const Tokeniser& tokeniser = realTokeniser();
  EXPECT_EQ(tokeniser.bpe("a"), std::vector<TokenId>{320});
  EXPECT_EQ(tokeniser.bpe(std::string_view("\0", 1)), std::vector<TokenId>{444});
  EXPECT_TRUE(tokeniser.bpe("").empty());
  // No rule joins two control bytes.
  EXPECT_EQ(tokeniser.bpe("\x01\x02\x03"), (std::vector<TokenId>{189, 190, 447}));
}

TEST(TokeniserBpe, MergesFollowRanksAndTakeAllOccurrencesFromTheLeft) {
  ModelFolder folder;
  folder.writeMerges(mergesText({
      "x x",       // 512
      "y z</w>",   // 513
      "b c</w>",   // 514
      "a b",       // 515
      "xx y",      // 516: never reached in "xxxy", the pair there is "x y</w>"
      "p q",       // 517
      "pq pq",     // 518
      "pqpq p",    // 519
      "mm m",      // 520: ranks before the rule that makes mm
      "m m",       // 521
  }));
  const Tokeniser tokeniser(folder.path());
  struct Case {
    const char* word;
    std::vector<TokenId> ids;
  } cases[] = {
      {"xxxy", {512, asciiId('x'), asciiId('y', true)}},  // xx x y</w>
      {"xxxxy", {512, 512, asciiId('y', true)}},          // both pairs in one pass
      {"abc", {asciiId('a'), 514}},                       // "b c</w>" ranks before "a b"
      {"abyz", {515, 513}},                               // a b yz</w>, then ab yz</w>
      {"pqpq", {517, asciiId('p'), asciiId('q', true)}},  // q</w> is not q
      {"pqpqpq", {519, asciiId('q', true)}},              // pq pq p q</w> -> pqpq p q</w> -> pqpqp q</w>
      {"q", {asciiId('q', true)}},
      // The pass merging m m takes both occurrences before "mm m" may apply.
      {"mmmmm", {521, 521, asciiId('m', true)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokeniser.bpe(c.word), c.ids) << c.word;
    EXPECT_EQ(tokeniser.ids(mergedPassByPass(tokeniser, c.word)), c.ids) << c.word;
  }
}

TEST(TokeniserBpe, MergingStopsAfterTheLastAllowedPass) {
  // 8,201 byte pairs, each its own rule ranked by position; pairs across the boundaries are never
  // rules (first bytes below 128, second bytes from 128). Every pass can merge exactly one pair,
  // so only the 8,191 lowest-ranked pairs merge.
  const ByteTable bytes = makeByteTable();
  constexpr int kPairs = 8'201;
  std::string word;
  std::vector<std::string> rules;
  for (int i = 0; i < kPairs; ++i) {
    unsigned char first = static_cast<unsigned char>(i % 128);
    unsigned char second = static_cast<unsigned char>(128 + i / 128);
    word += static_cast<char>(first);
    word += static_cast<char>(second);
    if (i + 1 < kPairs) rules.push_back(bytes.characterOf[first] + " " + bytes.characterOf[second]);
  }
  ModelFolder folder;
  folder.writeMerges(mergesText(rules));
  const Tokeniser tokeniser(folder.path());

  std::vector<TokenId> expected;
  for (int i = 0; i < kPairs; ++i) {
    const std::string& first = bytes.characterOf[static_cast<unsigned char>(word[2 * i])];
    const std::string& second = bytes.characterOf[static_cast<unsigned char>(word[2 * i + 1])];
    if (i < 8'191) {
      expected.push_back(512 + i);
    } else {
      expected.push_back(tokeniser.vocab.at(first));
      expected.push_back(tokeniser.vocab.at(second + (i + 1 < kPairs ? "" : "</w>")));
    }
  }
  EXPECT_EQ(tokeniser.bpe(word), expected);
}

TEST(TokeniserBpe, FastMergingAgreesWithPassByPassMerging) {
  // Words over small alphabets against random rules over them, dense enough that merges chain,
  // overlap and compete (a product often ranks before the rule that makes it); then words of
  // real text against the real rules.
  std::mt19937 random(20261215);
  auto randomText = [&](std::size_t length, std::string_view letters) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += letters[random() % letters.size()];
    return text;
  };
  struct RuleSet {
    std::string_view letters;
    std::size_t longestSide;
    std::size_t rules;
  };
  std::vector<std::unique_ptr<ModelFolder>> folders;
  std::vector<std::unique_ptr<Tokeniser>> tokenisers;
  for (const RuleSet& set : {RuleSet{"ab", 2, 30}, RuleSet{"abc", 2, 120}, RuleSet{"abcde", 3, 300}}) {
    std::vector<std::string> rules;
    std::unordered_set<std::string> seen;
    while (rules.size() < set.rules) {
      std::string first = randomText(1 + random() % set.longestSide, set.letters);
      std::string second = randomText(1 + random() % set.longestSide, set.letters) + (random() % 4 == 0 ? "</w>" : "");
      std::string rule = first + " " + second;
      if (seen.insert(rule).second) rules.push_back(rule);
    }
    folders.push_back(std::make_unique<ModelFolder>());
    folders.back()->writeMerges(mergesText(rules));
    tokenisers.push_back(std::make_unique<Tokeniser>(folders.back()->path()));
  }

  struct Setup {
    const Tokeniser& tokeniser;
    std::string_view letters;
    std::size_t longestWord;
  } setups[] = {{*tokenisers[0], "ab", 30},
                {*tokenisers[1], "abc", 40},
                {*tokenisers[2], "abcde", 40},
                {realTokeniser(), "etaoinshrdlu,'", 30}};
  for (const Setup& setup : setups) {
    for (int i = 0; i < 1000; ++i) {
      std::string word = randomText(1 + random() % setup.longestWord, setup.letters);
      ASSERT_EQ(setup.tokeniser.bpe(word), setup.tokeniser.ids(mergedPassByPass(setup.tokeniser, word))) << word;
    }
  }
}

TEST(TokeniserBpe, LowestRankPairAndIdsOfSymbols) {
  const Tokeniser& tokeniser = realTokeniser();
  EXPECT_EQ(tokeniser.lowestRankPair({}), std::nullopt);
  EXPECT_EQ(tokeniser.lowestRankPair({"t h", "i n", "q q q"}), "i n");
  EXPECT_EQ(tokeniser.lowestRankPair({"q q q"}), "q q q");  // chosen, but without a rank
  EXPECT_EQ(Tokeniser::pairs({"a", "b", "a", "b"}), (std::vector<std::string>{"a b", "b a", "a b"}));
  EXPECT_TRUE(Tokeniser::pairs({"a"}).empty());
  EXPECT_EQ(tokeniser.ids({"in", "a</w>", "!"}), (std::vector<TokenId>{512, 320, 0}));
  EXPECT_THROW(tokeniser.ids({"no such symbol"}), std::invalid_argument);
}

}  // namespace
}  // namespace tavik::tokeniser
