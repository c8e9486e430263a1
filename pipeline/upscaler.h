#pragma once
// The 4x enlargement of a finished picture by the super-resolution model among the application's
// resources ("RealEsrgan.mlmodelc": model.json and its float16 weight files), run on the
// pipeline's one device. Optional: every failure gives none, silently; loadError() says why for
// the tools.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/device.h"
#include "engine/executable.h"
#include "graphs/super_resolution_model.h"
#include "platform/image.h"

namespace tavik::pipeline {

inline constexpr const char* kUpscalerResource = "RealEsrgan.mlmodelc";

class Upscaler {
 public:
  // The process's upscaler on the resource folder (platform::resourcesFolder()); made and loaded
  // once, even when several threads ask at the same moment.
  static Upscaler& shared();

  // Not loaded yet: loadModel() does that.
  Upscaler(std::filesystem::path resources, engine::Device& device, engine::CommandQueue& queue,
           engine::CompileOptions options = {});
  Upscaler(const Upscaler&) = delete;
  Upscaler& operator=(const Upscaler&) = delete;

  // Reads the description and checks every weight file by building the network once; on any
  // failure nothing is loaded and loadError() says why.
  void loadModel();

  // Four times as wide and as high, or none. Records the picture's size first, loaded or not.
  std::optional<platform::Image> upscale(const platform::Image& picture);

  bool loaded() const;
  std::string loadError() const;
  // The size of the latest picture given; 0 before the first call.
  int64_t width() const;
  int64_t height() const;
  // How many networks were compiled (one per picture size).
  int compiled() const;

 private:
  std::optional<platform::Image> enlarge(const platform::Image& picture);

  const std::filesystem::path folder_;
  engine::Device& device_;
  engine::CommandQueue& queue_;
  const engine::CompileOptions options_;
  mutable std::mutex mutex_;  // the model may be asked from the generation thread and the main actor
  std::optional<graphs::SuperResolutionModel> model_;
  std::string loadError_ = "not loaded";
  int64_t width_ = 0;
  int64_t height_ = 0;
  std::map<std::pair<int64_t, int64_t>, engine::Executable> executables_;
};

}  // namespace tavik::pipeline
