#include "install/error_description.h"

#include <system_error>

namespace tavik::install {

std::string errorDescription(const std::exception& error) {
  // filesystem_error is a system_error whose what() adds the operation and the paths.
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
  return error.what();
}

}  // namespace tavik::install
