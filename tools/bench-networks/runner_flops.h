#pragma once
// Floating-point operations of one run of a runner's graphs, built again for counting only:
// every weight load is answered with a placeholder, so no weight file is read.

#include <functional>

#include "engine/types.h"
#include "pipeline/stage_graph.h"
#include "pipeline/unet.h"

namespace tavik::bench {

double stageFlops(const std::function<pipeline::StageGraph()>& build);
double textGuidanceFlops(const pipeline::Path& model);
// Head, body and tail together, for the context batch the mode takes.
double unetFlops(const pipeline::Path& model, const engine::Shape& latent, bool slow);

}  // namespace tavik::bench
