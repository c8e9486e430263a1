#include "ui/logic/picture_blur.h"

#include <algorithm>
#include <cmath>

namespace tavik::ui {

double blurRadius(double progress) {
  // NaN compares false everywhere; show it as the unfinished end rather than as no blur.
  if (!(progress >= 0)) progress = 0;
  return (1.0 - std::sqrt(std::min(progress, 1.0))) * 100.0;
}

BlendMode blendMode(double progress) {
  return progress < 1.0 ? BlendMode::SourceAtop : BlendMode::Normal;
}

}  // namespace tavik::ui
