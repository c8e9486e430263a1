/*
 * Compresses a stream of byte spans into one zstd frame written to a newly created file. The
 * constructor sets the level, the checksum flag and, when asked, worker threads on a compression
 * context. write feeds its span through drain in continue mode, and finish flushes the frame end
 * through drain before closing the file. Each pass of drain writes whatever output the context
 * produced into out_ and then to the file.
 */
#include "install/zstd_file_writer.h"


#include <stdexcept>
#include <string>

namespace tavik::install {
namespace {

void check(size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(result));
}

}  // namespace

ZstdFileWriter::ZstdFileWriter(const std::filesystem::path& path, int level, int threads)
    : file_(FileHandle::createNew(path)),
      context_(ZSTD_createCCtx()),
      out_(ZSTD_CStreamOutSize()) {
  if (context_ == nullptr) throw std::runtime_error("zstd: cannot create a compression context");
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level));
  // Adds a content checksum to the frame, which a decoder checks against the decompressed bytes.
  check(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1));
  // A library built without threads refuses workers; it then compresses on this thread.
  if (threads > 1) ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, threads);
}

ZstdFileWriter::~ZstdFileWriter() { ZSTD_freeCCtx(context_); }

void ZstdFileWriter::drain(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
  for (;;) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    size_t left = ZSTD_compressStream2(context_, &out, &in, mode);
    check(left);
    file_.writeAll(std::span(out_).first(out.pos));
    // In continue mode the loop ends once all input is consumed; in end mode it ends only when the
    // context reports nothing left to flush, because ending a frame can take several passes.
    bool done = mode == ZSTD_e_continue ? in.pos == in.size : left == 0;
    if (done) return;
  }
}

void ZstdFileWriter::write(std::span<const std::byte> bytes) {
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  drain(in, ZSTD_e_continue);
}

void ZstdFileWriter::finish() {
  ZSTD_inBuffer in{nullptr, 0, 0};
  drain(in, ZSTD_e_end);
  file_.close();
}

}  // namespace tavik::install
