/*
 * Names and describes IR nodes, classifies op kinds from the op-list macros, and converts between
 * a fused product's epilogue attributes and its input list. productInputs, productInputCount and
 * epilogueInputs share one operand order: a, b, then bias, channel addend, multiplier and
 * residual. A node built with productInputs can therefore be read back with epilogueInputs.
 * usersOf builds the reader lists that the rewriter starts from.
 */
#include "engine/compiler/ir.h"

#include <cstdio>

namespace tavik::engine {

// TAVIK_ENGINE_OPS supplies one case per op kind, each returning its text.
const char* opName(OpKind kind) {
  switch (kind) {
#define TAVIK_OP_NAME(k, text) \
  case OpKind::k:              \
    return text;
    TAVIK_ENGINE_OPS(TAVIK_OP_NAME)
#undef TAVIK_OP_NAME
  }
  // Reached only for a value outside the listed kinds.
  return "unknown";
}

bool isUnaryArithmetic(OpKind kind) {
  switch (kind) {
    // Every kind in the unary list returns true; the same pattern serves the binary and view lists
    // below.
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
  // Besides unary and binary arithmetic, clamp, cast and normalization also count as element-wise
  // here.
  return isUnaryArithmetic(kind) || isBinaryArithmetic(kind) || kind == OpKind::Clamp || kind == OpKind::Cast ||
         kind == OpKind::Normalization;
}

namespace {
std::string number(float value) {
  char text[32];
  // Six significant digits, so 0.158113883 prints as 0.158114 and 1e-5 as 1e-05.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

std::string describeEpilogue(const EpilogueAttributes& e) {
  return kernels::describeEpilogue(epilogueParts(e)) + " product " + shapeString(e.productShape);
}

// What a node's attributes add to its line; empty for plain operations.
std::string describeAttributes(const Node& n) {
  // The branch is chosen at compile time from the attribute's type; types without a branch add
  // nothing.
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, EpilogueAttributes>) {
          return describeEpilogue(a);
        } else if constexpr (std::is_same_v<A, FusedConvolutionAttributes>) {
          return describeEpilogue(a.epilogue);
        } else if constexpr (std::is_same_v<A, FusedNormalizationAttributes>) {
          // A grouped node with 32 groups, epsilon 1e-5 and SiLU adds " groups 32 epsilon 1e-05
          // +silu".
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

kernels::Activation kernelActivation(FusedActivation activation) {
  switch (activation) {
    case FusedActivation::SiLU: return kernels::Activation::SiLU;
    case FusedActivation::Gelu: return kernels::Activation::GeluErf;
    // None falls through to the return below, which also covers values outside the enum.
    case FusedActivation::None: break;
  }
  return kernels::Activation::None;
}

kernels::EpilogueParts epilogueParts(const EpilogueAttributes& e) {
  return {.bias = e.bias, .channelAddend = e.channelAddend, .activation = kernelActivation(e.activation),
          .activationScale = e.activationScale, .multiplier = e.multiplier, .residual = e.residual};
}

std::vector<NodeId> productInputs(NodeId a, NodeId b, const EpilogueInputs& parts) {
  std::vector<NodeId> inputs{a, b};
  // Parts are appended in their fixed order, and invalid ids are skipped.
  for (NodeId part : {parts.bias, parts.channelAddend, parts.multiplier, parts.residual})
    if (part.valid()) inputs.push_back(part);
  return inputs;
}

size_t productInputCount(const EpilogueAttributes& e) {
  // Each flag adds 0 or 1, so a product with a bias and a residual has 4 inputs.
  return 2 + size_t{e.bias} + size_t{e.channelAddend} + size_t{e.multiplier} + size_t{e.residual};
}

EpilogueInputs epilogueInputs(const std::vector<NodeId>& inputs, const EpilogueAttributes& e) {
  size_t next = 2;
  // `next` advances only for present parts. at() throws std::out_of_range if there are fewer
  // inputs than the flags claim.
  auto take = [&](bool present) { return present ? inputs.at(next++) : NodeId{}; };
  EpilogueInputs parts;
  parts.bias = take(e.bias);
  parts.channelAddend = take(e.channelAddend);
  parts.multiplier = take(e.multiplier);
  parts.residual = take(e.residual);
  return parts;
}

std::string describeNode(const GraphIR& ir, NodeId id) {
  const Node& n = ir[id];
  // Starts the line as "%7 = addition(" before the operand ids.
  std::string text = "%" + std::to_string(id.value) + " = " + opName(n.kind) + "(";
  for (size_t i = 0; i < n.inputs.size(); ++i) {
    if (i) text += ", ";
    text += "%" + std::to_string(n.inputs[i].value);
  }
  text += ") ";
  text += dataTypeName(n.type);
  text += " " + shapeString(n.shape);
  text += describeAttributes(n);
  // The name is quoted, and only appended when it is non-empty.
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
