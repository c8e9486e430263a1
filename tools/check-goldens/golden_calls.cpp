/*
 * Runs each golden call's network on inputs loaded from the golden folder and returns our results
 * as a named OutputSet for comparison. CallRunner::run picks one private method per network name.
 * Each method reads its named inputs through inputTensor or inputNumber and converts them to
 * device TensorData with toData, in the element type that network takes. It then runs the pipeline
 * runner and turns the results back into Values with valuesOf, stacking per-row results with
 * stackRows. Runners are built anew for each call, except the sampler-step Diffuser, which
 * diffuser_ keeps and reuses while the input shape stays the same.
 */
#include "tools/check-goldens/golden_calls.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/half.h"
#include "graphs/image_conversion.h"
#include "pipeline/decoder.h"
#include "pipeline/encoder.h"
#include "pipeline/scheduler.h"
#include "pipeline/stage_graph.h"
#include "pipeline/text_guidance.h"
#include "pipeline/unet.h"

namespace tavik::goldens {
namespace {

using engine::DataType;
using engine::TensorData;

// Golden inputs are float32 (the float16 values where the graph takes float16) or int32.
TensorData toData(engine::Device& device, const Values& v, DataType type) {
  // The byte buffer is sized from the shape, not from the stored vector, so the copies below read
  // count elements from v: shape {2,3} as Float32 gives 24 bytes and copies six floats.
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
        // Integer inputs are stored as floats, so each is rounded to the nearest integer, for
        // example 2.6 to 3 and -1.5 to -2.
        const int32_t value = int32_t(std::lround(v.floats[i]));
        std::memcpy(bytes.data() + 4 * i, &value, 4);
      }
      break;
    case DataType::UInt8:
      // Only byte-typed golden tensors, read from u8 files, can feed a UInt8 input; a float-typed
      // tensor is refused rather than converted.
      if (!v.isBytes) throw std::runtime_error("a byte input is stored as floats");
      std::memcpy(bytes.data(), v.bytes.data(), count);
      break;
  }
  return TensorData(device, bytes, v.shape, type);
}

// Extracts batch entry index of v as a batch-1 Values: for shape {2,3,4} each entry holds 12
// elements, so index 1 copies floats 12 to 23. Only floats are copied, and index must be below
// shape[0].
Values row(const Values& v, int64_t index) {
  Values r;
  r.shape = v.shape;
  r.shape[0] = 1;
  const size_t size = size_t(engine::elementCount(r.shape));
  r.floats.assign(v.floats.begin() + ptrdiff_t(size * size_t(index)),
                  v.floats.begin() + ptrdiff_t(size * size_t(index + 1)));
  return r;
}

// Throws a runtime_error naming the network and the missing argument, so a malformed index is
// reported per call rather than as a bare JSON error.
const nlohmann::json& argument(const GoldenCall& call, const char* name) {
  if (!call.inputs.contains(name)) throw std::runtime_error(call.network + " call has no input " + name);
  return call.inputs.at(name);
}

// The argument's JSON value is a tensor name, read from disk through the folder; a numeric
// argument here makes the JSON get throw.
Values inputTensor(const GoldenCall& call, const GoldenFolder& folder, const char* name) {
  return folder.tensor(argument(call, name).get<std::string>());
}

// Numeric arguments are read from the index as doubles; callers round them where the runner takes
// integers.
double inputNumber(const GoldenCall& call, const char* name) { return argument(call, name).get<double>(); }

}  // namespace

CallRunner::CallRunner(engine::Device& device, std::filesystem::path model, engine::CompileOptions options)
    : device_(device), queue_(device), model_(std::move(model)), options_(options) {}

CallRunner::~CallRunner() = default;

// unet and unet_sliced share one method and differ only in the slow flag.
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
  const pipeline::TextGuidance guidance(device_, model_, false, options_);
  const TensorData tokens = toData(device_, inputTensor(call, folder, "tokens"), DataType::Int32);
  // The unconditional rows come first in the stacked context, then the conditional rows.
  const auto [uncond, cond] = guidance.runTokens(queue_, tokens);
  return {{"context", stackRows({valuesOf(uncond), valuesOf(cond)})}};
}

OutputSet CallRunner::timestepEmbedding(const GoldenCall& call, const GoldenFolder& folder) {
  // Any step count: the embedding does not depend on the schedule.
  pipeline::Scheduler scheduler(false, model_, device_, 1000, options_);
  std::vector<Values> rows;
  // Each timestep is rounded to the nearest integer and run on its own; the embeddings are stacked
  // along axis 0 in input order.
  for (float t : inputTensor(call, folder, "timesteps").floats) rows.push_back(valuesOf(scheduler.run(queue_, std::lround(t))));
  return {{"embeddings", stackRows(rows)}};
}

