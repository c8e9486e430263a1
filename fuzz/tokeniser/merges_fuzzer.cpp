// Arbitrary bytes as a merges file, alone and in front of the real rules: reading either fails
// with TokeniserError or gives exactly the rule count, every rule a non-empty line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "tokeniser/merges_file.h"
#include "tokeniser/tokeniser_error.h"

using namespace tavik::tokeniser;

namespace {

const std::filesystem::path kFile = std::filesystem::path(TAVIK_CLIP_DATA_DIR) / kMergesFileName;

// The real file up to a few lines past the last rule it gives: enough for the rules to be found
// after whatever the input puts in front, without copying all of it for every input.
std::string_view realText() {
  static const MergesFile real(kFile);
  static const std::string_view head = [] {
    std::string_view text = real.text();
    std::size_t end = 0;
    for (std::size_t line = 0; line < kMergeRuleCount + 4 && end != std::string_view::npos; ++line) {
      end = text.find('\n', end + 1);
    }
    return end == std::string_view::npos ? text : text.substr(0, end + 1);
  }();
  return head;
}

void require(bool holds) {
  if (!holds) std::abort();
}

void check(std::string_view text) {
  try {
    const auto rules = mergeRules(text, kFile);
    require(rules.size() == kMergeRuleCount);
    for (std::string_view rule : rules) {
      require(!rule.empty());
      require(rule.data() >= text.data() && rule.data() + rule.size() <= text.data() + text.size());
      // Only a line feed after a carriage return stays inside a line.
      for (std::size_t at = rule.find('\n'); at != std::string_view::npos; at = rule.find('\n', at + 1)) {
        require(at > 0 && rule[at - 1] == '\r');
      }
      require(rule.back() != '\n' || (rule.size() > 1 && rule[rule.size() - 2] == '\r'));
    }
  } catch (const TokeniserError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  realText();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  text += realText();
  check(text);
  return 0;
}
