// Random prompts of arbitrary bytes, UTF-8 fragments and whitespace: encoding never fails, always
// gives 77 ids in range, and ignores ASCII case and the kind of whitespace.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/tokeniser/model_folder.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

using fixtures::realTokeniser;

// The pieces mix short words, apostrophe forms, punctuation, non-ASCII text, combining marks,
// stray byte sequences and several kinds of whitespace, so that random joins hit word cutting,
// UTF-8 repair and whitespace collapsing together.
const char* const kFragments[] = {
    "a", "photo", "Cat", "THE", "of", "'s", "'S", "'ll", "'", "''", ",", ".", "!", "(", ")", "<", "</w>",
    "0", "42", "#", "\\", "\"", "\u00e9", "E\u0301", "\u0301", "\u0308\u0301", "\u200d", "\U0001f431",
    "\U0001f468\u200d\U0001f469", "\U0001f1e9\U0001f1ea", "\u4e0a\u6d77", "\ud55c", "\u1100\u1161",
    "\u0600", "\u05d0\u05d1", "\u03a3", "\u0130", "\u1e9e", "\ufb03", "\u017f", "\u212a", "\ufeff",
    "\ufffd", "\x80", "\xff", "\xc3", "\xe2\x82", "\xf0\x9f\x90", "\xed\xa0\x80",
    " ", "  ", "\t", "\n", "\r\n", "\r", "\v", "\f", "\u00a0", "\u0085", "\u2028", "\u3000",
};

// Builds a prompt of 0 to 59 pieces; each piece is one byte of any value (chance 1/8), a NUL byte
// (chance 1/8) or a table entry (chance 6/8), so the same generator state always gives the same
// prompt.
std::string randomPrompt(std::mt19937& random) {
  std::string prompt;
  std::size_t fragments = random() % 60;
  for (std::size_t i = 0; i < fragments; ++i) {
    switch (random() % 8) {
      case 0:  // any byte
        prompt += static_cast<char>(random() % 256);
        break;
      case 1:
        // A NUL inside a std::string keeps the string's length, so the bytes after it still reach
        // encode.
        prompt += '\0';
        break;
      default:
        prompt += kFragments[random() % std::size(kFragments)];
    }
  }
  return prompt;
}

// Only bytes a to z change, so bytes of multi-byte UTF-8 sequences and all other bytes stay as
// they were and the prompt's ids are expected to be the same.
std::string asciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string widerSpaces(const std::string& text) {
  std::string wider;
  // Each space becomes tab, space, line feed; whitespace runs collapse in cleaning, so "a b" and
  // "a\t \nb" must give the same ids.
  for (char c : text) wider += c == ' ' ? std::string("\t \n") : std::string(1, c);
  return wider;
}

// Checks the framing: kTokenCount ids, a start id first, an end id last, and once an end id
// appears every later id is one too; earlier ids lie in 0 to kEndOfText and are never the start
// id, so [start, 320, end, end, ...] passes and [start, end, 320, ...] fails.
void expectWellFormed(const std::vector<TokenId>& ids, const std::string& prompt) {
  ASSERT_EQ(ids.size(), kTokenCount) << ::testing::PrintToString(prompt);
  ASSERT_EQ(ids.front(), kStartOfText);
  ASSERT_EQ(ids.back(), kEndOfText);
  bool ended = false;
  // Index 0 was already checked as the start id.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (ended) {
      ASSERT_EQ(ids[i], kEndOfText) << ::testing::PrintToString(prompt);
    } else {
      ASSERT_GE(ids[i], 0);
      ASSERT_LE(ids[i], kEndOfText);
      ASSERT_NE(ids[i], kStartOfText);
      ended = ids[i] == kEndOfText;
    }
  }
}

TEST(TokeniserRandomInput, AnyPromptGivesSeventySevenIdsInRange) {
  const Tokeniser& tokeniser = realTokeniser();
  // The fixed seed makes the 3000 prompts the same on every run, so a failure can be repeated.
  std::mt19937 random(77);
  for (int i = 0; i < 3000; ++i) {
    std::string prompt = randomPrompt(random);
    std::vector<TokenId> ids = tokeniser.encode(prompt);
    expectWellFormed(ids, prompt);
    ASSERT_EQ(tokeniser.encode(asciiUpper(prompt)), ids) << ::testing::PrintToString(prompt);
    ASSERT_EQ(tokeniser.encode(widerSpaces(prompt)), ids) << ::testing::PrintToString(prompt);
  }
}

// Very long inputs: 20000 random prompts joined by spaces, one 200000-letter word, and 200000
// random bytes; each must still encode without throwing, so their sizes have to stay within
// kMaxPromptBytes.
TEST(TokeniserRandomInput, LongPromptsAndLongWords) {
  const Tokeniser& tokeniser = realTokeniser();
  std::mt19937 random(1215);
  std::string manyWords;
  for (int i = 0; i < 20'000; ++i) manyWords += randomPrompt(random) + ' ';
  std::string longWord;
  for (int i = 0; i < 200'000; ++i) longWord += static_cast<char>('a' + random() % 26);
  std::string longBytes;
  for (int i = 0; i < 200'000; ++i) longBytes += static_cast<char>(random() % 256);
  for (const std::string* prompt : {&manyWords, &longWord, &longBytes}) {
    // Only the first 40 bytes label a failure, keeping the message short.
    expectWellFormed(tokeniser.encode(*prompt), prompt->substr(0, 40));
  }
}

}  // namespace
}  // namespace tavik::tokeniser
