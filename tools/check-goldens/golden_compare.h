#pragma once
// How close our outputs are to a golden folder's, and whether a call passes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/tensor_data.h"
#include "engine/types.h"

namespace tavik::goldens {

// Values to compare: floats (any float element type, widened) or bytes.
struct Values {
  engine::Shape shape;
  std::vector<float> floats;
  std::vector<uint8_t> bytes;
  bool isBytes = false;
};

Values valuesOf(const engine::TensorData& data);
// Rows stacked along axis 0 (each of the same shape, batch 1 or more).
Values stackRows(const std::vector<Values>& rows);

struct Tolerance {
  double relRms = 0.0;    // float outputs: ||ours - golden|| / ||golden||
  double u8MaxAbs = 0.0;  // byte outputs: largest and mean difference in levels
  double u8MeanAbs = 0.0;
};

struct OutputError {
  std::string output;
  double maxAbs = 0.0;
  double relRms = 0.0;   // float outputs
  double meanAbs = 0.0;  // byte outputs
  bool isBytes = false;
  bool pass = false;
  std::string problem;   // set when the two cannot be compared (shape, kind, non-finite values)
};

OutputError compareOutput(const std::string& output, const Values& ours, const Values& golden,
                          const Tolerance& tolerance);

using OutputSet = std::map<std::string, Values>;  // output name -> values

struct CallVerdict {
  bool pass = false;
  size_t matchedSet = 0;             // 0: the main outputs, k: alternative k
  std::vector<OutputError> errors;   // of the matched set, or of the main set when none matched
};

// A call passes when every output matches one complete set: the main one or an alternative.
CallVerdict judgeCall(const OutputSet& ours, const std::vector<OutputSet>& goldenSets, const Tolerance& tolerance);

}  // namespace tavik::goldens
