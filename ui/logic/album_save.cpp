/*
 * Saves a picture by first claiming a fresh file name with an exclusive create, trying numbered
 * variants of a timestamped name, then letting the PNG writer fill that file. If writing fails the
 * claimed empty file is removed again.
 */
#include "ui/logic/album_save.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "platform/png.h"

namespace tavik::ui {
namespace {

// Enough for any folder's worth of saves within one second.
constexpr int kMaxAttempts = 1000;

}  // namespace

std::string albumFileName(std::chrono::system_clock::time_point when, int attempt) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // The reentrant form, since saves run concurrently on pool threads.
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string name = std::string("Tavik-") + stamp;
  // Attempt 1 gives the bare stamp; attempt 3 adds "-3" before ".png".
  if (attempt > 1) name += "-" + std::to_string(attempt);
  return name + ".png";
}

SavedPicture saveToAlbum(const platform::Image& picture, const std::filesystem::path& folder,
                         std::chrono::system_clock::time_point when) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return {{}, "cannot make " + folder.string() + ": " + error.message()};

  std::filesystem::path claimed;
  for (int attempt = 1; attempt <= kMaxAttempts && claimed.empty(); ++attempt) {
    std::filesystem::path candidate = folder / albumFileName(when, attempt);
    // O_EXCL makes the create fail with EEXIST when the name exists, so two concurrent saves never
    // claim the same name.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      claimed = candidate;
    } else if (errno != EEXIST) {
      return {{}, "cannot create " + candidate.string() + ": " + std::strerror(errno)};
    }
  }
  // Reached only after all 1000 names for that second were taken.
  if (claimed.empty()) return {{}, "no free name left in " + folder.string()};

  // The writer goes through a temporary name and renames over the empty claim.
  if (std::string failure = platform::writePng(picture, claimed); !failure.empty()) {
    std::filesystem::remove(claimed, error);
    return {{}, failure};
  }
  return {claimed, {}};
}

}  // namespace tavik::ui
