#pragma once
// A picture stretched to another size (each direction on its own), for the networks' fixed
// input sizes.

#include <optional>

#include "platform/image.h"

namespace tavik::pipeline {

// None when it cannot be made.
std::optional<platform::Image> stretchPicture(const platform::Image& picture, int width, int height);

}  // namespace tavik::pipeline
