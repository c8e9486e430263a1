#pragma once
// Pictures the screen tests show, by name: "halves" (red left, blue right), "checker" (red and
// blue squares of 16 pixels), "wide" (a green 300 x 100 strip); 512 x 512 unless said.

#include <optional>
#include <string>

#include "platform/image.h"

namespace tavik::ui::testing {

// None for "none" or an unknown name.
std::optional<platform::Image> testPicture(const std::string& kind);

}  // namespace tavik::ui::testing
