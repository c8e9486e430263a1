#include "engine/compiler/ir.h"

#include <cstdio>
#include <functional>

namespace tavik::engine {

const char* opName(OpKind kind) {
  switch (kind) {
#define TAVIK_OP_NAME(k, text) \
  case OpKind::k:              \
    return text;
    TAVIK_ENGINE_OPS(TAVIK_OP_NAME)
#undef TAVIK_OP_NAME
  }
  return "unknown";
}

bool isUnaryArithmetic(OpKind kind) {
  switch (kind) {
    TAVIK_UNARY_OPS(TAVIK_OP_CASE) return true;
    default: return false;
  }
}

bool isBinaryArithmetic(OpKind kind) {
  switch (kind) {
    TAVIK_BINARY_OPS(TAVIK_OP_CASE) return true;
    default: return false;
  }
}

bool isViewOperation(OpKind kind) {
  switch (kind) {
    TAVIK_VIEW_OPS(TAVIK_OP_CASE) return true;
    default: return false;
  }
}

bool isElementwise(OpKind kind) {
  return isUnaryArithmetic(kind) || isBinaryArithmetic(kind) || kind == OpKind::Clamp || kind == OpKind::Cast ||
         kind == OpKind::Normalization;
}

namespace {
struct Hasher {
  size_t value = 0;
  template <typename T>
  void add(const T& v) { value = value * 1000003u ^ std::hash<T>()(v); }
};

void addShape(Hasher& h, const Shape& shape) {
  for (int64_t d : shape) h.add(d);
}

void addEpilogue(Hasher& h, const EpilogueAttributes& e) {
  h.add(static_cast<int>(e.activation)), h.add(e.activationScale), h.add(e.bias), h.add(e.channelAddend),
      h.add(e.multiplier), h.add(e.residual);
  addShape(h, e.productShape);
}

void addDescriptor(Hasher& h, const Convolution2DDescriptor& d) {
  for (int v : {d.strideX, d.strideY, d.dilationX, d.dilationY, d.groups, d.paddingLeft, d.paddingRight, d.paddingTop,
                d.paddingBottom})
    h.add(v);
}

std::string number(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string describeEpilogue(const EpilogueAttributes& e) {
  std::string text;
  if (e.bias) text += " +bias";
  if (e.channelAddend) text += " +channels";
  if (e.activation == FusedActivation::SiLU) text += " +silu";
  if (e.activation == FusedActivation::Gelu) text += " +gelu";
  if (e.activation != FusedActivation::None && e.activationScale != 1) text += "(" + number(e.activationScale) + " x)";
  if (e.multiplier) text += " *tensor";
  if (e.residual) text += " +residual";
  return text + " product " + shapeString(e.productShape);
}

// What a node's attributes add to its line; empty for plain operations.
std::string describeAttributes(const Node& n) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, EpilogueAttributes>) {
          return describeEpilogue(a);
        } else if constexpr (std::is_same_v<A, FusedConvolutionAttributes>) {
          return describeEpilogue(a.epilogue);
        } else if constexpr (std::is_same_v<A, FusedNormalizationAttributes>) {
          return std::string(a.grouped ? " groups " + std::to_string(a.groups) : " last axis") +
                 " epsilon " + number(a.epsilon) + (a.silu ? " +silu" : "");
        } else if constexpr (std::is_same_v<A, AttentionAttributes>) {
          return " scale " + number(a.scale) + (a.mask ? " +mask" : "") + (a.transposedOutput ? " transposed" : "");
        } else if constexpr (std::is_same_v<A, ElementwiseAttributes>) {
          return " " + a.program.describe();
        } else {
          return {};
        }
      },
      n.attributes);
}
}  // namespace

size_t hashAttributes(const Attributes& attributes) {
  Hasher h;
  h.add(attributes.index());
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, ConstantAttributes>) {
          h.add(static_cast<const void*>(a.bytes.get()));
          h.add(a.splat), h.add(a.unpacked);
        } else if constexpr (std::is_same_v<A, AxisAttributes>) {
          h.add(a.axis);
        } else if constexpr (std::is_same_v<A, AxesAttributes>) {
          for (int axis : a.axes) h.add(axis);
        } else if constexpr (std::is_same_v<A, TransposeAttributes>) {
          h.add(a.first), h.add(a.second);
        } else if constexpr (std::is_same_v<A, SliceAttributes>) {
          h.add(a.axis), h.add(a.start), h.add(a.length);
        } else if constexpr (std::is_same_v<A, NormalizationAttributes>) {
          h.add(a.epsilon);
        } else if constexpr (std::is_same_v<A, ConvolutionAttributes>) {
          addDescriptor(h, a.descriptor);
        } else if constexpr (std::is_same_v<A, ResizeAttributes>) {
          h.add(a.centerResult), h.add(a.alignCorners);
        } else if constexpr (std::is_same_v<A, RandomAttributes>) {
          h.add(a.mean), h.add(a.standardDeviation), h.add(a.seed);
        } else if constexpr (std::is_same_v<A, EpilogueAttributes>) {
          addEpilogue(h, a);
        } else if constexpr (std::is_same_v<A, FusedConvolutionAttributes>) {
          addDescriptor(h, a.descriptor);
          addEpilogue(h, a.epilogue);
        } else if constexpr (std::is_same_v<A, FusedNormalizationAttributes>) {
          h.add(a.epsilon), h.add(a.grouped), h.add(a.groups), h.add(a.silu);
        } else if constexpr (std::is_same_v<A, AttentionAttributes>) {
          h.add(a.scale), h.add(a.mask), h.add(a.transposedOutput);
        } else if constexpr (std::is_same_v<A, ElementwiseAttributes>) {
          for (DataType t : a.program.inputTypes) h.add(static_cast<int>(t));
          for (const ElementwiseInstruction& i : a.program.code) {
            h.add(static_cast<int>(i.op)), h.add(static_cast<int>(i.type)), h.add(static_cast<int>(i.operandType));
            h.add(i.a), h.add(i.b), h.add(i.c), h.add(i.hasImmediate), h.add(i.immediate);
          }
        }
      },
      attributes);
  return h.value;
}

std::string describeNode(const GraphIR& ir, NodeId id) {
  const Node& n = ir[id];
  std::string text = "%" + std::to_string(id.value) + " = " + opName(n.kind) + "(";
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    if (i) text += ", ";
    text += "%" + std::to_string(n.inputs[i].value);
  }
  text += ") ";
  text += dataTypeName(n.type);
  text += " " + shapeString(n.shape);
  text += describeAttributes(n);
  if (!n.name.empty()) text += " \"" + n.name + "\"";
  return text;
}

std::vector<std::vector<NodeId>> usersOf(const GraphIR& ir) {
  std::vector<std::vector<NodeId>> users(ir.nodes.size());
  for (uint32_t i = 0; i < ir.nodes.size(); ++i)
    for (NodeId in : ir.nodes[i].inputs) users[in.value].push_back(NodeId{i});
  return users;
}

}  // namespace tavik::engine
