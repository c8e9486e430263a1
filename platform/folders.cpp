/*
 * Works out the application's folders from environment variables, the user database and the
 * running executable's location. The rules documentsFolderFrom and resourcesFolderFrom take their
 * inputs as arguments. documentsFolder, weightsFolder and resourcesFolder feed them the live
 * values and keep the result in a function-local static, so later environment changes are not
 * seen. Folders overrides each default per member and falls back to those statics when a member is
 * empty.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tavik::platform {
namespace {

// An unset variable and one set to the empty string both give an empty string, which every caller
// here treats as unset.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string homeFolder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  // Used when HOME is unset or empty: the password entry of the real user id. An empty result
  // makes documentsFolderFrom throw.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "";
}

std::filesystem::path executableFolder() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // When /proc/self/exe cannot be read, the working directory is used instead, so
  // resourcesFolderFrom then looks at its parent.
  return error ? std::filesystem::current_path() : self.parent_path();
}

}  // namespace

std::filesystem::path documentsFolderFrom(const std::string& tavikHome,
                                          const std::string& xdgDataHome,
                                          const std::string& home) {
  // TAVIK_HOME may be relative. absolute() resolves it against the working directory at the first
  // call, so "data" from /home/u becomes /home/u/data.
  if (!tavikHome.empty()) return std::filesystem::absolute(tavikHome).lexically_normal();
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
    return std::filesystem::path(xdgDataHome).lexically_normal() / "tavik";
  }
  if (!home.empty()) {
    return std::filesystem::absolute(home).lexically_normal() / ".local" / "share" / "tavik";
  }
  throw std::runtime_error("no home folder: set TAVIK_HOME or HOME");
}

std::filesystem::path resourcesFolderFrom(const std::string& tavikResources,
                                          const std::filesystem::path& executableFolder) {
  if (!tavikResources.empty()) return std::filesystem::absolute(tavikResources).lexically_normal();
  // Example: an executable in /usr/bin gives the prefix /usr, which is tried as /usr/share/tavik.
  // A failed directory check counts as absent, and /usr/resources is then returned without being
  // checked.
  const std::filesystem::path prefix = executableFolder.parent_path();
  const std::filesystem::path installed = prefix / "share" / "tavik";
  std::error_code error;
  if (std::filesystem::is_directory(installed, error)) return installed;
  return prefix / "resources";
}

const std::filesystem::path& documentsFolder() {
  // If documentsFolderFrom throws, the static stays uninitialised and the next call tries again.
  static const std::filesystem::path folder =
      documentsFolderFrom(environment("TAVIK_HOME"), environment("XDG_DATA_HOME"), homeFolder());
  return folder;
}

const std::filesystem::path& weightsFolder() {
  // Built from documentsFolder, so it throws in the same case.
  static const std::filesystem::path folder = documentsFolder() / "Weights";
  return folder;
}

const std::filesystem::path& resourcesFolder() {
  static const std::filesystem::path folder =
      resourcesFolderFrom(environment("TAVIK_RESOURCES"), executableFolder());
  return folder;
}

bool hasModelMarker(const std::filesystem::path& weights) {
  return ::access((weights / kModelMarker).c_str(), F_OK) == 0;
}

std::filesystem::path Folders::documentsOrDefault() const {
  return documents.empty() ? documentsFolder() : documents;
}

std::filesystem::path Folders::weightsOrDefault() const {
  if (!weights.empty()) return weights;
  // A documents folder that is set, with no weights folder, puts the weights in that folder's own
  // Weights subfolder, not in the default one.
  return documents.empty() ? weightsFolder() : documents / "Weights";
}

std::filesystem::path Folders::resourcesOrDefault() const {
  return resources.empty() ? resourcesFolder() : resources;
}

}  // namespace tavik::platform
