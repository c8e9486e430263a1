#pragma once
// Pictures between the platform's type and Qt's: a QImage over the picture's own shared bytes,
// so showing a new preview costs no copy of its pixels.

#include <QImage>

#include "platform/image.h"

namespace tavik::ui {

// A QImage reading the picture's bytes in place (it keeps them alive); a layout Qt cannot read
// directly is converted once into packed RGBA.
QImage qtPicture(const platform::Image& picture);

}  // namespace tavik::ui
