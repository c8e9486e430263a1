#pragma once
// Activation functions built from plain graph operations, in the operation order the networks
// were trained with (there is no fused form).

#include "engine/graph.h"

namespace tavik::graphs {

// x * sigmoid(x), x the first operand.
engine::Tensor silu(engine::Graph& graph, engine::Tensor x);
// The exact (error-function) GELU with float16 constants:
// x * ((erf(x * 0.7071067811865475) + 1) * 0.5).
engine::Tensor gelu(engine::Graph& graph, engine::Tensor x);

}  // namespace tavik::graphs
