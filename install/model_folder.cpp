/*
 * Resolves the installation's folders from the environment. TAVIK_HOME wins; next comes an
 * absolute XDG_DATA_HOME with tavik appended; last comes HOME (or the password entry's home) under
 * .local/share/tavik. The documents folder is computed on first use and cached, the archive folder
 * is that same path, and the weights folder is Weights below it. Whether the model is installed is
 * judged only by the marker name existing in the weights folder.
 */
#include "install/model_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace tavik::install {
namespace {

// An unset variable and an empty one both give the empty string, so callers treat them alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string homeFolder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  // With HOME unset or empty, the password entry of the real user id supplies the home. When
  // neither is known the result is empty, and documentsFolderFrom then throws.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return "";
}

}  // namespace

std::filesystem::path documentsFolderFrom(const std::string& tavikHome,
                                          const std::string& xdgDataHome,
                                          const std::string& home) {
  if (!tavikHome.empty()) return std::filesystem::absolute(tavikHome).lexically_normal();
  // A relative XDG_DATA_HOME is ignored and falls through to HOME, unlike TAVIK_HOME, which
  // absolute() resolves against the current folder.
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') {
    return std::filesystem::path(xdgDataHome).lexically_normal() / "tavik";
  }
  if (!home.empty()) {
    return std::filesystem::absolute(home).lexically_normal() / ".local" / "share" / "tavik";
  }
  throw std::runtime_error("no home folder: set TAVIK_HOME or HOME");
}

const std::filesystem::path& documentsURL() {
  // The environment is read once, on the first call, and later changes are not seen. If the
  // initialiser throws, the static stays uninitialised and the next call tries again.
  static const std::filesystem::path folder =
      documentsFolderFrom(environment("TAVIK_HOME"), environment("XDG_DATA_HOME"), homeFolder());
  return folder;
}

const std::filesystem::path& archiveFolderURL() {
  static const std::filesystem::path folder = documentsURL();
  return folder;
}

const std::filesystem::path& weightsURL() {
  static const std::filesystem::path folder = documentsURL() / "Weights";
  return folder;
}

bool isModelInstalled(const std::filesystem::path& weights) {
  // F_OK only tests existence, so any kind of file at the marker's name counts, not just a regular
  // file.
  return ::access((weights / kModelMarker).c_str(), F_OK) == 0;
}

bool isModelInstalled() { return isModelInstalled(weightsURL()); }

}  // namespace tavik::install
