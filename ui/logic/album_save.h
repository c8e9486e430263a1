#pragma once
// Saving a picture into the album folder: always under a new name, never over a file that is
// there, and never a half-written file under the final name.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/image.h"

namespace tavik::ui {

struct SavedPicture {
  std::filesystem::path file;  // empty when the save failed
  std::string error;           // one line saying why, when it failed
};

// "Tavik-20261216-025900.png"; from the second attempt on "Tavik-20261216-025900-2.png", ...
std::string albumFileName(std::chrono::system_clock::time_point when, int attempt);

// Makes `folder` if missing, claims a new name in it (created exclusively, so a name that is
// taken, also by a save running at the same time, is never touched), writes the PNG under a
// temporary name beside it and renames it into place. On failure nothing is left behind.
SavedPicture saveToAlbum(const platform::Image& picture, const std::filesystem::path& folder,
                         std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace tavik::ui