OutputSet CallRunner::unet(const GoldenCall& call, const GoldenFolder& folder, bool slow) {
  const Values x = inputTensor(call, folder, "x");
  const Values context = inputTensor(call, folder, "context");
  const TensorData xData = toData(device_, x, DataType::Float16);
  const TensorData temb = toData(device_, inputTensor(call, folder, "temb"), DataType::Float16);
  const pipeline::UNet unet(device_, model_, x.shape, slow, false, options_);
  // The full form returns intermediate tensors as well as eta, so their golden outputs can be
  // checked too; at throws if a stage key is absent.
  if (!slow) {
    const auto result = unet.runStages(queue_, xData, toData(device_, context, DataType::Float16), temb);
    return {{"head_emb", valuesOf(result.head.at(12))},
            {"head_h", valuesOf(result.head.at(13))},
            {"head_skip9", valuesOf(result.head.at(9))},
            {"body_h", valuesOf(result.body.at(8))},
            {"eta", valuesOf(result.eta)}};
  }
  // Low-memory form: once per context row.
  std::vector<Values> rows;
  // Each context row is fed with batch 1 while x and temb are shared across rows; the etas are
  // stacked back in row order, so only eta is produced in this form.
  for (int64_t r = 0; r < context.shape.at(0); ++r)
    rows.push_back(valuesOf(unet.run(queue_, xData, toData(device_, row(context, r), DataType::Float16), temb)));
  return {{"eta", stackRows(rows)}};
}

OutputSet CallRunner::samplerStep(const GoldenCall& call, const GoldenFolder& folder) {
  const Values x = inputTensor(call, folder, "x");
  // The Diffuser is rebuilt only when absent or when x's shape changes, so consecutive step calls
  // of one shape reuse the same one.
  if (!diffuser_ || diffuserShape_ != x.shape) {
    diffuser_ = std::make_unique<pipeline::Diffuser>(false, model_, device_, x.shape, options_);
    diffuserShape_ = x.shape;
  }
  // Guidance goes in as a one-element Float32 tensor over this local float, while the timestep and
  // step size are rounded to integers with llround.
  const float guidance = float(inputNumber(call, "guidance_fp32"));
  const auto [next, preview] =
      diffuser_->run(queue_, toData(device_, x, DataType::Float16), std::llround(inputNumber(call, "timestep")),
                     std::llround(inputNumber(call, "timestep_size")),
                     toData(device_, inputTensor(call, folder, "eta_uncond"), DataType::Float16),
                     toData(device_, inputTensor(call, folder, "eta_cond"), DataType::Float16),
                     TensorData(device_, std::as_bytes(std::span(&guidance, 1)), {1}, DataType::Float32));
  return {{"out", valuesOf(next)}, {"preview", valuesOf(preview.value())}};
}

OutputSet CallRunner::decoder(const GoldenCall& call, const GoldenFolder& folder) {
  const Values latent = inputTensor(call, folder, "latent");
  // The decoder is built for this latent's shape, so each call constructs its own.
  const pipeline::Decoder decoder{false, latent.shape, model_, &device_, options_};
  return {{"rgba", valuesOf(decoder.run(queue_, toData(device_, latent, DataType::Float16)))}};
}

OutputSet CallRunner::encoder(const GoldenCall& call, const GoldenFolder& folder) {
  const Values image = inputTensor(call, folder, "image");
  const Values noise = inputTensor(call, folder, "noise");
  const Values timeSteps = inputTensor(call, folder, "timesteps");
  // The golden's noise is fed in place of the seeded draw.
  const pipeline::Encoder encoder{&device_, model_, image.shape, noise.shape, timeSteps.shape, 0, false, options_};
  // The image must be a u8 golden tensor, since toData refuses float values for UInt8; timesteps
  // become Int32 and noise Float16.
  const auto out = encoder.runAll(queue_, toData(device_, image, DataType::UInt8),
                                  std::llround(inputNumber(call, "step_index")),
                                  toData(device_, timeSteps, DataType::Int32), toData(device_, noise, DataType::Float16));
  return {{"moments", valuesOf(out.moments)},
          {"latent", valuesOf(out.latent)},
          {"scaled", valuesOf(out.scaled)},
          {"noised", valuesOf(out.noised)}};
}

OutputSet CallRunner::rgba8Image(const GoldenCall& call, const GoldenFolder& folder) {
  const Values picture = inputTensor(call, folder, "picture");
  // Builds a one-op graph: a Float16 placeholder shaped like the picture, passed through
  // graphs::rgba8Image, with rgba as the only requested output, hence out.at(0).
  engine::Graph graph;
  const engine::Tensor x = graph.placeholder(picture.shape, DataType::Float16);
  const engine::Tensor rgba = graphs::rgba8Image(graph, x);
  const auto out = pipeline::runGraph(graph, queue_, {{x, toData(device_, picture, DataType::Float16)}}, {&rgba, 1},
                                      options_, "check-goldens", "rgba8 image");
  return {{"rgba", valuesOf(out.at(0))}};
}

}  // namespace tavik::goldens
