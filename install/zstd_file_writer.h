#pragma once
// Streams bytes through zstd into a file (one frame), on several threads when asked.

#include <zstd.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

#include "install/file_handle.h"

namespace tavik::install {

class ZstdFileWriter {
 public:
  ZstdFileWriter(const std::filesystem::path& path, int level, int threads);
  ZstdFileWriter(const ZstdFileWriter&) = delete;
  ZstdFileWriter& operator=(const ZstdFileWriter&) = delete;
  ~ZstdFileWriter();

  void write(std::span<const std::byte> bytes);
  // Ends the frame and closes the file; without it the file holds an unfinished frame.
  void finish();

 private:
  void drain(ZSTD_inBuffer& in, ZSTD_EndDirective mode);

  FileHandle file_;
  ZSTD_CCtx* context_;
  std::vector<std::byte> out_;
};

}  // namespace tavik::install
