/*
 * Decodes a file as PNG through the platform reader, writing its error text into reason only on
 * failure and when a pointer is given.
 */
#include "ui/logic/picture_import.h"

#include "platform/png.h"

namespace tavik::ui {

std::optional<platform::Image> importPicture(const std::filesystem::path& file,
                                             std::string* reason) {
  auto decoded = platform::readPng(file);
  if (!decoded.image && reason) *reason = decoded.error;
  return decoded.image;
}

}  // namespace tavik::ui
