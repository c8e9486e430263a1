#pragma once
// Extracts ustar/pax archives: folders and regular files are created, links, devices, FIFOs and
// both pax extended headers are stepped over, any other type flag ends the walk with
// TarError::tarBlockSize. Only the name, size and type-flag fields are read. The archive is read
// with positioned reads and file data copied in 51200-byte chunks, so memory stays bounded
// whatever the archive's size.
//
// Nothing lands outside the destination: a name beginning with "/", with a ".." component, or
// passing through a symbolic link that exists inside the destination is refused
// (TarEntryError::refusedName) before anything is created for it. An archive that ends inside a
// header or an entry's data is an error naming the entry (TarEntryError::truncated); a name or size
// field with a byte above 0x7f is an error too (TarEntryError::notAscii).
//
// Where the caller names the one top-level folder the entries belong in, any entry outside it is
// refused the same way, before anything is created for it.
//
// Nothing is rolled back on an error: what was created before it stays.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "install/file_handle.h"

namespace tavik::install::TarExtractor {

// The archive as the walk reads it: an open file, or its bytes in memory.
using Source = std::variant<std::reference_wrapper<const FileHandle>, std::span<const std::byte>>;

inline constexpr uint64_t kBlockSize = 512;
inline constexpr uint64_t kCopyChunk = 51200;

// Throws TarError::tarNotFound when the archive is not readable, NotRegularFileError when it is a
// symbolic link, a FIFO or a device, file-system errors unchanged.
void extract(const std::filesystem::path& tarURL, const std::filesystem::path& destination);

// onlyInside: the top-level folder every entry must lie in ("Part_0"); empty: anywhere.
void extractEntries(const Source& source, uint64_t size, const std::filesystem::path& destination,
                    const std::string& onlyInside = {});

// Up to 100 bytes from the header's first byte, ending at the first NUL.
std::string entryName(const Source& source, uint64_t offset);
// The octal size field at offset 124.
uint64_t entrySize(const Source& source, uint64_t offset);
// The bytes in [offset, offset + length); fewer at the end of the archive.
std::vector<std::byte> readRange(const Source& source, uint64_t offset, uint64_t length);
// Creates the file and copies length bytes of the source from offset into it. When the file
// cannot be created (its folder is missing, say) it returns without an error and writes nothing;
// a FIFO or a device already at its name is NotRegularFileError, never opened for a wait.
void writeEntryData(const Source& source, uint64_t offset, uint64_t length,
                    const std::filesystem::path& file);

}  // namespace tavik::install::TarExtractor
