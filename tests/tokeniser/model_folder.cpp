#include "tests/tokeniser/model_folder.h"

#include <fstream>
#include <stdexcept>

#include "tokeniser/merges_file.h"

namespace tavik::tokeniser::fixtures {

std::filesystem::path realMergesFolder() { return std::filesystem::path(TAVIK_CLIP_DATA_DIR); }

const Tokeniser& realTokeniser() {
  static const Tokeniser tokeniser(realMergesFolder());
  return tokeniser;
}

std::string mergesText(const std::vector<std::string>& rules, std::string_view header) {
  std::string text(header);
  text += '\n';
  for (const std::string& rule : rules) text += rule + '\n';
  // U+0100 stands for byte 0; no test merges it with digits, so these texts stay out of the way.
  for (std::size_t i = rules.size(); i < kMergeRuleCount; ++i) text += " \u0100" + std::to_string(i) + '\n';
  return text;
}

void ModelFolder::writeMerges(std::string_view text) const {
  std::ofstream out(path() / kMergesFileName, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out.flush()) throw std::runtime_error("cannot write the merges file in " + path().string());
}

}  // namespace tavik::tokeniser::fixtures
