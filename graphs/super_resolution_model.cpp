/*
 * Parses, validates and writes back the model.json description of a super-resolution network.
 * parseSuperResolutionModel reads the model's fields and each layer through small checked readers,
 * which throw SuperResolutionModelError naming where the problem is. Every layer input must name
 * the model input or an earlier layer, and duplicate names are rejected. superResolutionExtents
 * then runs, so a description past the bounds fails when parsed. readSuperResolutionModel reads
 * the file from a folder, and superResolutionModelJson writes a model back with the same field
 * names.
 */
#include "graphs/super_resolution_model.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "graphs/super_resolution_limits.h"
#include "platform/regular_file.h"

namespace tavik::graphs {
namespace {

using Json = nlohmann::json;

// One table serves both directions: opNamed looks up by name, and superResolutionOpName looks up
// by op.
constexpr std::array<std::pair<SuperResolutionOp, const char*>, 7> kOpNames{{
    {SuperResolutionOp::Conv2D, "conv2d"},
    {SuperResolutionOp::Relu, "relu"},
    {SuperResolutionOp::Add, "add"},
    {SuperResolutionOp::Concat, "concat"},
    {SuperResolutionOp::UpsampleNearest, "upsampleNearest"},
    {SuperResolutionOp::Multiply, "multiply"},
    {SuperResolutionOp::PixelShuffle, "pixelShuffle"},
}};

// Bounds that keep every shape computed from a description far from overflow.
constexpr int64_t kMaxFilters = 1 << 16;
// The parser also limits padding to kernel - 1.
constexpr int kMaxKernel = 31;
constexpr int kMaxFactor = 16;
constexpr int64_t kMaxInputSide = 1 << 14;

// Every message is prefixed with the file name.
[[noreturn]] void fail(const std::string& what) { throw SuperResolutionModelError("model.json: " + what); }

// Layer names become file names: nothing that could leave the folder or hide.
bool plainFileName(const std::string& name) {
  // A leading dot rejects ".", ".." and hidden names. Since only letters, digits, underscore,
  // hyphen and dot are allowed, no path separator can appear. For example, "conv_1.a" passes and
  // "../x" fails.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

const Json& member(const Json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) fail(where + " has no \"" + key + "\"");
  return *found;
}

// Only a JSON integer passes, so 3.0 is rejected. The range low..high is inclusive.
int64_t integer(const Json& object, const char* key, const std::string& where, int64_t low, int64_t high) {
  const Json& value = member(object, key, where);
  if (!value.is_number_integer()) fail(where + ": \"" + key + "\" is not an integer");
  const int64_t v = value.get<int64_t>();
  if (v < low || v > high)
    fail(where + ": \"" + key + "\" is " + std::to_string(v) + ", not in " + std::to_string(low) + ".." +
         std::to_string(high));
  return v;
}

std::string text(const Json& object, const char* key, const std::string& where) {
  const Json& value = member(object, key, where);
  if (!value.is_string()) fail(where + ": \"" + key + "\" is not a string");
  return value.get<std::string>();
}

ValueRange range(const Json& object, const char* key) {
  const Json& value = member(object, key, "the model");
  // The range must be a two-number array with low below high. For example, [0, 255] passes, while
  // [1, 1] fails the later check.
  if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
    fail(std::string("\"") + key + "\" is not a pair of numbers");
  ValueRange r{value[0].get<double>(), value[1].get<double>()};
  if (!std::isfinite(r.low) || !std::isfinite(r.high) || !(r.low < r.high))
    fail(std::string("\"") + key + "\" is not an increasing pair of finite numbers");
  return r;
}

SuperResolutionOp opNamed(const std::string& name, const std::string& where) {
  for (const auto& [op, opName] : kOpNames)
    if (name == opName) return op;
  fail(where + ": unknown op \"" + name + "\"");
}

SuperResolutionLayer parseLayer(const Json& json, size_t index, const std::set<std::string>& defined) {
  // where grows with the layer's name once it is known, giving messages such as "layer 3 (conv2)".
  std::string where = "layer " + std::to_string(index);
  if (!json.is_object()) fail(where + " is not an object");
  SuperResolutionLayer layer;
  layer.name = text(json, "name", where);
  if (!plainFileName(layer.name)) fail(where + ": name \"" + layer.name + "\" is not a plain file name");
  where += " (" + layer.name + ")";
  layer.op = opNamed(text(json, "op", where), where);
  const Json& inputs = member(json, "inputs", where);
  if (!inputs.is_array()) fail(where + ": \"inputs\" is not a list");
  for (const Json& input : inputs) {
    if (!input.is_string()) fail(where + ": an input is not a string");
    const std::string name = input.get<std::string>();
    // defined holds only the model input and the earlier layers, so a layer can read neither
    // itself nor a later layer.
    if (!defined.count(name)) fail(where + ": input \"" + name + "\" is not defined before it");
    layer.inputs.push_back(name);
  }
  const size_t count = layer.inputs.size();
  switch (layer.op) {
    case SuperResolutionOp::Conv2D:
      layer.filters = integer(json, "filters", where, 1, kMaxFilters);
      layer.kernel = int(integer(json, "kernel", where, 1, kMaxKernel));
      // For example, kernel 3 allows padding 0..2.
      layer.padding = int(integer(json, "padding", where, 0, layer.kernel - 1));
      if (!member(json, "bias", where).is_boolean()) fail(where + ": \"bias\" is not true or false");
      layer.bias = json["bias"].get<bool>();
      break;
    case SuperResolutionOp::UpsampleNearest:
    case SuperResolutionOp::PixelShuffle:
      layer.factor = int(integer(json, "factor", where, 1, kMaxFactor));
      break;
    case SuperResolutionOp::Multiply: {
      const Json& value = member(json, "value", where);
      // NaN and infinities are rejected.
      if (!value.is_number() || !std::isfinite(value.get<double>())) fail(where + ": \"value\" is not a finite number");
      layer.value = value.get<double>();
      break;
    }
    case SuperResolutionOp::Relu:
    case SuperResolutionOp::Add:
    case SuperResolutionOp::Concat:
      break;
  }
  const bool many = layer.op == SuperResolutionOp::Add || layer.op == SuperResolutionOp::Concat;
  // Add needs at least two inputs, Concat at least one, and every other op exactly one.
  if (many ? count < (layer.op == SuperResolutionOp::Add ? 2u : 1u) : count != 1)
    fail(where + ": " + std::to_string(count) + " inputs for " + superResolutionOpName(layer.op));
  return layer;
}

}  // namespace

const char* superResolutionOpName(SuperResolutionOp op) {
  for (const auto& [candidate, name] : kOpNames)
    if (candidate == op) return name;
  // Returned only for an op that is not in the table.
  return "?";
}

void throwLayerError(const SuperResolutionLayer& layer, const std::string& what) {
  throw SuperResolutionModelError("model.json: layer " + layer.name + " (" + superResolutionOpName(layer.op) + "): " +
                                  what);
}

SuperResolutionModel parseSuperResolutionModel(std::string_view text_) {
  Json json;
  try {
    // Parse errors are converted so callers see one error type.
    json = Json::parse(text_.begin(), text_.end());
  } catch (const Json::exception& e) {
    fail(std::string("not valid JSON: ") + e.what());
  }
  if (!json.is_object()) fail("not a JSON object");
  SuperResolutionModel model;
  model.input = text(json, "input", "the model");
  if (!plainFileName(model.input)) fail("input name \"" + model.input + "\" is not a plain name");
  model.channels = integer(json, "channels", "the model", 1, 4);
  model.scale = int(integer(json, "scale", "the model", 1, kMaxFactor));
  model.inputRange = range(json, "inputRange");
  model.outputRange = range(json, "outputRange");
  // If either size is given, both are required, because integer() fails on a missing key.
  if (json.contains("inputWidth") || json.contains("inputHeight")) {
    model.inputWidth = integer(json, "inputWidth", "the model", 1, kMaxInputSide);
    model.inputHeight = integer(json, "inputHeight", "the model", 1, kMaxInputSide);
  }
  const Json& layers = member(json, "layers", "the model");
  if (!layers.is_array() || layers.empty()) fail("\"layers\" is not a list of layers");
  std::set<std::string> defined{model.input};
  for (size_t i = 0; i < layers.size(); ++i) {
    SuperResolutionLayer layer = parseLayer(layers[i], i, defined);
    // insert fails for a name already defined, including the model input's name.
    if (!defined.insert(layer.name).second) fail("layer " + std::to_string(i) + ": name \"" + layer.name + "\" is used twice");
    model.layers.push_back(std::move(layer));
  }
  // Without an "output" field, the last layer is the output.
  model.output = json.contains("output") ? text(json, "output", "the model") : model.layers.back().name;
  if (model.output == model.input || !defined.count(model.output))
    fail("output \"" + model.output + "\" is not a layer");
  // The result is discarded; the call is made for the checks that throw.
  superResolutionExtents(model);
  return model;
}

SuperResolutionModel readSuperResolutionModel(const Path& folder) {
  const Path file = folder / kSuperResolutionDescription;
  std::string content;
  try {
    content = platform::readRegularFile(file);
  } catch (const std::runtime_error& error) {
    throw SuperResolutionModelError(error.what());
  }
  return parseSuperResolutionModel(content);
}

std::string superResolutionModelJson(const SuperResolutionModel& model) {
  // "output" is always written; the input sizes are written only when both are set, matching what
  // the parser requires.
  Json json = {{"input", model.input},
               {"channels", model.channels},
               {"scale", model.scale},
               {"inputRange", {model.inputRange.low, model.inputRange.high}},
               {"outputRange", {model.outputRange.low, model.outputRange.high}},
               {"output", model.output}};
  if (model.inputWidth && model.inputHeight) {
    json["inputWidth"] = *model.inputWidth;
    json["inputHeight"] = *model.inputHeight;
  }
  Json layers = Json::array();
  for (const SuperResolutionLayer& layer : model.layers) {
    Json entry = {{"name", layer.name}, {"op", superResolutionOpName(layer.op)}, {"inputs", layer.inputs}};
    switch (layer.op) {
      case SuperResolutionOp::Conv2D:
        entry["filters"] = layer.filters;
        entry["kernel"] = layer.kernel;
        entry["padding"] = layer.padding;
        entry["bias"] = layer.bias;
        break;
      case SuperResolutionOp::UpsampleNearest:
      case SuperResolutionOp::PixelShuffle: entry["factor"] = layer.factor; break;
      case SuperResolutionOp::Multiply: entry["value"] = layer.value; break;
      default: break;
    }
    layers.push_back(std::move(entry));
  }
  json["layers"] = std::move(layers);
  // One-space indentation, with a trailing newline.
  return json.dump(1) + "\n";
}

}  // namespace tavik::graphs
