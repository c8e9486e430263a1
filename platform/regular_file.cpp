/*
 * Opens a name without ever blocking, keeps the descriptor only once fstat shows a regular file,
 * and hands it back in a RegularFile alongside its stat and a reason on refusal. readRegularFile
 * builds on that open and reads the descriptor to end of file, turning any refusal or read error
 * into a std::runtime_error.
 */
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavik::platform {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // The descriptor already held is closed before taking the other's, so assigning never leaks
    // one; the self check keeps it from closing the descriptor it is about to keep.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

RegularFile openRegularFile(const std::filesystem::path& file, FinalLink link) {
  RegularFile result;
  // O_NONBLOCK keeps open() from waiting for a FIFO's writer or a device; it is cleared again once
  // the descriptor is known to be a regular file.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // With O_NOFOLLOW a final symbolic link makes open() fail with ELOOP, which the error branch
  // below reports as a link rather than as a system message.
  if (link == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(file.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    result.errorNumber = error;
    result.error = link == FinalLink::Refuse && error == ELOOP
                       ? std::string("is a symbolic link")
                       : std::string("cannot be opened (") + std::strerror(error) + ")";
    return result;
  }
  // From here every early return closes the descriptor through owned, leaving result.fd invalid,
  // so the result converts to false.
  FileDescriptor owned(fd);
  if (::fstat(fd, &result.status) != 0) {
    result.error = std::string("cannot be read (") + std::strerror(errno) + ")";
    return result;
  }
  if (!S_ISREG(result.status.st_mode)) {
    result.error = "is not a regular file";
    return result;
  }
  const int status = ::fcntl(fd, F_GETFL);
  // Only the O_NONBLOCK bit is dropped from the current flags, so reads on the returned descriptor
  // block as callers expect.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    result.error = std::string("cannot be read (") + std::strerror(errno) + ")";
    return result;
  }
  result.fd = std::move(owned);
  return result;
}

std::string readRegularFile(const std::filesystem::path& file, FinalLink link) {
  const RegularFile in = openRegularFile(file, link);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": it " + in.error);
  std::string content;
  // The size from fstat only reserves room; the loop still reads until read() returns 0, so a file
  // that grows or shrinks meanwhile is read as it is.
  content.reserve(static_cast<size_t>(in.size()));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace tavik::platform
