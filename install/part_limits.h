#pragma once
// How large an archive part may be. The largest real part (the Minor set's, a third of the 2.1 GB
// model) is far below this; a part past it is hostile or broken, and taking it whole would fill
// the disk or the memory.

#include <cstdint>
#include <string>

namespace tavik::install {

// Bytes that one part may have, as fetched and as unpacked to its tar.
inline constexpr uint64_t kLargestPartBytes = 4ull << 30;

// "4 GiB", "1.5 MiB": a limit as a message names it.
std::string byteSizeText(uint64_t bytes);

}  // namespace tavik::install
