/*
 * Turns weight keys into graph constants backed by memory-mapped files. loadWeights derives the
 * file path and lets the observer installed on the calling thread answer first. Otherwise it
 * checks the file's length against the shape and maps the file through mapFile.
 * ScopedWeightLoadObserver sets and restores the thread-local observer, so an installed observer
 * sees only loads made on its own thread while it lives.
 */
#include "graphs/weight_store.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/blob.h"
#include "platform/regular_file.h"

namespace tavik::graphs {
namespace {

// One per thread; only ScopedWeightLoadObserver changes it.
thread_local WeightLoadObserver* currentObserver = nullptr;

std::string describe(const Path& file, uint64_t expected, std::optional<uint64_t> actual,
                     const std::string& reason) {
  std::string text = "weight file " + file.string() + ": " + reason + " (expected " +
                     std::to_string(expected) + " bytes, ";
  // For example: "weight file m/a.bin: file is too short (expected 1536 bytes, found 1000)".
  text += actual ? "found " + std::to_string(*actual) + ")" : "found none)";
  return text;
}

// The whole file, mapped read-only; the blob unmaps it when the last constant using it goes.
std::shared_ptr<const engine::Blob> mapFile(const Path& file, uint64_t expected) {
  const platform::RegularFile opened = platform::openRegularFile(file);
  if (!opened) throw WeightFileError(file, expected, std::nullopt, opened.error);
  const struct stat& info = opened.status;
  const uint64_t actual = opened.size();
  if (actual != expected)
    throw WeightFileError(file, expected, actual,
                          actual < expected ? "file is too short" : "file is too long");
  // mmap rejects a zero length, so an empty file becomes an empty copied blob.
  if (expected == 0) return engine::Blob::copy({});
  void* address = ::mmap(nullptr, expected, PROT_READ, MAP_PRIVATE, opened.fd.get(), 0);
  if (address == MAP_FAILED) throw WeightFileError(file, expected, actual, std::strerror(errno));
  // The deleter unmaps the same length that was mapped.
  std::shared_ptr<const void> owner(address, [expected](const void* p) {
    ::munmap(const_cast<void*>(p), expected);
  });
  // The identity tells compiled executables that two loads are the same bytes; a file replaced
  // in between (another inode or modification time) is other bytes under the same name.
  const std::string identity = file.string() + "#" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) +
                               ":" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                               ":" + std::to_string(actual);
  return engine::Blob::mappedFile(static_cast<const std::byte*>(address), expected, std::move(owner), identity);
}

}  // namespace

WeightFileError::WeightFileError(Path file, uint64_t expectedBytes,
                                 std::optional<uint64_t> actualBytes, const std::string& reason)
    : std::runtime_error(describe(file, expectedBytes, actualBytes, reason)),
      file_(std::move(file)), expected_(expectedBytes), actual_(actualBytes) {}

Path weightFilePath(const Path& model, const std::string& name, bool fp32) {
  // Appending ".bin" by hand: replace_extension would cut the key at its last dot.
  return model / (name + (fp32 ? "_fp32" : "") + ".bin");
}

engine::Tensor loadWeights(engine::Graph& graph, const Path& model, const std::string& name,
                           const engine::Shape& shape, bool fp32) {
  const engine::DataType type = fp32 ? engine::DataType::Float32 : engine::DataType::Float16;
  const Path file = weightFilePath(model, name, fp32);
  // The observer runs before any shape check or file access, so loads it answers need no file on
  // disk.
  if (currentObserver != nullptr) {
    if (auto replacement = currentObserver->onLoad(graph, name, file, shape, type))
      return *replacement;
  }
  const int64_t count = engine::elementCount(shape);
  if (count < 0) throw engine::EngineError("loadWeights: bad shape " + engine::shapeString(shape));
  // For shape {1, 49408, 768} in float16 that is 37,945,344 elements of 2 bytes, so 75,890,688
  // bytes are expected.
  const uint64_t expected = static_cast<uint64_t>(count) * engine::elementSize(type);
  return graph.constant(mapFile(file, expected), shape, type);
}

ScopedWeightLoadObserver::ScopedWeightLoadObserver(WeightLoadObserver& observer)
    : previous_(currentObserver) {
  currentObserver = &observer;
}

// Restoring the saved pointer lets nested scopes unwind in reverse order.
ScopedWeightLoadObserver::~ScopedWeightLoadObserver() { currentObserver = previous_; }

}  // namespace tavik::graphs
