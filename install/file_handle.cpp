/*
 * Implements FileHandle on raw descriptors, each paired with the path used in its error messages.
 * A failing system call becomes a filesystem_error through throwFileError with the errno it left.
 * open throws where tryOpen reports, openRegular leaves the type test to
 * platform::openRegularFile, and createNew and createUnique make fresh files. Reads and writes
 * loop until done, retrying on EINTR.
 */
#include "install/file_handle.h"

#include "install/errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace tavik::install {

// With generic_category the error's message() is the system's text for errno, which
// errorDescription passes on.
void throwFileError(const char* operation, const std::filesystem::path& path, int error) {
  throw std::filesystem::filesystem_error(operation, path,
                                          std::error_code(error, std::generic_category()));
}

FileHandle FileHandle::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int error = 0;
  auto handle = tryOpen(path, flags, mode, &error);
  if (!handle) throwFileError("cannot open", path, error);
  return std::move(*handle);
}

std::optional<FileHandle> FileHandle::tryOpen(const std::filesystem::path& path, int flags,
                                              mode_t mode, int* error) {
  int fd;
  do {
    // O_CLOEXEC is always added so child processes do not inherit the descriptor; an open
    // interrupted by a signal is retried.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return std::nullopt;
  }
  return FileHandle(platform::FileDescriptor(fd), path);
}

FileHandle FileHandle::openRegular(const std::filesystem::path& path, platform::FinalLink link) {
  platform::RegularFile file = platform::openRegularFile(path, link);
  if (file) return FileHandle(std::move(file.fd), path);
  // With FinalLink::Refuse a final symbolic link fails with ELOOP; that case and a failure with
  // errorNumber 0 become NotRegularFileError instead of a system error.
  const bool refusedLink = link == platform::FinalLink::Refuse && file.errorNumber == ELOOP;
  if (file.errorNumber != 0 && !refusedLink) throwFileError("cannot open", path, file.errorNumber);
  throw NotRegularFileError(path.string() + " " + file.error);
}

FileHandle FileHandle::createNew(const std::filesystem::path& path) {
  struct stat info;
  // Folders are left in place, so the O_EXCL open then fails with EEXIST; an unlink failing with
  // ENOENT means the name is already gone.
  if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) && ::unlink(path.c_str()) != 0 &&
      errno != ENOENT) {
    throwFileError("cannot replace", path, errno);
  }
  // O_EXCL: should anything take the name again meanwhile, this fails rather than opening it.
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
}

FileHandle FileHandle::createUnique(const std::filesystem::path& folder, const std::string& prefix) {
  std::string pattern = (folder / (prefix + "XXXXXX")).string();
  // mkostemp rewrites the six X characters in pattern itself, so pattern then holds the real name
  // kept as path_.
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) throwFileError("cannot create a file in", folder, errno);
  return FileHandle(platform::FileDescriptor(fd), pattern);
}

size_t FileHandle::readAt(uint64_t offset, std::span<std::byte> into) const {
  size_t done = 0;
  while (done < into.size()) {
    ssize_t got = ::pread(fd_.get(), into.data() + done, into.size() - done,
                          static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      throwFileError("cannot read", path_, errno);
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

void FileHandle::writeAll(std::span<const std::byte> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      throwFileError("cannot write", path_, errno);
    }
    // write may take fewer bytes than asked; the loop resumes at done until the whole span is
    // written.
    done += static_cast<size_t>(put);
  }
}

uint64_t FileHandle::size() const {
  struct stat info;
  if (::fstat(fd_.get(), &info) != 0) throwFileError("cannot read attributes", path_, errno);
  return static_cast<uint64_t>(info.st_size);
}

void FileHandle::truncate() {
  if (::ftruncate(fd_.get(), 0) != 0) throwFileError("cannot truncate", path_, errno);
  // ftruncate leaves the offset where it was; seeking back to 0 makes the next write start at the
  // beginning.
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0) throwFileError("cannot seek", path_, errno);
}

void FileHandle::close() {
  // Released first, so the descriptor is no longer held even when close throws.
  int fd = fd_.release();
  // Linux releases the descriptor even when close reports an error; never retry it.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throwFileError("cannot close", path_, errno);
}

}  // namespace tavik::install
