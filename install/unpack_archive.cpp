#include "install/unpack_archive.h"

#include <fcntl.h>

#include "install/byte_buffer.h"
#include "install/file_functions.h"
#include "install/file_handle.h"
#include "install/model_folder.h"
#include "install/tar_extractor.h"
#include "install/zstd_decompress.h"

namespace tavik::install {
namespace {

ByteBuffer readWholeFile(const std::filesystem::path& path) {
  FileHandle file = FileHandle::open(path, O_RDONLY);
  // One spare byte beyond the size, so reading up to the end never grows the buffer.
  ByteBuffer bytes(file.size() + 1);
  for (;;) {
    std::span<std::byte> room = bytes.spare(1);
    size_t got = file.readAt(bytes.size(), room);
    if (got == 0) break;
    bytes.commit(got);
  }
  file.close();
  return bytes;
}

void writeWholeFile(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  FileHandle file = FileHandle::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  file.writeAll(bytes);
  file.close();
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
                                    const std::filesystem::path& archiveFolder) {
  std::filesystem::path tarURL = archiveFolder / tarName(input);
  {
    // Both buffers are gone before extraction: the extractor reads the tar back from disk.
    ByteBuffer tar = decompressZstd(readWholeFile(input).bytes());
    writeWholeFile(tarURL, tar.bytes());
  }
  std::filesystem::path folder = tarURL.parent_path();
  TarExtractor::extract(tarURL, folder);
  removeItem(input);
  removeItem(tarURL);
  return folder;
}

std::filesystem::path unpackArchive(const std::filesystem::path& input) {
  return unpackArchive(input, archiveFolderURL());
}

}  // namespace tavik::install
