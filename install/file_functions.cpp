/*
 * Runs the blocking file steps with POSIX calls. Each failure reported by a system call becomes a
 * filesystem_error through throwFileError, carrying that call's errno.
 */
#include "install/file_functions.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/file_handle.h"

namespace tavik::install {

void createDirectoryIfNeeded(const std::filesystem::path& folder) {
  // Any readable path, folder or not, counts as done; only a missing or unreadable one reaches
  // create_directories.
  if (::access(folder.c_str(), R_OK) == 0) return;
  std::filesystem::create_directories(folder);
}

void removeItem(const std::filesystem::path& item) {
  struct stat info;
  if (::lstat(item.c_str(), &info) != 0) throwFileError("cannot remove", item, errno);
  std::filesystem::remove_all(item);
}

void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination,
              bool replacing) {
  if (replacing && ::access(destination.c_str(), W_OK) == 0) removeItem(destination);
  // RENAME_NOREPLACE makes the kernel refuse an existing destination, so nothing is overwritten
  // between the removal above and the rename.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) ==
      0) {
    return;
  }
  int error = errno;
  struct stat info;
  if (error == EINVAL || error == ENOSYS) {
    // A file system without no-replace renames: test, then rename.
    if (::lstat(destination.c_str(), &info) == 0) throwFileError("cannot move", destination, EEXIST);
    if (::rename(source.c_str(), destination.c_str()) == 0) return;
    error = errno;
  }
  // Only EXDEV goes on to the copy; any other errno, EEXIST from the no-replace rename included,
  // is reported against source.
  if (error != EXDEV) throwFileError("cannot move", source, error);

  // Another file system (a download's temporary folder, say): copy, then remove the source.
  if (::lstat(destination.c_str(), &info) == 0) throwFileError("cannot move", destination, EEXIST);
  // copy_symlinks copies links as links, not their targets; remove_all is reached only if the
  // whole copy returned without throwing.
  std::filesystem::copy(source, destination,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks);
  std::filesystem::remove_all(source);
}

}  // namespace tavik::install
