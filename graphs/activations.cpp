/*
 * Builds SiLU and GELU from elementwise graph operations; each call adds its nodes to the given
 * graph.
 */
#include "graphs/activations.h"

namespace tavik::graphs {

using engine::DataType;
using engine::Tensor;

Tensor silu(engine::Graph& graph, Tensor x) { return graph.multiplication(x, graph.sigmoid(x)); }

Tensor gelu(engine::Graph& graph, Tensor x) {
  // 0.7071067811865475 is 1/sqrt(2), so erf receives x/sqrt(2).
  Tensor t = graph.multiplication(x, graph.constant(0.7071067811865475, DataType::Float16));
  t = graph.erf(t);
  t = graph.addition(t, graph.constant(1.0, DataType::Float16));
  t = graph.multiplication(t, graph.constant(0.5, DataType::Float16));
  return graph.multiplication(x, t);
}

}  // namespace tavik::graphs
