#pragma once
// Test helpers: a fresh folder per test (removed afterwards) and a tree listing that shows every
// file (by size and hash), folder and symbolic link under a folder, so a test can compare the
// whole state of the disk and see stray writes anywhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "install/tar_writer.h"
#include "tests/support/scratch_folder.h"

namespace tavik::install::testing {

class Scratch : public testsupport::ScratchFolder {
 public:
  Scratch() : ScratchFolder("tavik-install") {}
};

// Deterministic bytes that differ per position and per seed.
inline std::vector<std::byte> pattern(size_t size, unsigned seed = 1) {
  std::vector<std::byte> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::byte>((i * 31 + seed * 97 + i / 251) & 0xff);
  return bytes;
}

inline std::string fingerprint(std::span<const std::byte> bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (std::byte b : bytes) hash = (hash ^ static_cast<unsigned char>(b)) * 1099511628211ull;
  return std::to_string(bytes.size()) + " bytes #" + std::to_string(hash % 1000000007);
}

inline std::vector<std::byte> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::byte> bytes(std::filesystem::file_size(path));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void writeFile(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, std::as_bytes(std::span(text.data(), text.size())));
}

// The bytes of an archive that `build` writes.
inline std::vector<std::byte> archive(const std::function<void(TarWriter&)>& build) {
  std::vector<std::byte> bytes;
  TarWriter writer([&](std::span<const std::byte> s) { bytes.insert(bytes.end(), s.begin(), s.end()); });
  build(writer);
  return bytes;
}

// "name/" for a folder, "name@" -> target for a link, and a fingerprint for a file.
using Tree = std::map<std::string, std::string>;

inline Tree listTree(const std::filesystem::path& folder) {
  Tree tree;
  if (!std::filesystem::exists(folder)) return tree;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string name = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      tree[name + "@"] = std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[name + "/"] = "";
    } else {
      tree[name] = fingerprint(readFile(it->path()));
    }
  }
  return tree;
}

// A FIFO nobody writes to: a plain open() for reading waits on it for ever.
inline std::filesystem::path makeFifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
  return path;
}

// Lets whoever waits in open() on the FIFO go on: a reader and writer comes, takes what was
// written and goes.
inline void releaseFifo(const std::filesystem::path& fifo) {
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char sink[65536];
  while (::read(fd, sink, sizeof sink) > 0) {
  }
  ::close(fd);
}

// Runs work on a thread of its own; when it has not finished within `patience`, calls rescue (to
// let it go on, so that a failing test still ends) and waits for it. Returns whether it finished
// in time; work's exception, if any, is rethrown.
inline bool finishesWithin(std::chrono::milliseconds patience, const std::function<void()>& work,
                           const std::function<void()>& rescue) {
  auto running = std::async(std::launch::async, work);
  bool inTime = running.wait_for(patience) == std::future_status::ready;
  while (!inTime && running.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) rescue();
  running.get();
  return inTime;
}

}  // namespace tavik::install::testing
