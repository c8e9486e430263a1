#pragma once
// The graph's intermediate representation: dense node arrays indexed by NodeId. Nodes are
// appended in dependency order, so index order is a topological order.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/blob.h"
#include "engine/graph.h"
#include "engine/tensor.h"
#include "engine/types.h"

namespace tavik::engine {

// The operation kinds, written once: enum, names and dumps come from this list.
#define TAVIK_ENGINE_OPS(X)                         \
  X(Placeholder, "placeholder")                     \
  X(Constant, "constant")                           \
  X(Addition, "addition")                           \
  X(Subtraction, "subtraction")                     \
  X(Multiplication, "multiplication")               \
  X(Division, "division")                           \
  X(Maximum, "maximum")                             \
  X(SquareRoot, "squareRoot")                       \
  X(Exponent, "exponent")                           \
  X(Sigmoid, "sigmoid")                             \
  X(Tanh, "tanh")                                   \
  X(Erf, "erf")                                     \
  X(Sin, "sin")                                     \
  X(Cos, "cos")                                     \
  X(Round, "round")                                 \
  X(Clamp, "clamp")                                 \
  X(Cast, "cast")                                   \
  X(Reshape, "reshape")                             \
  X(Transpose, "transpose")                         \
  X(Broadcast, "broadcast")                         \
  X(Concat, "concat")                               \
  X(Slice, "slice")                                 \
  X(GatherAlongAxis, "gatherAlongAxis")             \
  X(Mean, "mean")                                   \
  X(Variance, "variance")                           \
  X(Normalization, "normalization")                 \
  X(MatrixMultiplication, "matrixMultiplication")   \
  X(SoftMax, "softMax")                             \
  X(Convolution2D, "convolution2D")                 \
  X(ResizeNearest, "resizeNearest")                 \
  X(RandomTensor, "randomTensor")

enum class OpKind : uint8_t {
#define TAVIK_OP_ENUM(kind, text) kind,
  TAVIK_ENGINE_OPS(TAVIK_OP_ENUM)
#undef TAVIK_OP_ENUM
};

const char* opName(OpKind kind);
bool isUnaryElementwise(OpKind kind);
bool isBinaryElementwise(OpKind kind);
// Reshape, transpose, broadcast, slice: they move no value, so plans make them strides.
bool isViewOperation(OpKind kind);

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

using Attributes = std::variant<NoAttributes, ConstantAttributes, AxisAttributes, AxesAttributes,
                                TransposeAttributes, SliceAttributes, NormalizationAttributes,
                                ConvolutionAttributes, ResizeAttributes, RandomAttributes>;

size_t hashAttributes(const Attributes& attributes);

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

// One line for a node: "%7 = addition(%3, %5) float16 [2, 77, 768]".
std::string describeNode(const GraphIR& ir, NodeId id);

}  // namespace tavik::engine
