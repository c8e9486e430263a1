#include "tools/check-goldens/golden_calls.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/half.h"
#include "graphs/diffusion_math.h"

namespace tavik::goldens {
namespace {

using engine::DataType;
using engine::TensorData;

// Golden inputs are float32 (the float16 values where the graph takes float16) or int32.
TensorData toData(engine::Device& device, const Values& v, DataType type) {
  const size_t count = size_t(engine::elementCount(v.shape));
  std::vector<std::byte> bytes(count * engine::elementSize(type));
  switch (type) {
    case DataType::Float16:
      engine::floatToHalf(v.floats.data(), reinterpret_cast<uint16_t*>(bytes.data()), count);
      break;
    case DataType::Float32:
      std::memcpy(bytes.data(), v.floats.data(), bytes.size());
      break;
    case DataType::Int32:
      for (size_t i = 0; i < count; ++i) {
        const int32_t value = int32_t(std::lround(v.floats[i]));
        std::memcpy(bytes.data() + 4 * i, &value, 4);
      }
      break;
    case DataType::UInt8:
      if (!v.isBytes) throw std::runtime_error("a byte input is stored as floats");
      std::memcpy(bytes.data(), v.bytes.data(), count);
      break;
  }
  return TensorData(device, bytes, v.shape, type);
}

Values row(const Values& v, int64_t index) {
  Values r;
  r.shape = v.shape;
  r.shape[0] = 1;
  const size_t size = size_t(engine::elementCount(r.shape));
  r.floats.assign(v.floats.begin() + ptrdiff_t(size * size_t(index)),
                  v.floats.begin() + ptrdiff_t(size * size_t(index + 1)));
  return r;
}

const nlohmann::json& argument(const GoldenCall& call, const char* name) {
  if (!call.inputs.contains(name)) throw std::runtime_error(call.network + " call has no input " + name);
  return call.inputs.at(name);
}

Values inputTensor(const GoldenCall& call, const GoldenFolder& folder, const char* name) {
  return folder.tensor(argument(call, name).get<std::string>());
}

double inputNumber(const GoldenCall& call, const char* name) { return argument(call, name).get<double>(); }

}  // namespace

CallRunner::CallRunner(engine::Device& device, std::filesystem::path model, engine::CompileOptions options)
    : device_(device), queue_(device), model_(std::move(model)), options_(options) {}

CallRunner::~CallRunner() = default;

OutputSet CallRunner::run(const GoldenCall& call, const GoldenFolder& folder) {
  const std::string& n = call.network;
  if (n == "text_encoder") return textEncoder(call, folder);
  if (n == "timestep_embedding") return timestepEmbedding(call, folder);
  if (n == "unet") return unet(call, folder, false);
  if (n == "unet_sliced") return unet(call, folder, true);
  if (n == "ddim_step") return samplerStep(call, folder);
  if (n == "decoder") return decoder(call, folder);
  if (n == "encoder") return encoder(call, folder);
  if (n == "rgba8_image") return rgba8Image(call, folder);
  throw std::runtime_error("unknown network " + n);
}

OutputSet CallRunner::textEncoder(const GoldenCall& call, const GoldenFolder& folder) {
  const auto compiled = netruns::compileTextEncoder(device_, model_, options_);
  const TensorData tokens = toData(device_, inputTensor(call, folder, "tokens"), DataType::Int32);
  return {{"context", valuesOf(compiled.run(queue_, {&tokens, 1}).at(0))}};
}

OutputSet CallRunner::timestepEmbedding(const GoldenCall& call, const GoldenFolder& folder) {
  const auto compiled = netruns::compileTimestepEmbedding(device_, model_, options_);
  std::vector<Values> rows;
  for (float t : inputTensor(call, folder, "timesteps").floats) {
    const TensorData timestep = graphs::makeInt32TensorData(device_, std::lround(t));
    rows.push_back(valuesOf(compiled.run(queue_, {&timestep, 1}).at(0)));
  }
  return {{"embeddings", stackRows(rows)}};
}

OutputSet CallRunner::unet(const GoldenCall& call, const GoldenFolder& folder, bool slow) {
  const Values x = inputTensor(call, folder, "x");
  const Values context = inputTensor(call, folder, "context");
  const TensorData xData = toData(device_, x, DataType::Float16);
  const TensorData temb = toData(device_, inputTensor(call, folder, "temb"), DataType::Float16);
  if (!slow) {
    const netruns::UNetPieces pieces(device_, model_, x.shape, context.shape.at(0), false, options_);
    const auto result = pieces.run(queue_, xData, temb, toData(device_, context, DataType::Float16));
    return {{"head_emb", valuesOf(result.head.at(12))},
            {"head_h", valuesOf(result.head.at(13))},
            {"head_skip9", valuesOf(result.head.at(9))},
            {"body_h", valuesOf(result.body.at(8))},
            {"eta", valuesOf(result.eta)}};
  }
  // Low-memory form: batch 1, once per context row.
  const netruns::UNetPieces pieces(device_, model_, x.shape, 1, true, options_);
  std::vector<Values> rows;
  for (int64_t r = 0; r < context.shape.at(0); ++r)
    rows.push_back(valuesOf(pieces.run(queue_, xData, temb, toData(device_, row(context, r), DataType::Float16)).eta));
  return {{"eta", stackRows(rows)}};
}

OutputSet CallRunner::samplerStep(const GoldenCall& call, const GoldenFolder& folder) {
  const Values x = inputTensor(call, folder, "x");
  if (!samplerStep_ || samplerShape_ != x.shape) {
    samplerStep_ = std::make_unique<netruns::CompiledGraph>(netruns::compileSamplerStep(device_, model_, x.shape, options_));
    samplerShape_ = x.shape;
  }
  const float guidance = float(inputNumber(call, "guidance_fp32"));
  const std::vector<TensorData> in = {
      toData(device_, x, DataType::Float16),
      toData(device_, inputTensor(call, folder, "eta_uncond"), DataType::Float16),
      toData(device_, inputTensor(call, folder, "eta_cond"), DataType::Float16),
      graphs::makeInt32TensorData(device_, std::llround(inputNumber(call, "timestep"))),
      graphs::makeInt32TensorData(device_, std::llround(inputNumber(call, "timestep_size"))),
      TensorData(device_, std::as_bytes(std::span(&guidance, 1)), {1}, DataType::Float32)};
  const auto out = samplerStep_->run(queue_, in);
  return {{"out", valuesOf(out.at(0))}, {"preview", valuesOf(out.at(1))}};
}

OutputSet CallRunner::decoder(const GoldenCall& call, const GoldenFolder& folder) {
  const Values latent = inputTensor(call, folder, "latent");
  const auto compiled = netruns::compileDecoder(device_, model_, latent.shape, options_);
  const TensorData in = toData(device_, latent, DataType::Float16);
  return {{"rgba", valuesOf(compiled.run(queue_, {&in, 1}).at(0))}};
}

OutputSet CallRunner::encoder(const GoldenCall& call, const GoldenFolder& folder) {
  const Values image = inputTensor(call, folder, "image");
  const Values timeSteps = inputTensor(call, folder, "timesteps");
  const auto compiled =
      netruns::compileImageToImage(device_, model_, image.shape, timeSteps.shape.at(0), options_);
  const std::vector<TensorData> in = {toData(device_, image, DataType::UInt8),
                                      toData(device_, inputTensor(call, folder, "noise"), DataType::Float16),
                                      graphs::makeInt32TensorData(device_, std::llround(inputNumber(call, "step_index"))),
                                      toData(device_, timeSteps, DataType::Int32)};
  const auto out = compiled.run(queue_, in);
  return {{"moments", valuesOf(out.at(0))},
          {"latent", valuesOf(out.at(1))},
          {"scaled", valuesOf(out.at(2))},
          {"noised", valuesOf(out.at(3))}};
}

OutputSet CallRunner::rgba8Image(const GoldenCall& call, const GoldenFolder& folder) {
  const Values picture = inputTensor(call, folder, "picture");
  const auto compiled = netruns::compileRgba8(device_, picture.shape, options_);
  const TensorData in = toData(device_, picture, DataType::Float16);
  return {{"rgba", valuesOf(compiled.run(queue_, {&in, 1}).at(0))}};
}

}  // namespace tavik::goldens
