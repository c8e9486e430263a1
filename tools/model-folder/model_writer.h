#pragma once
// Writes a model folder: the weight files in parallel, the merges file, and the marker last, so a
// folder with the marker is always complete.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "tools/model-folder/weight_inventory.h"

namespace tavik::modelfolder {

// Writes elements [first, first + count) of a file as its stored bytes (little-endian float16 or
// float32) to out; called from several threads at once, for different files.
using ValueSource = std::function<void(const WeightFile& file, int64_t first, int64_t count, std::byte* out)>;

struct WriteOptions {
  std::filesystem::path folder;
  uint64_t seed = 1;
  std::filesystem::path mergesFile;  // copied into the folder; none when empty
  int threads = 0;                   // 0: one per core
  ValueSource values = {};           // none: the synthetic values of `seed`
};

struct WriteSummary {
  size_t files = 0;
  int64_t bytes = 0;
};

inline constexpr const char* kMarkerName = "betas.bin";
inline constexpr const char* kMergesName = "bpe_simple_vocab_16e6.txt";

// Throws std::runtime_error (naming the file) on any failure; the marker is then absent.
WriteSummary writeModelFolder(const std::vector<WeightFile>& files, const WriteOptions& options);

// One weight file, whole.
void writeWeightFile(const WeightFile& file, const ValueSource& values, const std::filesystem::path& folder);

// Any file, whole; throws std::runtime_error naming it.
void writeFileBytes(const std::filesystem::path& file, std::span<const std::byte> bytes);

}  // namespace tavik::modelfolder
