#pragma once
// Floating-point operations of one run of a graph: 2 per multiply-add of every matrix product and
// convolution that the targets depend on (element-wise work is not counted, as is usual).

#include <span>

#include "engine/graph.h"

namespace tavik::bench {

double graphFlops(const engine::Graph& graph, std::span<const engine::Tensor> targets);

}  // namespace tavik::bench
