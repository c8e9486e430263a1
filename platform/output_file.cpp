/*
 * Explains why a path cannot take a new file, or returns an empty string when it can.
 * outputFileProblem checks the name itself with lstat, so a symbolic link is reported rather than
 * followed. It then passes the file's folder to outputFolderProblem, which checks that the folder
 * exists, is a folder and allows write and search access.
 */
#include "platform/output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavik::platform {

std::string outputFolderProblem(const std::filesystem::path& folder) {
  struct stat status {};
  // stat follows links, so a folder reached through a symbolic link is accepted.
  if (::stat(folder.c_str(), &status) != 0) {
    if (errno == ENOENT) return "the folder " + folder.string() + " does not exist";
    return "the folder " + folder.string() + " cannot be read (" + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(status.st_mode)) return folder.string() + " is not a folder";
  // New names need write and search permission on the folder (and a file system that is not
  // mounted read-only).
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return "cannot write into the folder " + folder.string() + " (" + std::strerror(errno) + ")";
  return "";
}

std::string outputFileProblem(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) return file.string() + " is a symbolic link";
    if (S_ISDIR(status.st_mode)) return file.string() + " is a folder";
    if (!S_ISREG(status.st_mode)) return file.string() + " is not a regular file";
  } else if (errno != ENOENT) {
    return file.string() + " cannot be read (" + std::strerror(errno) + ")";
  }
  const std::filesystem::path folder = file.parent_path();
  // A bare name such as out.png has an empty parent and is checked against the working directory.
  return outputFolderProblem(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace tavik::platform
