#pragma once
// The merges file "bpe_simple_vocab_16e6.txt": UTF-8 text, one merge rule per line-feed separated
// line after a first line that is never a rule. Reading it is the only way the tokeniser can fail.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::tokeniser {

inline constexpr const char* kMergesFileName = "bpe_simple_vocab_16e6.txt";
// Rules taken from the file; the lines after them are ignored.
inline constexpr std::size_t kMergeRuleCount = 48'894;

// The whole file, mapped read-only while the object lives. Throws TokeniserError when the file is
// missing or cannot be read.
class MergesFile {
 public:
  explicit MergesFile(const std::filesystem::path& file);
  ~MergesFile();
  MergesFile(const MergesFile&) = delete;
  MergesFile& operator=(const MergesFile&) = delete;

  std::string_view text() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// The merge rules of the file's text, in file order, as views into `text`. Throws TokeniserError
// (naming `file`) when the text is not UTF-8 or has too few non-empty lines.
std::vector<std::string_view> mergeRules(std::string_view text, const std::filesystem::path& file);

}  // namespace tavik::tokeniser
