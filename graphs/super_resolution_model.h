#pragma once
// The description of a super-resolution network kept in a model folder's "model.json": its input,
// enlargement, value ranges and its layers as a small graph. Each convolution's parameters are
// float16 files beside it, named as weight files ("<layer>.weight.bin" [filters, in, k, k] and
// "<layer>.bias.bin" [1, 1, 1, filters]).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "graphs/weight_store.h"

namespace tavik::graphs {

enum class SuperResolutionOp {
  Conv2D,           // filters, kernel (square), padding (each side), bias; stride 1
  Relu,
  Add,              // two or more inputs of one shape
  Concat,           // along the channels
  UpsampleNearest,  // factor
  Multiply,         // by the constant value
  PixelShuffle,     // depth to space by factor, channels ordered (row, column, channel)
};

struct SuperResolutionLayer {
  std::string name;
  SuperResolutionOp op = SuperResolutionOp::Relu;
  std::vector<std::string> inputs;
  int64_t filters = 0;
  int kernel = 0;
  int padding = 0;
  bool bias = false;
  int factor = 0;
  double value = 0.0;
  bool operator==(const SuperResolutionLayer&) const = default;
};

struct ValueRange {
  double low = 0.0;
  double high = 1.0;
  bool operator==(const ValueRange&) const = default;
};

struct SuperResolutionModel {
  std::string input = "input";
  int64_t channels = 3;  // colour channels of the input and of the result
  int scale = 4;
  ValueRange inputRange{0.0, 255.0};
  ValueRange outputRange{0.0, 255.0};
  // A network compiled for one picture size takes the picture stretched to it; none: any size.
  std::optional<int64_t> inputWidth, inputHeight;
  std::vector<SuperResolutionLayer> layers;
  std::string output;  // the layer that gives the enlarged picture
  bool operator==(const SuperResolutionModel&) const = default;
};

// A description that cannot be read or does not hold together.
class SuperResolutionModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kSuperResolutionDescription = "model.json";

// "model.json: layer <name> (<op>): <what>"
[[noreturn]] void throwLayerError(const SuperResolutionLayer& layer, const std::string& what);

const char* superResolutionOpName(SuperResolutionOp op);

// Throws SuperResolutionModelError for bad JSON, an unknown op, a layer whose inputs are not
// defined before it, a name that is not a plain file name, or values out of range.
SuperResolutionModel parseSuperResolutionModel(std::string_view json);
SuperResolutionModel readSuperResolutionModel(const Path& folder);
std::string superResolutionModelJson(const SuperResolutionModel& model);

}  // namespace tavik::graphs
