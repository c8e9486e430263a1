#pragma once
// What a Tavik made without options runs: its generation and its upscaler.

#include <filesystem>

#include "pipeline/tavik.h"

namespace tavik::pipeline {

// The generation on the model folder, in low-memory mode when `slow`: a StableDiffusion made now,
// which builds its runners on first use.
Tavik::Generation makeGeneration(const std::filesystem::path& model, bool slow);

// The upscaler of the resource folder (the process's shared one for the default folder), loaded
// on first use; without a model a finished picture stays as it is.
Tavik::Upscale makeUpscale(const std::filesystem::path& resources);

}  // namespace tavik::pipeline
