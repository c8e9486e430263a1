#pragma once
// Names a picture must not be written to, each made in a scratch folder, with the reason a
// writer gives: what is under the name is never replaced, a missing folder is not made.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace tavik::testsupport {

struct UnwritableOutput {
  const char* name;
  std::function<std::filesystem::path(const ScratchFolder&)> make;  // the name to write to
  const char* reason;
};
inline void PrintTo(const UnwritableOutput& c, std::ostream* out) { *out << c.name; }

inline std::vector<UnwritableOutput> unwritableOutputs() {
  return {
      {"fifo",
       [](const ScratchFolder& s) {
         if (::mkfifo((s / "out.png").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return s / "out.png";
       },
       "out.png is not a regular file"},
      {"link_to_a_device",
       [](const ScratchFolder& s) {
         std::filesystem::create_symlink("/dev/null", s / "out.png");
         return s / "out.png";
       },
       "out.png is a symbolic link"},
      {"folder",
       [](const ScratchFolder& s) {
         std::filesystem::create_directory(s / "out.png");
         return s / "out.png";
       },
       "out.png is a folder"},
      {"missing_folder", [](const ScratchFolder& s) { return s / "missing" / "out.png"; }, "missing does not exist"},
  };
}

}  // namespace tavik::testsupport
