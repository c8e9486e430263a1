#pragma once
// A golden folder: index.json (tensors, the calls to check, tolerances) and raw little-endian
// tensor files (.f32, .u8, .i32).

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/check-goldens/golden_compare.h"

namespace tavik::goldens {

struct GoldenCall {
  std::string network;
  std::string description;
  nlohmann::json inputs;                    // argument -> tensor name, or a number
  std::vector<std::pair<std::string, std::string>> outputs;  // result -> tensor name
  std::vector<std::vector<std::pair<std::string, std::string>>> alternatives;
};

class GoldenFolder {
 public:
  // Throws std::runtime_error when index.json is missing or malformed.
  explicit GoldenFolder(std::filesystem::path folder);

  const std::vector<GoldenCall>& calls() const { return calls_; }
  // "f32" or "bf16"; throws when the folder gives no tolerance for it.
  Tolerance tolerance(const std::string& precision) const;
  // Reads a tensor; throws when it is not listed or its file does not hold exactly its shape.
  Values tensor(const std::string& name) const;
  // Every output set of a call: the main outputs, then each alternative.
  std::vector<OutputSet> outputSets(const GoldenCall& call) const;

 private:
  std::filesystem::path folder_;
  nlohmann::json index_;
  std::vector<GoldenCall> calls_;
};

}  // namespace tavik::goldens
