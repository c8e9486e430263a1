#pragma once
// Runs one call of a golden folder (a network on the folder's stored inputs) with our engine.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/device.h"
#include "engine/executable.h"
#include "tools/check-goldens/golden_folder.h"
#include "tools/check-goldens/network_runs.h"

namespace tavik::goldens {

class CallRunner {
 public:
  CallRunner(engine::Device& device, std::filesystem::path model, engine::CompileOptions options);
  ~CallRunner();

  // Our outputs of the call, named as the call's outputs; throws for an unknown network.
  OutputSet run(const GoldenCall& call, const GoldenFolder& folder);

 private:
  OutputSet textEncoder(const GoldenCall& call, const GoldenFolder& folder);
  OutputSet timestepEmbedding(const GoldenCall& call, const GoldenFolder& folder);
  OutputSet unet(const GoldenCall& call, const GoldenFolder& folder, bool slow);
  OutputSet samplerStep(const GoldenCall& call, const GoldenFolder& folder);
  OutputSet decoder(const GoldenCall& call, const GoldenFolder& folder);
  OutputSet encoder(const GoldenCall& call, const GoldenFolder& folder);
  OutputSet rgba8Image(const GoldenCall& call, const GoldenFolder& folder);

  engine::Device& device_;
  engine::CommandQueue queue_;
  std::filesystem::path model_;
  engine::CompileOptions options_;
  std::unique_ptr<netruns::CompiledGraph> samplerStep_;  // four calls share one step graph
  engine::Shape samplerShape_;
};

}  // namespace tavik::goldens
