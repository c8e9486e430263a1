// From prompt to ids: lower-case, collapse whitespace, cut into words with the word pattern,
// merge each word and frame the ids. The text work is done in ICU's UTF-16 strings.

#include <unicode/brkiter.h>
#include <unicode/uniset.h>
#include <unicode/ustring.h>

#include <stdexcept>
#include <string>

#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser {
namespace {

constexpr std::size_t kPromptIds = kTokenCount - 2;

void check(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string("tokeniser: ") + what + ": " + u_errorName(status));
}

// Unicode default (root locale) full lower-case mapping.
icu::UnicodeString lowerCased(const icu::UnicodeString& text) {
  icu::UnicodeString lower;
  int32_t capacity = text.length() + 16;
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UChar* buffer = lower.getBuffer(capacity);
    if (buffer == nullptr) throw std::bad_alloc();
    int32_t length = u_strToLower(buffer, capacity, text.getBuffer(), text.length(), "", &status);
    lower.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = length;
      continue;
    }
    check(status, "lower-casing");
    return lower;
  }
}

// Whitespace and line breaks: Zs, Zl, Zp, U+0009 to U+000D and U+0085.
const icu::UnicodeSet& whitespaceAndNewlines() {
  static const icu::UnicodeSet* set = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* made = new icu::UnicodeSet(icu::UnicodeString(u"[\\p{Zs}\\p{Zl}\\p{Zp}\\u0009-\\u000D\\u0085]"), status);
    check(status, "whitespace set");
    made->freeze();
    return made;
  }();
  return *set;
}

icu::UnicodeString cleaned(const icu::UnicodeString& text) {
  const icu::UnicodeSet& spaces = whitespaceAndNewlines();
  icu::UnicodeString result;
  int32_t i = 0;
  while (i < text.length()) {
    int32_t wordStart = spaces.span(text, i, USET_SPAN_CONTAINED);
    if (wordStart >= text.length()) break;
    int32_t wordEnd = spaces.span(text, wordStart, USET_SPAN_NOT_CONTAINED);
    if (!result.isEmpty()) result.append(u' ');
    result.append(text, wordStart, wordEnd - wordStart);
    i = wordEnd;
  }
  return result;
}

// For each UTF-16 offset 0..length: whether a user-perceived character starts (or the text ends)
// there.
std::vector<bool> graphemeBoundaries(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  check(status, "character break iterator");
  characters->setText(text);
  std::vector<bool> boundary(static_cast<std::size_t>(text.length()) + 1, false);
  for (int32_t at = characters->first(); at != icu::BreakIterator::DONE; at = characters->next()) {
    boundary[static_cast<std::size_t>(at)] = true;
  }
  return boundary;
}

icu::UnicodeString fromUtf8(std::string_view text) {
  if (text.size() > kMaxPromptBytes) {
    throw std::length_error("tokeniser: prompt of " + std::to_string(text.size()) + " bytes is too long");
  }
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

std::string Tokeniser::clean(std::string_view text) {
  std::string result;
  cleaned(fromUtf8(text)).toUTF8String(result);
  return result;
}

std::vector<TokenId> Tokeniser::encode(std::string_view prompt) const {
  const icu::UnicodeString text = cleaned(lowerCased(fromUtf8(prompt)));

  std::vector<TokenId> promptIds;
  if (!text.isEmpty()) {
    const std::vector<bool> boundary = graphemeBoundaries(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> words(pattern->matcher(text, status));
    check(status, "word matcher");
    std::string word;
    // Ids past the 75th are dropped, so the words after them need no merging.
    while (promptIds.size() < kPromptIds && words->find(status)) {
      int32_t start = words->start(status);
      int32_t end = words->end(status);
      check(status, "word match");
      // A match that cuts a user-perceived character in two is no word.
      if (!boundary[static_cast<std::size_t>(start)] || !boundary[static_cast<std::size_t>(end)]) continue;
      word.clear();
      text.tempSubStringBetween(start, end).toUTF8String(word);
      std::vector<TokenId> wordIds = bpe(word);
      promptIds.insert(promptIds.end(), wordIds.begin(), wordIds.end());
    }
    check(status, "word search");
  }

  std::vector<TokenId> result;
  result.reserve(kTokenCount);
  result.push_back(kStartOfText);
  std::size_t kept = std::min(promptIds.size(), kPromptIds);
  result.insert(result.end(), promptIds.begin(), promptIds.begin() + static_cast<std::ptrdiff_t>(kept));
  result.resize(kTokenCount, kEndOfText);
  return result;
}

}  // namespace tavik::tokeniser
