#pragma once
// Runs one call of a golden folder (a network on the folder's stored inputs) through the
// pipeline's runners, chained as the pipeline chains them.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "engine/device.h"
#include "engine/executable.h"
#include "tools/check-goldens/golden_folder.h"
#include "pipeline/diffuser.h"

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
  std::unique_ptr<pipeline::Diffuser> diffuser_;  // the sampler-step calls share one step graph
  engine::Shape diffuserShape_;
};

}  // namespace tavik::goldens
