#pragma once
// The process's one compute device and one command queue: every graph of the pipeline and the
// upscaler runs on them. Made on first use from any thread; the device reads TAVIK_THREADS and
// TAVIK_PRECISION then.

#include "engine/device.h"

namespace tavik::pipeline {

engine::Device& processDevice();
engine::CommandQueue& processQueue();

}  // namespace tavik::pipeline
