#include "tokeniser/merges_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>

#include "tokeniser/tokeniser_error.h"

namespace tavik::tokeniser {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what) {
  throw TokeniserError("The tokeniser's merges file " + file.string() + " " + what +
                       "; the model folder is damaged.");
}

struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool isUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    UChar32 c;
    U8_NEXT(bytes, i, text.size(), c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string readMergesFile(const std::filesystem::path& file) {
  FileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) fail(file, std::string("cannot be opened (") + std::strerror(errno) + ")");
  struct stat status {};
  if (::fstat(in.fd, &status) != 0) fail(file, std::string("cannot be read (") + std::strerror(errno) + ")");
  if (!S_ISREG(status.st_mode)) fail(file, "is not a regular file");

  std::string text;
  text.resize(static_cast<std::size_t>(status.st_size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() + 4096);  // the file may have grown
    ssize_t got = ::read(in.fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(file, std::string("cannot be read (") + std::strerror(errno) + ")");
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return text;
}

std::vector<std::string_view> mergeRules(std::string_view text, const std::filesystem::path& file) {
  if (!isUtf8(text)) fail(file, "is not UTF-8 text");

  std::vector<std::string_view> rules;
  rules.reserve(kMergeRuleCount);
  bool headerSeen = false;
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i <= text.size() && rules.size() < kMergeRuleCount; ++i) {
    // A line feed right after a carriage return is part of the line, not its end.
    bool lineEnds = i == text.size() || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    if (!lineEnds) continue;
    if (i > lineStart) {
      if (headerSeen) {
        rules.push_back(text.substr(lineStart, i - lineStart));
      } else {
        headerSeen = true;
      }
    }
    lineStart = i + 1;
  }
  if (rules.size() < kMergeRuleCount) {
    std::size_t lines = rules.size() + (headerSeen ? 1 : 0);
    fail(file, "has " + std::to_string(lines) + " non-empty lines where at least " +
                   std::to_string(kMergeRuleCount + 1) + " are needed");
  }
  return rules;
}

}  // namespace tavik::tokeniser
