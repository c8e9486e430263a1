#pragma once
// Turns one downloaded archive part (a zstd-compressed tar) into files: decompresses it in
// memory, writes the tar into the archive folder, extracts it there, then removes both files.
// Nothing is cleaned up on failure: the compressed file stays after a failed decompression or
// write, and both files stay (with whatever was extracted) after a failed extraction.

#include <filesystem>
#include <string>

namespace tavik::install {

// The input's file name with every "tzst" replaced by "tar". A name without "tzst" gets ".tar"
// appended, so the tar never takes the compressed file's own name.
std::string tarName(const std::filesystem::path& input);

// Unpacks into archiveFolderURL and returns that folder.
std::filesystem::path unpackArchive(const std::filesystem::path& input);
// The same with the archive folder given.
std::filesystem::path unpackArchive(const std::filesystem::path& input,
                                    const std::filesystem::path& archiveFolder);

}  // namespace tavik::install
