/*
 * Writes the files of a model folder: each weight file is streamed in chunks from a value source
 * by a pool of threads that take files largest first, then the merges file is copied from disk,
 * then an empty marker is created. writeModelFolder removes any old marker before writing and
 * creates the new one only after every other write has succeeded, so an error leaves no marker.
 * OutputFile wraps one descriptor for all these writes and turns each failed system call into a
 * std::runtime_error naming the path and the errno text.
 */
#include "tools/model-folder/model_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>

#include "platform/regular_file.h"
#include "tools/model-folder/weight_values.h"

namespace tavik::modelfolder {
namespace {

namespace fs = std::filesystem;

std::runtime_error systemError(const std::string& what, const fs::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

class OutputFile {
 public:
  // Opens with O_TRUNC, so an existing weight file is rewritten from its first byte and keeps no
  // old bytes past the new end.
  explicit OutputFile(const fs::path& path) : path_(path) {
    // Never through a link: a link under a weight file's name may point anywhere.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw systemError("cannot create", path);
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void write(const std::byte* data, size_t size) {
    // ::write may take fewer bytes than asked, so the loop resumes after the part written. A call
    // cut short by a signal (EINTR) is repeated.
    while (size > 0) {
      const ssize_t done = ::write(fd_, data, size);
      if (done < 0) {
        if (errno == EINTR) continue;
        throw systemError("cannot write", path_);
      }
      data += done;
      size -= size_t(done);
    }
  }
  void close() {
    // fd_ is cleared before ::close, so the destructor never closes the descriptor a second time,
    // even when this close throws.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw systemError("cannot close", path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The whole of a file someone named, read without waiting on a FIFO or a device.
std::vector<std::byte> readWhole(const fs::path& file) {
  const std::string content = platform::readRegularFile(file);
  const auto* first = reinterpret_cast<const std::byte*>(content.data());
  return {first, first + content.size()};
}

}  // namespace

void writeFileBytes(const fs::path& file, std::span<const std::byte> bytes) {
  OutputFile out(file);
  out.write(bytes.data(), bytes.size());
  out.close();
}

void writeWeightFile(const WeightFile& file, const ValueSource& values, const fs::path& folder) {
  // Large writes: a few MiB per call keeps the system calls out of the profile.
  constexpr int64_t kChunkElements = int64_t(1) << 21;
  const int64_t total = engine::elementCount(file.shape);
  const size_t elementBytes = engine::elementSize(file.type);
  // The buffer is sized for at most one chunk: a 320-element float16 file gets a 640-byte buffer,
  // and the largest files get 2^21 elements (4 MiB in float16, 8 MiB in float32). A file of zero
  // elements gets an empty buffer and no loop pass, leaving an empty file.
  std::vector<std::byte> buffer(size_t(std::min(total, kChunkElements)) * elementBytes);
  OutputFile out(folder / file.fileName);
  for (int64_t first = 0; first < total; first += kChunkElements) {
    const int64_t count = std::min(kChunkElements, total - first);
    // The source fills exactly count elements and only those bytes are written, so the last,
    // shorter chunk reuses the same buffer.
    values(file, first, count, buffer.data());
    out.write(buffer.data(), size_t(count) * elementBytes);
  }
  out.close();
}

WriteSummary writeModelFolder(const std::vector<WeightFile>& files, const WriteOptions& options) {
  std::error_code error;
  fs::create_directories(options.folder, error);
  if (error) throw std::runtime_error("cannot create " + options.folder.string() + ": " + error.message());
  // A folder being rewritten must not look complete until it is.
  fs::remove(options.folder / kMarkerName, error);
  if (error) throw std::runtime_error("cannot remove the old marker: " + error.message());

  // Only the synthetic source is checked up front; a caller's own ValueSource is used as given.
  ValueSource values = options.values;
  if (!values) {
    // Every rule is checked before the first byte is written.
    for (const WeightFile& file : files) valueKind(file);
    // The seed is captured by value, so the workers never read options again for it.
    values = [seed = options.seed](const WeightFile& file, int64_t first, int64_t count, std::byte* out) {
      fillValues(file, seed, first, count, out);
    };
  }

  // Largest first, so the big tables do not end up alone on one thread at the end.
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // stable_sort keeps inventory order among files of equal size, so the same inventory is handed
  // out in the same order on every run.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return files[a].byteCount() > files[b].byteCount(); });

  int threads = options.threads > 0 ? options.threads : int(std::thread::hardware_concurrency());
  // hardware_concurrency may report 0. The clamp keeps at least one thread and never more threads
  // than files; with no files, one thread starts and finds nothing to claim.
  threads = std::max(1, std::min<int>(threads, int(files.size())));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr firstError;
  std::mutex errorLock;
  {
    // The jthreads join when this block ends, so firstError is read only after every worker has
    // stopped.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // Each worker claims the next index from the shared counter, so each file is taken by one
        // worker. After a failure no new file is claimed, but files already being written run to
        // their end.
        for (size_t i = next++; i < order.size() && !failed; i = next++) {
          try {
            writeWeightFile(files[order[i]], values, options.folder);
          } catch (...) {
            // Only the first exception is kept; later ones are dropped, while failed still stops
            // further claims.
            std::lock_guard lock(errorLock);
            if (!firstError) firstError = std::current_exception();
            failed = true;
          }
        }
      });
    }
  }
  if (firstError) std::rethrow_exception(firstError);

  // The merges file is read only after all weights are written. A failure here still throws before
  // the marker exists.
  if (!options.mergesFile.empty()) writeFileBytes(options.folder / kMergesName, readWhole(options.mergesFile));

  WriteSummary summary;
  summary.files = files.size();
  // bytes is summed from the inventory's shapes and types, not measured from the written files.
  for (const WeightFile& file : files) summary.bytes += file.byteCount();
  // The marker is an empty file created last, so it appears only when every write above has
  // succeeded.
  OutputFile marker(options.folder / kMarkerName);
  marker.close();
  return summary;
}

}  // namespace tavik::modelfolder
