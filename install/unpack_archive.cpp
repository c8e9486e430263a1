#include "install/unpack_archive.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include "install/errors.h"
#include "install/file_functions.h"
#include "install/file_handle.h"
#include "install/model_folder.h"
#include "install/tar_extractor.h"
#include "install/zstd_decompress.h"

namespace tavik::install {
namespace {

// The tar and then the extracted files both need room, and a disk filled to the last byte
// troubles every other program too.
DecompressLimit tarLimit(const std::filesystem::path& input, const std::filesystem::path& folder,
                         uint64_t largest) {
  std::string refused = "refused " + input.filename().string() + ": it unpacks to more than ";
  struct statvfs disk;
  if (::statvfs(folder.c_str(), &disk) == 0) {
    uint64_t free = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < largest) return {free, refused + "the " + byteSizeText(free) + " free in " + folder.string()};
  }
  return {largest, refused + byteSizeText(largest) + ", which no model part does"};
}

}  // namespace

std::string tarName(const std::filesystem::path& input) {
  std::string name = input.filename().string();
  const std::string from = "tzst", to = "tar";
  size_t at = name.find(from);
  if (at == std::string::npos) return name + ".tar";
  for (; at != std::string::npos; at = name.find(from, at + to.size())) {
    name.replace(at, from.size(), to);
  }
  return name;
}

std::filesystem::path unpackArchive(const std::filesystem::path& input,
                                    const std::filesystem::path& archiveFolder,
                                    const UnpackOptions& options) {
  std::filesystem::path tarURL = archiveFolder / tarName(input);
  FileHandle compressed = FileHandle::openRegular(input, platform::FinalLink::Refuse);
  DecompressLimit limit = tarLimit(input, archiveFolder, options.largestTar);
  FileHandle tar = FileHandle::createNew(tarURL);
  uint64_t size = 0;
  try {
    uint64_t offset = 0;
    size = decompressZstd(
        [&](std::span<std::byte> into) {
          size_t got = compressed.readAt(offset, into);
          offset += got;
          return got;
        },
        [&](std::span<const std::byte> bytes) { tar.writeAll(bytes); }, limit, options.stop);
  } catch (...) {
    // A tar cut short is of no use to anyone.
    ::unlink(tarURL.c_str());
    throw;
  }
  compressed.close();
  // The extractor reads the tar back through the same descriptor, never by its name again.
  std::filesystem::path folder = tarURL.parent_path();
  TarExtractor::extractEntries(std::cref(tar), size, folder, options.partFolder);
  tar.close();
  removeItem(input);
  removeItem(tarURL);
  return folder;
}

std::filesystem::path unpackArchive(const std::filesystem::path& input) {
  return unpackArchive(input, archiveFolderURL());
}

}  // namespace tavik::install
