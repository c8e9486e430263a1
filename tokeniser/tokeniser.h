#pragma once
// The CLIP byte-level BPE tokeniser: turns a prompt into the 77 token ids of the text encoder.
// Its tables come from the merges file of the model folder and never change afterwards, so one
// tokeniser may encode from several threads at once.

#include <unicode/regex.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tokeniser/tokeniser_error.h"

namespace tavik::tokeniser {

using TokenId = std::int64_t;

inline constexpr std::size_t kTokenCount = 77;
inline constexpr TokenId kStartOfText = 49406;
inline constexpr TokenId kEndOfText = 49407;
// Prompts above 16 MiB are refused: ICU indexes text with 32-bit offsets and lower-casing may
// triple a text's length, and no prompt comes near that size.
inline constexpr std::size_t kMaxPromptBytes = std::size_t{1} << 24;

// Texts are UTF-8; looked up by view without building a std::string first.
struct TextHash {
  using is_transparent = void;
  // Deliberately not noexcept: libstdc++ then keeps each key's hash in its node and compares
  // hashes while walking a bucket, instead of hashing every key it passes again.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
using TextMap = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

class Tokeniser final {
 public:
  // Reads "bpe_simple_vocab_16e6.txt" from the model folder. Throws TokeniserError when the file
  // is missing, unreadable, not UTF-8 or too short to hold all merge rules.
  explicit Tokeniser(const std::filesystem::path& model);

  Tokeniser(const Tokeniser&) = delete;
  Tokeniser& operator=(const Tokeniser&) = delete;

  // Exactly 77 ids: the start id, up to 75 prompt ids, then end ids. Bytes of the prompt that are
  // not UTF-8 count as U+FFFD. Throws std::length_error above kMaxPromptBytes.
  std::vector<TokenId> encode(std::string_view prompt) const;

  // Whitespace and line breaks collapsed to single spaces between words, none at either end
  // (same input rules as encode).
  static std::string clean(std::string_view text);
  // The ids of one word after byte-level BPE merging.
  std::vector<TokenId> bpe(std::string_view word) const;
  // One byte character per UTF-8 byte of the word.
  std::vector<std::string> byteEncode(std::string_view word) const;
  // Keys "first second" of all neighbouring symbols, left to right.
  static std::vector<std::string> pairs(const std::vector<std::string>& symbols);
  // The key with the smallest merge rank; keys without a rank count as ranked last.
  std::optional<std::string> lowestRankPair(const std::unordered_set<std::string>& keys) const;
  // The id of each symbol. Throws std::invalid_argument for a text that is no symbol of this
  // tokeniser (encoding never produces one).
  std::vector<TokenId> ids(const std::vector<std::string>& symbols) const;

  // The word pattern, compiled case-insensitively.
  const std::unique_ptr<const icu::RegexPattern> pattern;
  // Merge rank of each rule, keyed by the rule's line as it stands in the file.
  const TextMap ranks;
  // UTF-8 form of the character standing for each byte value.
  const std::array<std::string, 256> uniBytes;
  // Token id of each token text.
  const TextMap vocab;

 private:
  struct Tables;
  explicit Tokeniser(Tables tables);

  void merge(std::vector<std::string>& symbols) const;
};

}  // namespace tavik::tokeniser
