/*
 * Gives each error case its own name as what() text; a value outside the enumeration falls back to
 * a generic name.
 */
#include "install/errors.h"

namespace tavik::install {

const char* TarError::what() const noexcept {
  switch (value_) {
    case tarBlockSize: return "tarBlockSize";
    case tarNotFound: return "tarNotFound";
  }
  return "tarError";
}

const char* DecompressError::what() const noexcept {
  switch (value_) {
    case decompress: return "decompress";
    case decoderCreate: return "decoderCreate";
  }
  return "decompress";
}

}  // namespace tavik::install
