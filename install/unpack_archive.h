#pragma once
// Turns one downloaded archive part (a zstd-compressed tar) into files: streams the part through
// the decompressor into a tar in the archive folder, extracts it there, then removes both files.
// Memory stays at a few MiB whatever the part expands to. A decompression that fails removes the
// tar it had begun; otherwise nothing is cleaned up on failure: both files stay (with whatever
// was extracted) after a failed extraction.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "install/part_limits.h"

namespace tavik::install {

struct UnpackOptions {
  // The one top-level folder that the entries may lie in ("Part_0"); empty: anywhere.
  std::string partFolder;
  // The tar may have no more bytes than this, nor more than the archive folder has free.
  uint64_t largestTar = kLargestPartBytes;
  // Turning true ends the decompression with TransferStopped.
  const std::atomic<bool>* stop = nullptr;
};

// The input's file name with every "tzst" replaced by "tar". A name without "tzst" gets ".tar"
// appended, so the tar never takes the compressed file's own name.
std::string tarName(const std::filesystem::path& input);

// Unpacks into archiveFolderURL and returns that folder.
std::filesystem::path unpackArchive(const std::filesystem::path& input);
// The same with the archive folder given. The input is opened only if it is a regular file and
// not a symbolic link; whatever held the tar's name before is replaced, never written through.
std::filesystem::path unpackArchive(const std::filesystem::path& input,
                                    const std::filesystem::path& archiveFolder,
                                    const UnpackOptions& options = {});

}  // namespace tavik::install
