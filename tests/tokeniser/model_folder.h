#pragma once
// Model folders for tokeniser tests: the checkout's folder with the real merges file, and temporary
// folders with merges files made by hand.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch_folder.h"
#include "tokeniser/tokeniser.h"

namespace tavik::tokeniser::fixtures {

// The folder holding the real merges file.
std::filesystem::path realMergesFolder();
// One tokeniser over the real merges file, built on first use.
const Tokeniser& realTokeniser();

// The text of a merges file: the header line, the given rules, then lines that can never match
// a pair (they start with a space) until the file holds exactly the number of rules read.
std::string mergesText(const std::vector<std::string>& rules, std::string_view header = "#version: test");

// A fresh temporary folder, removed with everything in it at the end of its scope.
class ModelFolder {
 public:
  const std::filesystem::path& path() const { return scratch_.root(); }
  // Writes `text` as the merges file, byte for byte.
  void writeMerges(std::string_view text) const;

 private:
  testsupport::ScratchFolder scratch_{"tavik-tokeniser"};
};

}  // namespace tavik::tokeniser::fixtures
