#pragma once
// The graph's intermediate representation: dense node arrays indexed by NodeId. Nodes are
// appended in dependency order, so index order is a topological order.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/blob.h"
#include "engine/compiler/elementwise_program.h"
#include "engine/compiler/op_kind.h"
#include "engine/graph.h"
#include "engine/kernels/epilogue.h"
#include "engine/tensor.h"
#include "engine/types.h"

namespace tavik::engine {

// --- typed attributes, one small struct per family of ops
struct NoAttributes {
  bool operator==(const NoAttributes&) const = default;
};
// The packed bytes; a splat holds one element repeated over the node's shape. Folded
// constants are `unpacked`: 4-byte values as the executors hold them (float32 for float16 and
// float32 tensors, int32 for int32 and uint8), so folding never rounds what the graph did not.
struct ConstantAttributes {
  std::shared_ptr<const Blob> bytes;
  bool splat = false;
  bool unpacked = false;
  bool operator==(const ConstantAttributes&) const = default;
};
// Concat, gather, softmax: one non-negative axis.
struct AxisAttributes {
  int axis = 0;
  bool operator==(const AxisAttributes&) const = default;
};
// Mean, variance: sorted non-negative axes.
struct AxesAttributes {
  std::vector<int> axes;
  bool operator==(const AxesAttributes&) const = default;
};
struct TransposeAttributes {
  int first = 0, second = 0;
  bool operator==(const TransposeAttributes&) const = default;
};
struct SliceAttributes {
  int axis = 0;
  int64_t start = 0, length = 0;
  bool operator==(const SliceAttributes&) const = default;
};
struct NormalizationAttributes {
  float epsilon = 0;
  bool operator==(const NormalizationAttributes&) const = default;
};
struct ConvolutionAttributes {
  Convolution2DDescriptor descriptor;
  bool operator==(const ConvolutionAttributes&) const = default;
};
// Target height and width are the node's shape.
struct ResizeAttributes {
  bool centerResult = false, alignCorners = false;
  bool operator==(const ResizeAttributes&) const = default;
};
struct RandomAttributes {
  float mean = 0, standardDeviation = 1;
  uint64_t seed = 0;
  bool operator==(const RandomAttributes&) const = default;
};


// --- the fused kinds' attributes

enum class FusedActivation : uint8_t { None, SiLU, Gelu };
// The kernels' name for it.
kernels::Activation kernelActivation(FusedActivation activation);

// A matrix product or convolution with what follows it inside the kernel:
// residual + multiplier * activation(product + bias + addend), computed in the product's shape.
// The operands besides the product's two are EpilogueInputs below. The activation is
// f(activationScale x) / activationScale.
struct EpilogueAttributes {
  FusedActivation activation = FusedActivation::None;
  float activationScale = 1;
  bool bias = false, channelAddend = false, multiplier = false, residual = false;
  Shape productShape;  // the node's value is these elements, maybe reshaped
  bool operator==(const EpilogueAttributes&) const = default;
};
// A fused product's operands after its two, each present when the attributes say so: the bias
// (a constant [1, ..., 1, channels]), the channel addend (a computed [1, ..., 1, channels], as a
// time embedding is added to every position of a convolution's output), the multiplier and the
// residual (both of the product's elements).
struct EpilogueInputs {
  NodeId bias{}, channelAddend{}, multiplier{}, residual{};
};
// The node's inputs in their one order: a, b, then the valid parts in the order declared above.
std::vector<NodeId> productInputs(NodeId a, NodeId b, const EpilogueInputs& parts);
// What the kernel computes after the product, as the kernels name it.
kernels::EpilogueParts epilogueParts(const EpilogueAttributes& e);
// How many inputs a fused product with `e` has.
size_t productInputCount(const EpilogueAttributes& e);
// The parts of a fused product node with `e`, whose inputs must number productInputCount(e).
EpilogueInputs epilogueInputs(const std::vector<NodeId>& inputs, const EpilogueAttributes& e);

struct FusedConvolutionAttributes {
  Convolution2DDescriptor descriptor;
  EpilogueAttributes epilogue;
  bool operator==(const FusedConvolutionAttributes&) const = default;
};
// Inputs: the tensor normalised (its statistics computed inside), then the per-channel scale and
// shift. Statistics over positions and channel groups when `grouped`, else over the last axis;
// the node's value is the result (maybe reshaped) with SiLU applied when `silu`.
struct FusedNormalizationAttributes {
  float epsilon = 0;
  bool grouped = false;
  int64_t groups = 1;
  bool silu = false;
  bool operator==(const FusedNormalizationAttributes&) const = default;
};
// softmax(scale * q kT + mask) v without the score matrix. Inputs: q [..., T, d], kT [..., d, S]
// (as the graph multiplies by it), v [..., S, dv], then the mask when present. With
// `transposedOutput` the node's value has the two axes before the last swapped (heads and tokens).
struct AttentionAttributes {
  float scale = 1;
  bool mask = false;
  bool transposedOutput = false;
  bool operator==(const AttentionAttributes&) const = default;
};
// One loop over the inputs computing the program.
struct ElementwiseAttributes {
  ElementwiseProgram program;
  bool operator==(const ElementwiseAttributes&) const = default;
};

using Attributes = std::variant<NoAttributes, ConstantAttributes, AxisAttributes, AxesAttributes,
                                TransposeAttributes, SliceAttributes, NormalizationAttributes,
                                ConvolutionAttributes, ResizeAttributes, RandomAttributes, EpilogueAttributes,
                                FusedConvolutionAttributes, FusedNormalizationAttributes, AttentionAttributes,
                                ElementwiseAttributes>;

struct Node {
  OpKind kind = OpKind::Placeholder;
  std::vector<NodeId> inputs;
  Shape shape;
  DataType type = DataType::Float32;
  Attributes attributes;
  std::string name;

  template <typename T>
  const T& as() const { return std::get<T>(attributes); }
};

struct GraphIR {
  uint64_t serial = 0;
  std::vector<Node> nodes;

  const Node& operator[](NodeId id) const { return nodes[id.value]; }
  Node& operator[](NodeId id) { return nodes[id.value]; }
  NodeId add(Node node) {
    nodes.push_back(std::move(node));
    return NodeId{static_cast<uint32_t>(nodes.size() - 1)};
  }
};

// One line for a node: "%7 = addition(%3, %5) float16 [2, 77, 768]", fused kinds with what they
// compute ("%9 = attention(%2, %4, %6) float16 [2, 4096, 8, 40] scale 0.158 transposed").
std::string describeNode(const GraphIR& ir, NodeId id);

// Every node's readers, in index order (a node reading another twice is listed twice).
std::vector<std::vector<NodeId>> usersOf(const GraphIR& ir);

}  // namespace tavik::engine
