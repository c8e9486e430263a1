/*
 * Counts floating-point operations of runner graphs without reading weights: while a scoped
 * observer is installed, each weight load gets a placeholder of the asked shape and type, and
 * graphFlops sums the built stage's targets. The UNet is counted as head, body and tail, each
 * built from the result shapes of the stage before it.
 */
#include "tools/bench-networks/runner_flops.h"

#include <optional>
#include <string>
#include <vector>

#include "graphs/weight_store.h"
#include "pipeline/text_guidance.h"
#include "tools/bench-networks/flop_count.h"

namespace tavik::bench {
namespace {

class NoWeights : public graphs::WeightLoadObserver {
 public:
  std::optional<engine::Tensor> onLoad(engine::Graph& graph, const std::string&, const graphs::Path&,
                                       const engine::Shape& shape, engine::DataType type) override {
    return graph.placeholder(shape, type);
  }
};

std::vector<engine::Shape> resultShapes(const pipeline::StageGraph& stage) {
  std::vector<engine::Shape> shapes;
  for (const engine::Tensor& t : stage.targets) shapes.push_back(t.shape());
  return shapes;
}

}  // namespace

double stageFlops(const std::function<pipeline::StageGraph()>& build) {
  NoWeights none;
  const graphs::ScopedWeightLoadObserver observe(none);
  const pipeline::StageGraph stage = build();
  return graphFlops(stage.graph, stage.targets);
}

double textGuidanceFlops(const pipeline::Path& model) {
  return stageFlops([&] { return pipeline::TextGuidance::buildGraph(model); });
}

double unetFlops(const pipeline::Path& model, const engine::Shape& latent, bool slow) {
  // Slow mode uses a context batch of 1 and the other mode a batch of 2, each context being 77 x
  // 768.
  const engine::Shape context = {slow ? 1 : 2, 77, 768};
  std::vector<engine::Shape> headShapes, bodyShapes;
  double flops = stageFlops([&] {
    pipeline::StageGraph head = pipeline::UNet::headGraph(model, latent, context, slow);
    headShapes = resultShapes(head);
    return head;
  });
  // headShapes and bodyShapes are filled inside the build lambdas, so the three stages must be
  // counted in exactly this order.
  flops += stageFlops([&] {
    pipeline::StageGraph body = pipeline::UNet::bodyGraph(model, headShapes, context, slow);
    bodyShapes = resultShapes(body);
    return body;
  });
  return flops + stageFlops([&] { return pipeline::UNet::tailGraph(model, bodyShapes, context, slow); });
}

}  // namespace tavik::bench
