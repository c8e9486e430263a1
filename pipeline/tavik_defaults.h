#pragma once
// What a Tavik made without options runs: its generation and its upscaler.

#include <filesystem>

#include "pipeline/tavik.h"

namespace tavik::pipeline {

// The generation on the model folder, in low-memory mode when `slow`. Until the pipeline stands
// this only reports the first stage, with the request's input picture.
Tavik::Generation makeGeneration(const std::filesystem::path& model, bool slow);

// The upscaler of the resource folder; none yet, so a finished picture stays as it is.
Tavik::Upscale makeUpscale(const std::filesystem::path& resources);

}  // namespace tavik::pipeline
