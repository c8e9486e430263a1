// Encoding whole prompts with the real merges file: normalisation, word cutting, framing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tokeniser/model_folder.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

using fixtures::realTokeniser;

// 49406, the ids, then 49407 up to 77 entries.
std::vector<TokenId> framed(const std::vector<TokenId>& promptIds) {
  std::vector<TokenId> result = {kStartOfText};
  result.insert(result.end(), promptIds.begin(), promptIds.end());
  result.resize(kTokenCount, kEndOfText);
  return result;
}

// The ids the given words give, merged one by one.
std::vector<TokenId> wordIds(const std::vector<std::string>& words) {
  std::vector<TokenId> ids;
  for (const std::string& word : words) {
    std::vector<TokenId> merged = realTokeniser().bpe(word);
    ids.insert(ids.end(), merged.begin(), merged.end());
  }
  return ids;
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(TokeniserEncode, PromptsWithoutWordsGiveOnlyStartAndEnd) {
  for (const char* prompt : {"", " ", "   ", "\t", "\n", "\r\n", " \t\n\v\f\r ", "\u00a0\u2028\u2029\u3000\u0085"}) {
    EXPECT_EQ(realTokeniser().encode(prompt), framed({})) << '"' << prompt << '"';
  }
}

TEST(TokeniserEncode, RealisticPromptsGiveTheirIds) {
  // Ids read off the merges file by hand: a rule on file line L gives id L + 510; byte characters
  // ending a word are 256 + their place in the byte table ("a</w>" 320, ",</w>" 267, "y" 88).
  struct Case {
    const char* prompt;
    std::vector<TokenId> ids;
  } cases[] = {
      // photo</w>: "pho to</w>" line 615; of</w>: "o f</w>" line 29; cat</w>: "c at</w>" line 1858.
      {"a photo of a cat", {320, 1125, 539, 320, 2368}},
      // Punctuation stays with its word: "anatomy," is anatom ("anat om" line 33249), y, ",</w>".
      {"masterpiece, best quality, high definition, good anatomy, ",
       {4534, 39632, 267, 949, 28545, 267, 1400, 3188, 25263, 267, 886, 33759, 88, 267}},
      // "it's" stays one word: it ("i t" line 19) and "'s</w>" ("' s</w>" line 58).
      {"it's a cat", {529, 568, 320, 2368}},
      // e-acute: bytes C3 A9 merged by "Ã ©</w>" on line 3656.
      {"\u00e9", {4166}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realTokeniser().encode(c.prompt), framed(c.ids)) << c.prompt;
  }
}

TEST(TokeniserEncode, CaseWhitespaceAndBrokenUtf8DoNotChangeTheIds) {
  struct Case {
    const char* prompt;
    const char* same;
  } cases[] = {
      {"A PHOTO OF A CAT", "a photo of a cat"},
      {"It'S A Cat", "it's a cat"},
      {"\u00c9COLE \u0391\u0392\u0393", "\u00e9cole \u03b1\u03b2\u03b3"},  // beyond ASCII too
      {"  a\t\tphoto\n\nof \r\n a\u3000cat  ", "a photo of a cat"},
      {"\u00a0a\u2028photo\u0085of\u2029a\u000bcat\f", "a photo of a cat"},
      {"a\xff" "cat", "a\ufffd" "cat"},  // a byte that is not UTF-8 stands for U+FFFD
      {"\xe2\x82", "\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realTokeniser().encode(c.prompt), realTokeniser().encode(c.same)) << c.prompt;
  }
}

TEST(TokeniserEncode, WordsAreCutAsThePatternAndTheCharactersSay) {
  struct Case {
    const char* prompt;
    std::vector<std::string> words;
  } cases[] = {
      {"'sun", {"'s", "un"}},             // a contraction only at the start of a run
      {"sun's", {"sun's"}},
      {"'llama", {"'ll", "ama"}},
      {"'re'd", {"'re", "'d"}},
      {"'", {"'"}},
      {"'x", {"'x"}},
      {"a \u0301b c", {"a", "c"}},        // a run starting with a combining mark after a space
      {"e\u0301t\u00e9", {"e\u0301t\u00e9"}},  // a combining mark inside a run is fine
      {"'s\u0301un x", {"x"}},             // the match "'s" ends inside "s" + combining mark
      {"a, b. c!", {"a,", "b.", "c!"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(realTokeniser().encode(c.prompt), framed(wordIds(c.words))) << c.prompt;
  }
  EXPECT_EQ(wordIds({"'"}), std::vector<TokenId>{262});
  EXPECT_EQ(wordIds({"'s", "un"}), (std::vector<TokenId>{568, 2271}));
  EXPECT_EQ(wordIds({"'ll", "ama"}), (std::vector<TokenId>{1342, 1696}));
}

TEST(TokeniserEncode, PromptIdsAfterTheSeventyFifthAreDropped) {
  struct Case {
    int words;
    std::size_t kept;
  } cases[] = {{10, 10}, {74, 74}, {75, 75}, {76, 75}, {200, 75}};
  for (const Case& c : cases) {
    std::vector<TokenId> ids = realTokeniser().encode(repeated("a ", c.words));
    ASSERT_EQ(ids.size(), kTokenCount) << c.words;
    EXPECT_EQ(ids, framed(std::vector<TokenId>(c.kept, 320))) << c.words;
    EXPECT_EQ(ids.back(), kEndOfText);
  }
  // The cut may fall inside a word's ids: 38 words of two ids each.
  std::vector<TokenId> twoIds = wordIds({"anatomy,"});
  ASSERT_EQ(twoIds.size(), 3u);
  std::vector<TokenId> expected;
  while (expected.size() < 75) expected.insert(expected.end(), twoIds.begin(), twoIds.end());
  expected.resize(75);
  EXPECT_EQ(realTokeniser().encode(repeated("anatomy, ", 30)), framed(expected));
}

TEST(TokeniserEncode, HugePromptsAreRefused) {
  std::string huge(kMaxPromptBytes + 1, 'a');
  EXPECT_THROW(realTokeniser().encode(huge), std::length_error);
}

TEST(TokeniserEncode, CleanCollapsesWhitespace) {
  struct Case {
    const char* text;
    const char* clean;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a  b  ", "a b"},
      {"a\r\nb\u2028c\u00a0d\u0085e", "a b c d e"},
      {"A\u200bB", "A\u200bB"},  // a zero-width space is not whitespace
  };
  for (const Case& c : cases) EXPECT_EQ(Tokeniser::clean(c.text), c.clean) << c.text;
}

}  // namespace
}  // namespace tavik::tokeniser
