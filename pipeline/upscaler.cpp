/*
 * Loads and runs the 4x enlargement network, with every member access behind one mutex. loadModel
 * reads and checks the model description, proves the weight files by building the network once on
 * a probe placeholder, and only then stores the model. upscale records the picture's size, then
 * enlarge stretches the picture to the network's fixed input size when it has one, compiles and
 * caches one executable per input size, runs it, and stretches the result to exactly four times
 * the picture. Exceptions derived from std::exception become none.
 */
#include "pipeline/upscaler.h"

#include "engine/graph.h"
#include "graphs/image_conversion.h"
#include "graphs/super_resolution.h"
#include "pipeline/process_device.h"
#include "pipeline/stretch_picture.h"
#include "platform/folders.h"

namespace tavik::pipeline {
namespace {

using engine::DataType;

constexpr int kScale = 4;
constexpr const char* kInputName = "input";
// Checking the weight files builds the network on a picture this small.
constexpr int64_t kProbeSide = 8;


}  // namespace

Upscaler& Upscaler::shared() {
  // C++ initialises a function-local static once, even under concurrent first calls, so the
  // upscaler is made and loaded once; it is never deleted, so the reference stays valid until the
  // process ends.
  static Upscaler* upscaler = [] {
    auto* made = new Upscaler(platform::resourcesFolder(), processDevice(), processQueue());
    made->loadModel();
    return made;
  }();
  return *upscaler;
}

Upscaler::Upscaler(std::filesystem::path resources, engine::Device& device, engine::CommandQueue& queue,
                   engine::CompileOptions options)
    : folder_(std::move(resources) / kUpscalerResource), device_(device), queue_(queue), options_(options) {}

void Upscaler::loadModel() {
  std::lock_guard lock(mutex_);
  // Clearing first means a reload that fails leaves nothing loaded, and executables compiled for
  // an earlier model are dropped with it.
  model_.reset();
  executables_.clear();
  try {
    graphs::SuperResolutionModel model = graphs::readSuperResolutionModel(folder_);
    if (model.input != kInputName)
      throw graphs::SuperResolutionModelError("the model's input is \"" + model.input + "\", not \"" + kInputName + "\"");
    if (model.scale != kScale)
      throw graphs::SuperResolutionModelError("the model enlarges " + std::to_string(model.scale) + " times, not " +
                                              std::to_string(kScale));
    // A network without a fixed input size is probed at 8 by 8 (h = 8, w = 8).
    const int64_t h = model.inputHeight.value_or(kProbeSide), w = model.inputWidth.value_or(kProbeSide);
    engine::Graph probe;
    // The built graph is thrown away: building it is the check, and a damaged weight file throws
    // here before model_ is set.
    graphs::superResolutionImage(probe, folder_, model, probe.placeholder({1, h, w, 4}, DataType::UInt8));
    model_ = std::move(model);
    loadError_.clear();
  } catch (const std::exception& error) {
    loadError_ = error.what();
  }
}

std::optional<platform::Image> Upscaler::upscale(const platform::Image& picture) {
  std::lock_guard lock(mutex_);
  // The size is stored before the loaded check, so width() and height() follow the latest request
  // even when it returns none.
  width_ = picture.width();
  height_ = picture.height();
  if (!model_) return std::nullopt;
  try {
    return enlarge(picture);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<platform::Image> Upscaler::enlarge(const platform::Image& picture) {
  // The network's own input size when it has one (the picture stretched to it), else the picture's.
  const int64_t h = model_->inputHeight.value_or(picture.height()), w = model_->inputWidth.value_or(picture.width());
  std::optional<platform::Image> input = picture;
  if (h != picture.height() || w != picture.width()) input = stretchPicture(picture, int(w), int(h));
  if (!input) return std::nullopt;
  // The cache is keyed by (h, w): a network with a fixed input size compiles once, and otherwise
  // one executable is compiled per picture size, as compiled() counts.
  auto found = executables_.find({h, w});
  if (found == executables_.end()) {
    engine::Graph graph;
    const engine::Tensor pixels = graph.placeholder({1, h, w, 4}, DataType::UInt8);
    const engine::Tensor out = graphs::superResolutionImage(graph, folder_, *model_, pixels);
    engine::Executable executable =
        graph.compile(device_, {{pixels, {pixels.shape(), DataType::UInt8}}}, {&out, 1}, options_);
    found = executables_.emplace(std::pair{h, w}, std::move(executable)).first;
  }
  const std::vector<uint8_t> bytes = input->packedRGBA8();
  const engine::TensorData data(device_, std::as_bytes(std::span(bytes)), {1, h, w, 4}, DataType::UInt8);
  const std::vector<engine::TensorData> results = found->second.run(queue_, {&data, 1});
  if (results.empty()) return std::nullopt;
  std::optional<platform::Image> enlarged = graphs::cgImage(results.front());
  // Exactly four times the picture, whatever size the network gave.
  const int width = kScale * picture.width(), height = kScale * picture.height();
  if (enlarged && (enlarged->width() != width || enlarged->height() != height))
    enlarged = stretchPicture(*enlarged, width, height);
  return enlarged;
}

bool Upscaler::loaded() const {
  std::lock_guard lock(mutex_);
  return model_.has_value();
}

std::string Upscaler::loadError() const {
  std::lock_guard lock(mutex_);
  return loadError_;
}

int64_t Upscaler::width() const {
  std::lock_guard lock(mutex_);
  return width_;
}

int64_t Upscaler::height() const {
  std::lock_guard lock(mutex_);
  return height_;
}

int Upscaler::compiled() const {
  std::lock_guard lock(mutex_);
  return int(executables_.size());
}

}  // namespace tavik::pipeline
