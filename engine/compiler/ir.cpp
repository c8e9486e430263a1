#include "engine/compiler/ir.h"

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

bool isUnaryElementwise(OpKind kind) {
  switch (kind) {
    case OpKind::SquareRoot: case OpKind::Exponent: case OpKind::Sigmoid: case OpKind::Tanh:
    case OpKind::Erf: case OpKind::Sin: case OpKind::Cos: case OpKind::Round: case OpKind::Cast:
      return true;
    default:
      return false;
  }
}

bool isBinaryElementwise(OpKind kind) {
  switch (kind) {
    case OpKind::Addition: case OpKind::Subtraction: case OpKind::Multiplication:
    case OpKind::Division: case OpKind::Maximum:
      return true;
    default:
      return false;
  }
}

bool isViewOperation(OpKind kind) {
  return kind == OpKind::Reshape || kind == OpKind::Transpose || kind == OpKind::Broadcast || kind == OpKind::Slice;
}

namespace {
struct Hasher {
  size_t value = 0;
  template <typename T>
  void add(const T& v) { value = value * 1000003u ^ std::hash<T>()(v); }
};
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
          const auto& d = a.descriptor;
          for (int v : {d.strideX, d.strideY, d.dilationX, d.dilationY, d.groups, d.paddingLeft,
                        d.paddingRight, d.paddingTop, d.paddingBottom})
            h.add(v);
        } else if constexpr (std::is_same_v<A, ResizeAttributes>) {
          h.add(a.centerResult), h.add(a.alignCorners);
        } else if constexpr (std::is_same_v<A, RandomAttributes>) {
          h.add(a.mean), h.add(a.standardDeviation), h.add(a.seed);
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
  if (!n.name.empty()) text += " \"" + n.name + "\"";
  return text;
}

}  // namespace tavik::engine
