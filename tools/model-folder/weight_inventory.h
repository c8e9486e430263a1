#pragma once
// The weight files a complete model folder holds, as the network builders themselves read them:
// every network is built once with a load observer that records each load instead of reading.

#include <string>
#include <vector>

#include "engine/types.h"

namespace tavik::modelfolder {

struct WeightFile {
  std::string key;       // weight key, e.g. "first_stage_model.decoder.conv_in.weight"
  std::string fileName;  // key + ".bin", or key + "_fp32.bin" for float32 files
  engine::Shape shape;   // as the first reader states it
  engine::DataType type = engine::DataType::Float16;
  std::string network;   // the first network that reads it

  int64_t byteCount() const { return engine::elementCount(shape) * int64_t(engine::elementSize(type)); }
};

// Every file any network reads, each once, in first-read order. Throws when two readers of one
// file disagree on its element count or type.
std::vector<WeightFile> weightInventory();

// The count a complete model folder has.
inline constexpr size_t kWeightFileCount = 1129;

}  // namespace tavik::modelfolder
