#pragma once
// Writes a model folder: the weight files in parallel, the merges file, and the marker last, so a
// folder with the marker is always complete.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tools/make-test-model/weight_inventory.h"

namespace tavik::testmodel {

struct WriteOptions {
  std::filesystem::path folder;
  uint64_t seed = 1;
  std::filesystem::path mergesFile;  // copied into the folder; none when empty
  int threads = 0;                   // 0: one per core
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
void writeWeightFile(const WeightFile& file, uint64_t seed, const std::filesystem::path& folder);

}  // namespace tavik::testmodel
