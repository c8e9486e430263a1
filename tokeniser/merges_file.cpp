/*
 * Maps the merges file read-only into memory and splits its text into merge-rule lines. The
 * constructor keeps the mapping in data_ and size_ until the destructor unmaps it. mergeRules
 * checks that the whole text is UTF-8, skips the first non-empty line as a header, and returns the
 * next kMergeRuleCount non-empty lines as views into that text, so the text must outlive them.
 * Failures are raised through fail as a TokeniserError naming the file.
 */
#include "tokeniser/merges_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>

#include "platform/regular_file.h"
#include "tokeniser/tokeniser_error.h"

namespace tavik::tokeniser {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw TokeniserError("The tokeniser's merges file " + file.string() + " " + what +
                       "; the model folder is damaged.");
}

bool isUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, eight bytes at a time.
    std::uint64_t eight;
    // The mask tests the top bit of all eight bytes, and zero means all eight are ASCII; otherwise
    // U8_NEXT decodes one code point, advances i and gives a negative c for an ill-formed
    // sequence.
    if (i + 8 <= text.size() && (std::memcpy(&eight, bytes + i, 8), (eight & 0x8080808080808080u) == 0)) {
      i += 8;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

MergesFile::MergesFile(const std::filesystem::path& file) {
  const platform::RegularFile in = platform::openRegularFile(file);
  if (!in) fail(file, in.error);
  const struct stat& status = in.status;
  // mmap rejects a zero length, so an empty file is not mapped.
  if (status.st_size == 0) return;
  // Mapping the pages in one go costs a fraction of reading them into fresh memory.
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE,
                        in.fd.get(), 0);
  if (mapped == MAP_FAILED) fail(file, std::string("cannot be read (") + std::strerror(errno) + ")");
  data_ = static_cast<const char*>(mapped);
  size_ = static_cast<std::size_t>(status.st_size);
}

MergesFile::~MergesFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

std::vector<std::string_view> mergeRules(std::string_view text, const std::filesystem::path& file) {
  if (!isUtf8(text)) fail(file, "is not UTF-8 text");

  std::vector<std::string_view> rules;
  rules.reserve(kMergeRuleCount);
  bool headerSeen = false;
  std::size_t lineStart = 0;
  std::size_t searchFrom = 0;
  // Lines after the first kMergeRuleCount rules are never read.
  while (lineStart < text.size() && rules.size() < kMergeRuleCount) {
    std::size_t end = text.find('\n', searchFrom);
    if (end == std::string_view::npos) end = text.size();
    // A line feed right after a carriage return is part of the line, not its end.
    if (end < text.size() && end > 0 && text[end - 1] == '\r') {
      // lineStart stays put while the search moves past this feed, so a CR LF pair does not end
      // the line.
      searchFrom = end + 1;
      continue;
    }
    // Empty lines give nothing, and the first non-empty line is only the header.
    if (end > lineStart) {
      if (headerSeen) {
        rules.push_back(text.substr(lineStart, end - lineStart));
      } else {
        headerSeen = true;
      }
    }
    lineStart = searchFrom = end + 1;
  }
  if (rules.size() < kMergeRuleCount) {
    // For example, a header plus 10 rules is reported as 11 lines.
    std::size_t lines = rules.size() + (headerSeen ? 1 : 0);
    fail(file, "has " + std::to_string(lines) + " non-empty lines where at least " +
                   std::to_string(kMergeRuleCount + 1) + " are needed");
  }
  return rules;
}

}  // namespace tavik::tokeniser
