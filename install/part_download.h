#pragma once
// One archive part fetched with libcurl into a new file of the archive folder, so that moving it
// to its own name afterwards is a rename on the same file system. Certificates are verified,
// redirects are followed (at most 5, each one checked like the first address), a connection must
// stand within 30 s, and a transfer that stays below 1 KiB/s for 60 s ends in an error rather
// than waiting for ever. The response's status is not looked at: whatever body arrives is the part,
// up to the size no part reaches. A file address is read here, not by libcurl, and only when it
// names a regular file: a FIFO or a device is refused before a byte is taken.
//
// On every failure the file is removed before the error leaves: a transfer error carries
// libcurl's own description, a failed write the system's error (std::filesystem::filesystem_error).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "install/errors.h"
#include "install/part_limits.h"

namespace tavik::install {

// A failed transfer; what() is libcurl's description ("Failed to connect to ...") or the refusal
// of an address.
class TransferError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TransferLimits {
  std::chrono::seconds connectTimeout{30};
  long lowSpeedBytesPerSecond = 1024;
  std::chrono::seconds lowSpeedTime{60};
  int maxRedirects = 5;
  // A body that grows past this is refused (PartSizeError), one that announces more at once.
  uint64_t largestPart = kLargestPartBytes;
};

// Bytes of the running transfer, readable from any thread. total is 0 until a length is known.
struct TransferProgress {
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> total{0};
};

// Whether name is one that downloadToTemporaryFile gives its files ("download-" and six letters
// or digits), so what a killed run left can be told from anything else.
bool isTemporaryDownloadName(std::string_view name);

// Downloads address into a new file "download-XXXXXX" in folder and returns the file's path.
// stop, when it turns true, ends the transfer within about a second (TransferStopped).
std::filesystem::path downloadToTemporaryFile(const std::string& address,
                                              const std::filesystem::path& folder,
                                              const TransferLimits& limits,
                                              TransferProgress& progress,
                                              const std::atomic<bool>& stop);

}  // namespace tavik::install
