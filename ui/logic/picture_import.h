#pragma once
// Reading a chosen file as the next generation's input picture.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/image.h"

namespace tavik::ui {

// The file decoded as PNG into packed RGBA, within the reader's size limits; none when it cannot
// be read or is no PNG (`reason` then says why).
std::optional<platform::Image> importPicture(const std::filesystem::path& file,
                                             std::string* reason = nullptr);

}  // namespace tavik::ui
