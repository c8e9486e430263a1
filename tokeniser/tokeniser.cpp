/*
 * Loads the merges file once and builds three fixed lookups from it: a token id for each token
 * text, a merge rank for each rule line, and the character standing for each byte value. The
 * public constructor builds a Tables value inside a lambda and hands it to the private
 * constructor, which moves it into the const members. The other methods are the pieces that BPE
 * merging of one word uses: byte characters, neighbouring-pair keys, the best-ranked pair, and the
 * final ids.
 */
#include "tokeniser/tokeniser.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "tokeniser/byte_table.h"
#include "tokeniser/merges_file.h"

namespace tavik::tokeniser {
namespace {

constexpr std::string_view kEndOfWord = "</w>";
// Contractions come before the catch-all run of non-whitespace so that a trailing "'s" splits off.
// Case-insensitive matching makes "'S" match as well.
constexpr std::u16string_view kWordPattern = uR"('s|'t|'re|'ve|'m|'ll|'d|[^\s]+)";

std::unique_ptr<const icu::RegexPattern> compileWordPattern() {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where{};
  icu::UnicodeString source(kWordPattern.data(), static_cast<int32_t>(kWordPattern.size()));
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(source, UREGEX_CASE_INSENSITIVE, where, status));
  if (U_FAILURE(status)) {
    // A failure here comes from the constant pattern and not from the merges file, so it is not
    // reported as a TokeniserError.
    throw std::logic_error(std::string("tokeniser: word pattern does not compile: ") + u_errorName(status));
  }
  return compiled;
}

// A rule's token text: its pieces between spaces, joined.
std::string joinedPieces(std::string_view rule) {
  std::string joined;
  joined.reserve(rule.size());
  for (char c : rule) {
    if (c != ' ') joined.push_back(c);
  }
  return joined;
}

}  // namespace

struct Tokeniser::Tables {
  TextMap ranks;
  std::array<std::string, 256> uniBytes;
  TextMap vocab;
};

Tokeniser::Tokeniser(const std::filesystem::path& model)
    : Tokeniser([&] {
        const std::filesystem::path file = model / kMergesFileName;
        const MergesFile merges(file);
        const std::vector<std::string_view> rules = mergeRules(merges.text(), file);

        Tables tables;
        ByteTable bytes = makeByteTable();
        tables.uniBytes = bytes.characterOf;

        // Token ids: the byte characters, the same followed by the end-of-word marker, then one
        // text per rule. A text that comes twice keeps its later id.
        std::int64_t id = 0;
        // The 512 slots are 256 byte characters plus the same 256 followed by the end-of-word
        // marker.
        tables.vocab.reserve(512 + rules.size());
        // Ids follow idOrder, not byte value. The n-th byte in idOrder gets id n, and its
        // end-of-word form gets n plus the length of idOrder.
        for (std::uint8_t byte : bytes.idOrder) tables.vocab.insert_or_assign(bytes.characterOf[byte], id++);
        for (std::uint8_t byte : bytes.idOrder) {
          tables.vocab.insert_or_assign(bytes.characterOf[byte] + std::string(kEndOfWord), id++);
        }
        tables.ranks.reserve(rules.size());
        for (std::size_t i = 0; i < rules.size(); ++i) {
          // The rank is the rule's position in the file, keyed by the whole line including its
          // space. A repeated line keeps its later rank.
          tables.ranks.insert_or_assign(std::string(rules[i]), static_cast<std::int64_t>(i));
          // A rule such as "t h" adds the token "th", with ids continuing after the byte tokens.
          tables.vocab.insert_or_assign(joinedPieces(rules[i]), id++);
        }
        return tables;
      }()) {}

Tokeniser::Tokeniser(Tables tables)
    : pattern(compileWordPattern()),
      ranks(std::move(tables.ranks)),
      uniBytes(std::move(tables.uniBytes)),
      vocab(std::move(tables.vocab)) {}

std::vector<std::string> Tokeniser::byteEncode(std::string_view word) const {
  std::vector<std::string> characters;
  characters.reserve(word.size());
  // The cast makes bytes 0x80 to 0xFF index entries 128 to 255 instead of going negative.
  for (char byte : word) characters.push_back(uniBytes[static_cast<std::uint8_t>(byte)]);
  return characters;
}

std::vector<std::string> Tokeniser::pairs(const std::vector<std::string>& symbols) {
  std::vector<std::string> keys;
  // Keys use the same "first second" form as the rule lines, so they look up ranks directly. Fewer
  // than two symbols give no keys.
  for (std::size_t i = 1; i < symbols.size(); ++i) keys.push_back(symbols[i - 1] + ' ' + symbols[i]);
  return keys;
}

std::optional<std::string> Tokeniser::lowestRankPair(const std::unordered_set<std::string>& keys) const {
  std::optional<std::string> lowest;
  std::int64_t lowestRank = std::numeric_limits<std::int64_t>::max();
  for (const std::string& key : keys) {
    auto found = ranks.find(key);
    std::int64_t rank = found == ranks.end() ? std::numeric_limits<std::int64_t>::max() : found->second;
    // The !lowest test picks a key even when none is ranked, so the result is empty only for an
    // empty set. Ties between unranked keys fall to the set's iteration order.
    if (!lowest || rank < lowestRank) {
      lowest = key;
      lowestRank = rank;
    }
  }
  return lowest;
}

std::vector<TokenId> Tokeniser::ids(const std::vector<std::string>& symbols) const {
  std::vector<TokenId> result;
  result.reserve(symbols.size());
  for (const std::string& symbol : symbols) {
    auto found = vocab.find(symbol);
    if (found == vocab.end()) throw std::invalid_argument("tokeniser: no token id for \"" + symbol + "\"");
    result.push_back(found->second);
  }
  return result;
}

}  // namespace tavik::tokeniser
