#pragma once
// An owned POSIX file descriptor with positioned reads and whole writes. Every failure is a
// std::filesystem::filesystem_error carrying errno, so callers pass the system's own text on.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/regular_file.h"

namespace tavik::install {

[[noreturn]] void throwFileError(const char* operation, const std::filesystem::path& path,
                                 int error);

class FileHandle {
 public:
  // Throws the system's error when the file cannot be opened.
  static FileHandle open(const std::filesystem::path& path, int flags, mode_t mode = 0666);
  // Leaves the errno in *error and returns nothing when the file cannot be opened.
  static std::optional<FileHandle> tryOpen(const std::filesystem::path& path, int flags,
                                           mode_t mode, int* error);
  // Opens for reading a file someone else named: a FIFO, a device or a folder, and with
  // FinalLink::Refuse a symbolic link, is NotRegularFileError without waiting; a name that cannot
  // be opened is the system's error.
  static FileHandle openRegular(const std::filesystem::path& path, platform::FinalLink link);
  // Creates path anew for reading and writing. Whatever non-folder held the name before is
  // unlinked first, never opened, so a planted symbolic link or FIFO is not written through.
  static FileHandle createNew(const std::filesystem::path& path);
  // Creates a new file of its own in folder, named prefix + six random characters (mkstemp), open
  // for reading and writing.
  static FileHandle createUnique(const std::filesystem::path& folder, const std::string& prefix);

  // Moving hands the descriptor over; the destructor releases it without reporting, so call
  // close() where a failure matters.
  FileHandle(FileHandle&&) noexcept = default;
  FileHandle& operator=(FileHandle&&) noexcept = default;

  // Reads up to into.size() bytes at offset; fewer only at the end of the file.
  size_t readAt(uint64_t offset, std::span<std::byte> into) const;
  void writeAll(std::span<const std::byte> bytes);
  uint64_t size() const;
  // Empties the file and writes from its start again.
  void truncate();
  void close();

  const std::filesystem::path& path() const { return path_; }
  int descriptor() const { return fd_.get(); }

 private:
  FileHandle(platform::FileDescriptor fd, std::filesystem::path path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  platform::FileDescriptor fd_;
  std::filesystem::path path_;
};

}  // namespace tavik::install
