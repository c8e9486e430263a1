// Arbitrary bytes as a prompt: encoding never fails and always gives 77 ids in range, framed by
// the start id and end ids.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "tokeniser/tokeniser.h"

using namespace tavik::tokeniser;

namespace {

const Tokeniser& tokeniser() {
  static const Tokeniser real(std::filesystem::path(TAVIK_CLIP_DATA_DIR));
  return real;
}

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tokeniser();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ids = tokeniser().encode(std::string_view(reinterpret_cast<const char*>(data), size));
  require(ids.size() == kTokenCount);
  require(ids.front() == kStartOfText && ids.back() == kEndOfText);
  bool ended = false;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    require(ids[i] >= 0 && ids[i] <= kEndOfText && ids[i] != kStartOfText);
    require(!ended || ids[i] == kEndOfText);
    ended = ended || ids[i] == kEndOfText;
  }
  return 0;
}
