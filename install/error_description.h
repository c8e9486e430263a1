#pragma once
// The text the download overlay shows for a failure: the system's own words for a file error
// ("No space left on device"), the case name for the installation's own errors, libcurl's
// description for a transfer.

#include <exception>
#include <string>

namespace tavik::install {

std::string errorDescription(const std::exception& error);

}  // namespace tavik::install
