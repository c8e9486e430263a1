#pragma once
// The weight store: every parameter and fixed table enters a graph as a constant read from its
// own file in the model folder, named by its weight key. Files are memory-mapped, nothing is
// cached, and a file whose length does not match the stated shape is an error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/graph.h"

namespace tavik::graphs {

using Path = std::filesystem::path;

// A weight file that is missing, unreadable or of the wrong length for the shape it is read as.
class WeightFileError : public std::runtime_error {
 public:
  // `actualBytes` is empty when the file could not be opened or measured.
  WeightFileError(Path file, uint64_t expectedBytes, std::optional<uint64_t> actualBytes,
                  const std::string& reason);
  const Path& file() const { return file_; }
  uint64_t expectedBytes() const { return expected_; }
  std::optional<uint64_t> actualBytes() const { return actual_; }

 private:
  Path file_;
  uint64_t expected_;
  std::optional<uint64_t> actual_;
};

// model / (key [+ "_fp32"] + ".bin"); the key keeps its dots.
Path weightFilePath(const Path& model, const std::string& name, bool fp32);

// A constant of `shape` (float32 when fp32 is set, else float16) holding the file's bytes.
engine::Tensor loadWeights(engine::Graph& graph, const Path& model, const std::string& name,
                           const engine::Shape& shape, bool fp32 = false);

// Sees every load (key, file path, shape, type) on this thread while it is installed; if it
// returns a tensor, that tensor is used and the file is not read at all (make-test-model uses this
// to list every weight file the networks read, before any file exists; tests use it to count).
class WeightLoadObserver {
 public:
  virtual ~WeightLoadObserver() = default;
  virtual std::optional<engine::Tensor> onLoad(engine::Graph& graph, const std::string& key,
      const Path& file, const engine::Shape& shape, engine::DataType type) = 0;
};

// Installs an observer for the current thread for its lifetime; the one it replaces comes back
// when it ends, so scopes nest.
class ScopedWeightLoadObserver {
 public:
  explicit ScopedWeightLoadObserver(WeightLoadObserver& observer);
  ~ScopedWeightLoadObserver();
  ScopedWeightLoadObserver(const ScopedWeightLoadObserver&) = delete;
  ScopedWeightLoadObserver& operator=(const ScopedWeightLoadObserver&) = delete;

 private:
  WeightLoadObserver* previous_;
};

}  // namespace tavik::graphs
