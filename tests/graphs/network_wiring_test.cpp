// Wiring the numbers cannot show, read from the built graph: which operand comes first in a
// concatenation and where the float16 scale constants of the attentions sit.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/half.h"
#include "engine/compiler/ir.h"
#include "graphs/text_encoder.h"
#include "graphs/unet.h"
#include "graphs/unet_blocks.h"
#include "tests/graphs/graph_test_support.h"

namespace tavik::graphs {
namespace {

using engine::DataType;
using engine::GraphIR;
using engine::Node;
using engine::NodeId;
using engine::OpKind;
using engine::Shape;
using engine::Tensor;

// The graph is built with the same replacing load recorder. The helpers below inspect the graph's
// IR directly instead of running it.
class NetworkWiring : public ::testing::Test {
 protected:
  testing::LoadRecorder loads{/*replace=*/true};
  ScopedWeightLoadObserver scope{loads};
  engine::Graph graph;

  // NodeId values index ir().nodes.
  const GraphIR& ir() const { return graph.ir(); }
  Tensor half(Shape s) { return testing::halfInput(graph, std::move(s)); }
  // Scans nodes in increasing id order. The join test below relies on this order when it takes the
  // j-th channel concatenation as output block j.
  std::vector<NodeId> nodesOf(OpKind kind) const {
    std::vector<NodeId> found;
    for (uint32_t i = 0; i < ir().nodes.size(); ++i)
      if (ir().nodes[i].kind == kind) found.push_back(NodeId{i});
    return found;
  }
  // The value of a float16 scalar constant, or NaN for anything else.
  float halfScalar(NodeId id) const {
    const Node& n = ir()[id];
    if (n.kind != OpKind::Constant || n.type != DataType::Float16 || engine::elementCount(n.shape) != 1)
      return NAN;
    uint16_t bits;
    std::memcpy(&bits, n.as<engine::ConstantAttributes>().bytes->data(), 2);
    return engine::halfToFloat(bits);
  }
  // Multiplications by a float16 scalar constant of `value` (as the second operand).
  std::vector<NodeId> scaledBy(float value) const {
    std::vector<NodeId> found;
    for (NodeId id : nodesOf(OpKind::Multiplication))
      if (halfScalar(ir()[id].inputs[1]) == value) found.push_back(id);
    return found;
  }
  // Checks the operand count before indexing, so a node with fewer inputs simply does not match.
  bool feeds(NodeId producer, NodeId consumer, size_t operand) const {
    return ir()[consumer].inputs.size() > operand && ir()[consumer].inputs[operand] == producer;
  }
  // A node that uses the producer in two operands is listed twice, which would fail the size-1
  // checks below.
  std::vector<NodeId> consumers(NodeId producer) const {
    std::vector<NodeId> found;
    for (uint32_t i = 0; i < ir().nodes.size(); ++i)
      for (NodeId input : ir().nodes[i].inputs)
        if (input == producer) found.push_back(NodeId{i});
    return found;
  }
};

// Builds the body and tail on fifteen placeholders: the head's fourteen outputs plus the context.
TEST_F(NetworkWiring, OutputBlocksJoinTheRunningMapFirstAndTakeSkipsFromTheEnd) {
  std::vector<Tensor> list;
  for (const Shape& s : std::vector<Shape>{{1, 64, 64, 320}, {1, 64, 64, 320}, {1, 64, 64, 320}, {1, 32, 32, 320},
                                           {1, 32, 32, 640}, {1, 32, 32, 640}, {1, 16, 16, 640}, {1, 16, 16, 1280},
                                           {1, 16, 16, 1280}, {1, 8, 8, 1280}, {1, 8, 8, 1280}, {1, 8, 8, 1280},
                                           {1, 1280}, {1, 8, 8, 1280}, {1, 77, 768}})
    list.push_back(half(s));
  std::vector<Tensor> body = unetBody(graph, "/m", list, "model.diffusion_model", false);
  // The tail receives the body's outputs followed by the same context placeholder.
  std::vector<Tensor> tailIn = body;
  tailIn.push_back(list.back());
  unetTail(graph, "/m", tailIn, "model.diffusion_model", false);

  std::vector<NodeId> joins;
  for (NodeId id : nodesOf(OpKind::Concat))
    if (ir()[id].as<engine::AxisAttributes>().axis == 3) joins.push_back(id);
  ASSERT_EQ(joins.size(), 12u);
  // The first join takes the head's running map (entry 13) first and the last skip (entry 11)
  // second.
  EXPECT_EQ(ir()[joins[0]].inputs, (std::vector<NodeId>{list[13].node(), list[11].node()}));
  for (size_t j = 0; j < 12; ++j) {
    ASSERT_EQ(ir()[joins[j]].inputs.size(), 2u);
    // Skips are consumed from the end: join j takes entry 11 - j, so the last join takes entry 0.
    EXPECT_EQ(ir()[joins[j]].inputs[1], list[11 - j].node()) << "output block " << j << " joins skip " << 11 - j;
    if (j > 0) {
      // After the first join, the running map is computed by earlier blocks rather than taken from
      // a placeholder.
      EXPECT_NE(ir()[ir()[joins[j]].inputs[0]].kind, OpKind::Placeholder) << "block " << j;
    }
  }
}

// 0.125 is 1/sqrt(64), and 768 channels over the 12 heads in the score shape gives 64 per head.
// The scale is applied to the [2, 12, 77, 77] scores, after the query-key product.
TEST_F(NetworkWiring, TextAttentionScalesTheScoresAfterTheProduct) {
  clipSelfAttention(graph, "/m", half({2, 77, 768}), "a");
  const std::vector<NodeId> scales = scaledBy(0.125f);
  ASSERT_EQ(scales.size(), 1u);
  const Node& scale = ir()[scales[0]];
  EXPECT_EQ(ir()[scale.inputs[0]].kind, OpKind::MatrixMultiplication);
  EXPECT_EQ(scale.shape, (Shape{2, 12, 77, 77}));
}

// With 320 channels and the 8 heads seen in the key shape, each head has 40 channels. The keys,
// transposed to [1, 8, 40, 77], are scaled once before any product.
TEST_F(NetworkWiring, UnetAttentionScalesTheTransposedKeysBeforeTheProduct) {
  for (bool sliced : {false, true}) {
    SCOPED_TRACE(sliced ? "sliced" : "unsliced");
    engine::Graph g;
    // Swaps in an empty graph so each pass sees only its own nodes, while the helpers keep reading
    // the member graph.
    std::swap(graph, g);
    crossAttention(graph, "/m", half({1, 16, 320}), "x", half({1, 77, 768}), sliced);
    // Computed in double and rounded to float16, so it equals the stored constant exactly under
    // scaledBy's == test.
    const float keyScale = engine::roundToHalf(static_cast<float>(1.0 / std::sqrt(40.0)));
    const std::vector<NodeId> scales = scaledBy(keyScale);
    ASSERT_EQ(scales.size(), 1u);
    EXPECT_EQ(ir()[scales[0]].shape, (Shape{1, 8, 40, 77}));
    EXPECT_EQ(ir()[ir()[scales[0]].inputs[0]].kind, OpKind::Transpose);
    // Every score product takes the scaled keys (or one head's slice of them) second.
    size_t products = 0;
    for (NodeId m : nodesOf(OpKind::MatrixMultiplication)) {
      const NodeId second = ir()[m].inputs[1];
      if (second == scales[0] || (ir()[second].kind == OpKind::Slice && ir()[second].inputs[0] == scales[0]))
        ++products;
    }
    // The sliced form makes one score product per head on a Slice of the scaled keys. The unsliced
    // form makes one product over all heads.
    EXPECT_EQ(products, sliced ? 8u : 1u);
  }
}

// Follows the GELU chain from its single Erf forward through single consumers: +1, then *0.5, then
// the product with the gate.
TEST_F(NetworkWiring, GeluConstantsAreFloat16InTheirOrder) {
  Tensor f = half({1, 4, 8});
  feedForward(graph, "/m", f, "ff");
  const std::vector<NodeId> erfs = nodesOf(OpKind::Erf);
  ASSERT_EQ(erfs.size(), 1u);
  // The Erf input is expected to be the gate times 1/sqrt(2), with that constant as the second
  // operand.
  const NodeId inner = ir()[erfs[0]].inputs[0];
  EXPECT_EQ(halfScalar(ir()[inner].inputs[1]), engine::roundToHalf(0.7071067811865475f));
  const NodeId gate = ir()[inner].inputs[0];
  std::vector<NodeId> next = consumers(erfs[0]);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(ir()[next[0]].kind, OpKind::Addition);
  // 1 and 0.5 are exact in float16, so they are compared without rounding.
  EXPECT_EQ(halfScalar(ir()[next[0]].inputs[1]), 1.0f);
  next = consumers(next[0]);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(halfScalar(ir()[next[0]].inputs[1]), 0.5f);
  next = consumers(next[0]);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(feeds(gate, next[0], 0)) << "the gate is the first operand of its product";
}

}  // namespace
}  // namespace tavik::graphs
