/*
 * Converts a TF.js layers model into a super-resolution description and its weights. The converter
 * parses model.json and loads every manifest tensor from the shards first. It then walks the
 * topology's layers in their listed order and turns each into one or two description layers, while
 * two maps record which description value stands for each Keras layer and how much that value is
 * enlarged. Convolution kernels are reordered from the Keras layout as they are met. Finally the
 * description is written and parsed back to apply the runtime's checks, and failures surface as
 * TfjsModelError.
 */
#include "tools/upscaler-model/tfjs_layers.h"

#include <cstring>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/regular_file.h"

namespace tavik::upscalermodel {
namespace {

namespace fs = std::filesystem;

using graphs::SuperResolutionLayer;
using graphs::SuperResolutionOp;
using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& what) { throw TfjsModelError(what); }

// "PixelShuffle<digits>x" gives its digits' value; without <regex>, which under the sanitizers
// makes GCC warn about libstdc++'s own code.
std::optional<int> pixelShuffleFactor(const std::string& kind) {
  const std::string prefix = "PixelShuffle";
  // At least one digit and the trailing x must follow the prefix: "PixelShuffle2x" gives the
  // digits "2" and factor 2, while "PixelShufflex" is refused by its length.
  if (kind.size() < prefix.size() + 2 || !kind.starts_with(prefix) || kind.back() != 'x') return std::nullopt;
  const std::string digits = kind.substr(prefix.size(), kind.size() - prefix.size() - 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoi(digits);
}

std::string readText(const fs::path& file) {
  try {
    return platform::readRegularFile(file);
  } catch (const std::runtime_error& error) {
    // Read failures are rethrown as TfjsModelError, so callers see one error type.
    fail(error.what());
  }
}

// A tensor of the weights manifest.
struct ManifestEntry {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

std::map<std::string, ManifestEntry> readWeights(const fs::path& folder, const Json& manifest) {
  if (!manifest.is_array()) fail("weightsManifest is not a list");
  std::map<std::string, ManifestEntry> entries;
  // Each group's shards are joined in their listed order, and the group's weights then lie back to
  // back in that byte string, starting at offset 0.
  for (const Json& group : manifest) {
    std::string bytes;
    for (const Json& path : group.at("paths")) {
      const std::string name = path.get<std::string>();
      // A shard name must be a plain file name, so it can only reach files in the model's own
      // folder.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        fail("weight shard \"" + name + "\" is not a file name beside model.json");
      bytes += readText(folder / name);
    }
    size_t offset = 0;
    for (const Json& weight : group.at("weights")) {
      const std::string name = weight.at("name").get<std::string>();
      if (weight.at("dtype").get<std::string>() != "float32" || weight.contains("quantization"))
        fail("weight " + name + " is not plain float32");
      ManifestEntry entry;
      int64_t count = 1;
      for (const Json& d : weight.at("shape")) {
        entry.shape.push_back(d.get<int64_t>());
        // Each dimension must lie in 1..2^24, and the element count stays at most 2^28, so the
        // byte size cannot overflow; an empty shape is a scalar with a count of 1.
        if (entry.shape.back() <= 0 || entry.shape.back() > (int64_t(1) << 24)) fail("weight " + name + " has a bad shape");
        count *= entry.shape.back();
        if (count > (int64_t(1) << 28)) fail("weight " + name + " is too large");
      }
      const size_t size = size_t(count) * sizeof(float);
      if (offset + size > bytes.size()) fail("weight " + name + " runs past the end of its shards");
      entry.values.resize(size_t(count));
      // The bytes are copied unchanged into the floats. Bytes after the last weight are ignored,
      // and a repeated name keeps the later tensor.
      std::memcpy(entry.values.data(), bytes.data() + offset, size);
      offset += size;
      entries[name] = std::move(entry);
    }
  }
  return entries;
}

// Keras kernel [kh, kw, in, out] to [out, in, kh, kw].
std::vector<float> kernelToOIHW(const ManifestEntry& kernel) {
  // Example with kh = kw = 3, in = 2 and out = 4: the element at y=1, x=2, i=1, o=3 moves from
  // source index 47 to result index 68.
  const int64_t kh = kernel.shape[0], kw = kernel.shape[1], in = kernel.shape[2], out = kernel.shape[3];
  std::vector<float> result(kernel.values.size());
  for (int64_t y = 0; y < kh; ++y)
    for (int64_t x = 0; x < kw; ++x)
      for (int64_t i = 0; i < in; ++i)
        for (int64_t o = 0; o < out; ++o)
          result[size_t(((o * in + i) * kh + y) * kw + x)] = kernel.values[size_t(((y * kw + x) * in + i) * out + o)];
  return result;
}

std::vector<std::string> inboundNames(const Json& layer, const std::string& name) {
  const Json& nodes = layer.at("inbound_nodes");
  if (nodes.size() != 1) fail("layer " + name + " is used " + std::to_string(nodes.size()) + " times; only once is handled");
  std::vector<std::string> names;
  // Only the first item of each inbound entry, the producing layer's name, is read.
  for (const Json& inbound : nodes[0]) names.push_back(inbound.at(0).get<std::string>());
  return names;
}

int equalPair(const Json& value, const std::string& what) {
  // [3, 3] gives 3; [3, 1] fails, and so does a single value.
  if (!value.is_array() || value.size() != 2 || value[0] != value[1]) fail(what + " is not a pair of equal values");
  return value[0].get<int>();
}

class Converter {
 public:
  Converter(const fs::path& folder, graphs::ValueRange inputRange, graphs::ValueRange outputRange) {
    const Json json = Json::parse(readText(folder / "model.json"));
    if (json.value("format", "") != "layers-model") fail("model.json is not a TF.js layers model");
    // Weights are read before any layer is converted, because addConvolutionWeights looks them up
    // during convert.
    weights_ = readWeights(folder, json.at("weightsManifest"));
    const Json& config = json.at("modelTopology").at("model_config").at("config");
    result_.model.inputRange = inputRange;
    result_.model.outputRange = outputRange;
    const Json& inputs = config.at("input_layers");
    const Json& outputs = config.at("output_layers");
    if (inputs.size() != 1 || outputs.size() != 1) fail("the model has not exactly one input and one output");
    inputLayer_ = inputs[0].at(0).get<std::string>();
    // Layers are converted in their listed order, so each layer's inputs must appear before it.
    for (const Json& layer : config.at("layers")) convert(layer);
    const std::string output = outputs[0].at(0).get<std::string>();
    if (!renamed_.count(output)) fail("the output layer " + output + " is not converted");
    // The output name goes through renamed_, so it may lead to an appended ReLU layer or, for a
    // linear Activation, to the value that layer passes on.
    result_.model.output = renamed_.at(output);
    result_.model.scale = scale_.at(output);
    // The checks the runtime makes, made here so a bad conversion fails at build time.
    graphs::parseSuperResolutionModel(graphs::superResolutionModelJson(result_.model));
  }

  ConvertedUpscaler take() { return std::move(result_); }

 private:
  void convert(const Json& layer) {
    const std::string kind = layer.at("class_name").get<std::string>();
    const std::string name = layer.at("name").get<std::string>();
    const Json& config = layer.at("config");
    if (kind == "InputLayer") {
      // Only the layer named in input_layers is accepted. Its value becomes the description's
      // input, with scale 1.
      if (name != inputLayer_) fail("a second input layer " + name);
      const Json& shape = config.at("batch_input_shape");
      if (shape.size() != 4 || !shape[3].is_number_integer()) fail("input " + name + " is not [N, H, W, C]");
      result_.model.channels = shape[3].get<int64_t>();
      renamed_[name] = result_.model.input;
      scale_[name] = 1;
      return;
    }
    std::vector<std::string> inputs;
    int scale = 0;
    for (const std::string& from : inboundNames(layer, name)) {
      if (!renamed_.count(from)) fail("layer " + name + " takes " + from + ", which comes later or is not converted");
      inputs.push_back(renamed_.at(from));
      // A layer's scale starts as the largest of its inputs' scales.
      scale = std::max(scale, scale_.at(from));
    }
    SuperResolutionLayer out;
    out.name = name;
    out.inputs = inputs;
    std::string activation = "linear";
    if (kind == "Conv2D") {
      out.op = SuperResolutionOp::Conv2D;
      out.filters = config.at("filters").get<int64_t>();
      out.kernel = equalPair(config.at("kernel_size"), name + " kernel_size");
      if (equalPair(config.at("strides"), name + " strides") != 1) fail(name + ": only stride 1 is handled");
      if (equalPair(config.at("dilation_rate"), name + " dilation_rate") != 1) fail(name + ": only dilation 1 is handled");
      if (config.value("groups", 1) != 1) fail(name + ": only one group is handled");
      if (config.value("data_format", "channels_last") != "channels_last") fail(name + ": not channels_last");
      const std::string padding = config.at("padding").get<std::string>();
      // "same" padding is kept only for odd kernels, where kernel / 2 on each side keeps the size
      // (3 gives 1); with an even kernel the conversion fails.
      if (padding == "same" && out.kernel % 2 == 1) out.padding = out.kernel / 2;
      else if (padding == "valid") out.padding = 0;
      else fail(name + ": padding \"" + padding + "\" with kernel " + std::to_string(out.kernel));
      out.bias = config.value("use_bias", true);
      // A ReLU activation in the config is emitted after this layer as a separate Relu layer.
      activation = config.value("activation", "linear");
      addConvolutionWeights(out);
    } else if (kind == "Activation") {
      activation = config.at("activation").get<std::string>();
      // A linear Activation adds no layer: its name becomes an alias for its input value.
      if (activation == "linear") {
        renamed_[name] = inputs.at(0);
        scale_[name] = scale;
        return;
      }
      if (activation != "relu") fail(name + ": activation \"" + activation + "\" is not handled");
      out.op = SuperResolutionOp::Relu;
      // Reset so that no second ReLU is appended after this one.
      activation = "linear";
    } else if (kind == "Add") {
      out.op = SuperResolutionOp::Add;
    } else if (kind == "Concatenate") {
      const int axis = config.value("axis", -1);
      // Axis 3 and axis -1 both name the channel axis of [N, H, W, C].
      if (axis != 3 && axis != -1) fail(name + ": concatenation along axis " + std::to_string(axis));
      out.op = SuperResolutionOp::Concat;
    } else if (kind == "UpSampling2D") {
      if (config.value("interpolation", "nearest") != "nearest") fail(name + ": only nearest upsampling is handled");
      out.op = SuperResolutionOp::UpsampleNearest;
      out.factor = equalPair(config.at("size"), name + " size");
      // Enlarging layers multiply the scale: scale 1 with size [2, 2] becomes 2, and a later
      // PixelShuffle2x makes it 4.
      scale *= out.factor;
    } else if (kind == "MultiplyBeta") {
      out.op = SuperResolutionOp::Multiply;
      // MultiplyBeta always becomes a constant factor of 0.2.
      out.value = 0.2;
    } else if (const std::optional<int> factor = pixelShuffleFactor(kind)) {
      out.op = SuperResolutionOp::PixelShuffle;
      out.factor = *factor;
      scale *= out.factor;
    } else {
      fail("layer " + name + " of class " + kind + " is not handled");
    }
    result_.model.layers.push_back(out);
    renamed_[name] = name;
    scale_[name] = scale;
    if (activation == "relu") {
      SuperResolutionLayer relu;
      relu.name = name + "_relu";
      relu.op = SuperResolutionOp::Relu;
      relu.inputs = {name};
      result_.model.layers.push_back(relu);
      // Later layers and the output read the ReLU's value, while scale_ keeps the convolution's
      // scale under the Keras name.
      renamed_[name] = relu.name;
    } else if (activation != "linear") {
      fail(name + ": activation \"" + activation + "\" is not handled");
    }
  }

  void addConvolutionWeights(const SuperResolutionLayer& layer) {
    const auto find = [&](const std::string& key) -> const ManifestEntry& {
      auto found = weights_.find(key);
      if (found == weights_.end()) fail("no weight " + key + " in the manifest");
      return found->second;
    };
    const ManifestEntry& kernel = find(layer.name + "/kernel");
    // The kernel must have the shape [k, k, in, filters] for this layer's k and filters.
    if (kernel.shape.size() != 4 || kernel.shape[0] != layer.kernel || kernel.shape[1] != layer.kernel ||
        kernel.shape[3] != layer.filters)
      fail(layer.name + "/kernel does not have the layer's kernel size and filters");
    // Stored under the description's keys: "<layer>.weight" in OIHW order, and "<layer>.bias".
    result_.weights[layer.name + ".weight"] = kernelToOIHW(kernel);
    if (layer.bias) {
      const ManifestEntry& bias = find(layer.name + "/bias");
      if (bias.shape != std::vector<int64_t>{layer.filters}) fail(layer.name + "/bias is not [filters]");
      result_.weights[layer.name + ".bias"] = bias.values;
    }
  }

  // Manifest tensors by name, such as "conv/kernel" and "conv/bias", filled before any layer is
  // converted.
  std::map<std::string, ManifestEntry> weights_;
  // Keras name of the single input layer.
  std::string inputLayer_;
  std::map<std::string, std::string> renamed_;  // Keras layer to the description's value name
  std::map<std::string, int> scale_;            // enlargement at each value
  ConvertedUpscaler result_;
};

}  // namespace

ConvertedUpscaler readTfjsLayersModel(const fs::path& folder, graphs::ValueRange inputRange,
                                      graphs::ValueRange outputRange) {
  try {
    // JSON errors from parsing, missing keys or wrong types get a "model.json: " prefix; failures
    // of the description's checks keep their own message.
    return Converter(folder, inputRange, outputRange).take();
  } catch (const Json::exception& e) {
    fail(std::string("model.json: ") + e.what());
  } catch (const graphs::SuperResolutionModelError& e) {
    fail(e.what());
  }
}

}  // namespace tavik::upscalermodel
