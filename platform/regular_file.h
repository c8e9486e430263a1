#pragma once
// Opening a file by a name someone else gave (a user's option, a model folder's entry, a
// downloaded part). The open never waits: a FIFO, a device or a socket under the name is refused
// as "not a regular file" instead of blocking in open() or read().

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavik::platform {

// An owned descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Hands the descriptor over; this object no longer closes it.
  int release();
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Whether a symbolic link as the last part of the name is followed. Names the user typed follow
// links; files inside folders the program fills itself do not.
enum class FinalLink { Follow, Refuse };

struct RegularFile {
  FileDescriptor fd;    // open for reading, blocking reads, close-on-exec
  struct stat status{};  // taken from the open descriptor
  std::string error;    // why the file was refused; empty when fd is open
  int errorNumber = 0;  // the system's errno when open() itself failed, else 0

  explicit operator bool() const { return fd.valid(); }
  uint64_t size() const { return static_cast<uint64_t>(status.st_size); }
};

// Opens file for reading if it is a regular file. On refusal, error is a short reason to follow
// the file's name: "cannot be opened (No such file or directory)", "is not a regular file".
RegularFile openRegularFile(const std::filesystem::path& file, FinalLink link = FinalLink::Follow);

// The whole of a file opened as openRegularFile opens it. Throws std::runtime_error "cannot read
// FILE: it is not a regular file" (or the system's reason).
std::string readRegularFile(const std::filesystem::path& file, FinalLink link = FinalLink::Follow);

}  // namespace tavik::platform
