#include "pipeline/stretch_picture.h"

namespace tavik::pipeline {

std::optional<platform::Image> stretchPicture(const platform::Image& picture, int width, int height) {
  if (picture.width() == width && picture.height() == height) return picture;
  return std::nullopt;
}

}  // namespace tavik::pipeline
