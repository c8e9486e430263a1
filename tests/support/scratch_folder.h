#pragma once
// A fresh empty folder under the temporary folder (or a given one) for one test or benchmark,
// removed with everything in it afterwards.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tavik::testsupport {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "tavik", const std::filesystem::path& parent = {}) {
    const std::filesystem::path under = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string pattern = (under / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    root_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(const std::string& relative) const { return root_ / relative; }

 private:
  std::filesystem::path root_;
};

}  // namespace tavik::testsupport
