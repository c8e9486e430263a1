#include "tools/model-folder/folder_replacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "tools/model-folder/model_writer.h"

namespace tavik::modelfolder {
namespace {

namespace fs = std::filesystem;

std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// "/a/b/" and "b/." name the folder b; the swap needs its own name inside its parent.
fs::path folderName(const fs::path& target) {
  fs::path path = fs::absolute(target).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  return path;
}

// A name beside target that nothing else uses, as an empty folder.
fs::path makeSibling(const fs::path& target, const char* role) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path sibling = target.parent_path() / ("." + target.filename().string() + "." + role + "-" +
                                                     std::to_string(::getpid()) + "-" + std::to_string(counter++));
    if (::mkdir(sibling.c_str(), 0777) == 0) return sibling;
    if (errno != EEXIST) throw systemError("cannot create a folder beside " + target.string());
  }
  throw std::runtime_error("cannot find a free name beside " + target.string());
}

void checkReplaceable(const fs::path& target, const std::set<std::string>& ownNames) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) {
    if (errno == ENOENT) return;
    throw systemError("cannot read " + target.string());
  }
  if (S_ISLNK(status.st_mode))
    throw std::runtime_error(target.string() + " is a symbolic link; give the folder it points to");
  if (!S_ISDIR(status.st_mode)) throw std::runtime_error(target.string() + " is not a folder");
  std::error_code error;
  if (fs::exists(fs::symlink_status(target / kMarkerName, error))) return;  // a model folder: replaced whole
  for (fs::directory_iterator it(target, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!ownNames.contains(name))
      throw std::runtime_error(target.string() + " holds " + name +
                               ", which is not a model folder's; give a new or empty folder, or one holding a model");
  }
  if (error) throw std::runtime_error("cannot read " + target.string() + ": " + error.message());
}

}  // namespace

FolderReplacement::FolderReplacement(const fs::path& target, const std::set<std::string>& ownNames)
    : target_(folderName(target)) {
  checkReplaceable(target_, ownNames);
  fresh_ = makeSibling(target_, "new");
}

FolderReplacement::~FolderReplacement() {
  std::error_code ignored;
  if (!committed_) fs::remove_all(fresh_, ignored);
}

void FolderReplacement::commit() {
  // The two folders trade names in one step: the name always holds one whole folder.
  if (::renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    committed_ = true;
  } else if (errno == ENOENT) {
    // No old folder: the new one takes the name, unless someone made one there meanwhile.
    if (::renameat2(AT_FDCWD, fresh_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0)
      throw systemError("cannot put the new folder at " + target_.string());
    committed_ = true;
    return;
  } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // A file system without the exchange: the old folder steps aside first, and comes back if the
    // new one cannot take its place.
    const fs::path old = makeSibling(target_, "old");
    if (::rename(target_.c_str(), old.c_str()) != 0) {
      const int cause = errno;
      ::rmdir(old.c_str());
      errno = cause;
      throw systemError("cannot move " + target_.string() + " aside");
    }
    if (::rename(fresh_.c_str(), target_.c_str()) != 0) {
      const int cause = errno;
      ::rename(old.c_str(), target_.c_str());
      errno = cause;
      throw systemError("cannot put the new folder at " + target_.string());
    }
    committed_ = true;
    fresh_ = old;
  } else {
    throw systemError("cannot put the new folder at " + target_.string());
  }
  // fresh_ now names the old folder.
  std::error_code ignored;
  fs::remove_all(fresh_, ignored);
}

}  // namespace tavik::modelfolder
