/*
 * Makes the default generation and upscale callables for a Tavik built without options; the
 * upscale forwards to the process's shared Upscaler for the default resource folder and otherwise
 * owns an Upscaler of its own, loaded on first use.
 */
#include "pipeline/tavik_defaults.h"

#include <memory>
#include <mutex>
#include <optional>

#include "pipeline/process_device.h"
#include "pipeline/stable_diffusion.h"
#include "pipeline/upscaler.h"
#include "platform/folders.h"

namespace tavik::pipeline {

Tavik::Generation makeGeneration(const std::filesystem::path& model, bool slow) {
  return generationOn(std::make_shared<StableDiffusion>(model, slow));
}

Tavik::Upscale makeUpscale(const std::filesystem::path& resources) {
  if (resources == platform::resourcesFolder())
    return [](const platform::Image& picture) { return Upscaler::shared().upscale(picture); };
  // Another resource folder (tests, tools): an upscaler of its own, loaded on first use.
  auto upscaler = std::make_shared<Upscaler>(resources, processDevice(), processQueue());
  auto loaded = std::make_shared<std::once_flag>();
  return [upscaler, loaded](const platform::Image& picture) {
    // The once_flag sits in a shared_ptr, so every copy of this callable shares it and loadModel
    // runs once even when the main actor and the generation thread upscale at the same moment.
    std::call_once(*loaded, [&] { upscaler->loadModel(); });
    return upscaler->upscale(picture);
  };
}

}  // namespace tavik::pipeline
