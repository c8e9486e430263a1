// The tar walk over arbitrary bytes, from memory and from a file. Besides crashes and sanitizer
// findings it checks after every input that nothing was written outside the destination, which
// holds a symbolic link "escape" to a sibling folder the archive must never reach.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

#include "install/file_handle.h"
#include "install/tar_extractor.h"

namespace fs = std::filesystem;
using namespace tavik::install;

namespace {

struct Playground {
  fs::path root, destination, outside, tar;

  Playground() {
    // In the run's own folder: libFuzzer may end the process without running exit handlers.
    std::string pattern = (fs::current_path() / "tavik-fuzz-tar-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    destination = root / "dest";
    outside = root / "outside";
    tar = root / "input.tar";
    fs::create_directory(outside);
    std::atexit([] { std::error_code ignored; fs::remove_all(instance().root, ignored); });
  }

  static Playground& instance() {
    static Playground playground;
    return playground;
  }

  void reset() {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
    fs::create_directory(destination);
    fs::create_directory_symlink("../outside", destination / "escape");
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "written outside the destination: %s\n", what.c_str());
    std::abort();
  }

  void checkNothingEscaped() const {
    for (const auto& entry : fs::directory_iterator(root)) {
      fs::path name = entry.path().filename();
      if (name != "dest" && name != "outside" && name != "input.tar") fail(entry.path().string());
    }
    if (!fs::is_empty(outside)) fail(outside.string() + " is not empty");
    if (!fs::is_symlink(destination / "escape")) fail("the link inside the destination was replaced");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Playground& playground = Playground::instance();
  playground.reset();
  auto bytes = std::as_bytes(std::span(data, size));
  try {
    // The last byte picks the source, so both readers see every shape of input.
    if (size > 0 && (data[size - 1] & 1) != 0) {
      FileHandle out = FileHandle::open(playground.tar, O_WRONLY | O_CREAT | O_TRUNC);
      out.writeAll(bytes);
      out.close();
      TarExtractor::extract(playground.tar, playground.destination);
    } else {
      TarExtractor::extractEntries(bytes, bytes.size(), playground.destination);
    }
  } catch (const std::exception&) {
    // Refusing an archive is an answer; only escapes and crashes are findings.
  }
  playground.checkNothingEscaped();
  return 0;
}
