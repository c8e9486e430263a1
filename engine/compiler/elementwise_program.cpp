/*
 * Builds and names the register programs that one element-wise loop runs. appendInstructions turns
 * an IR node into instructions that each write the next free register, and describe joins their
 * names. A normalization node expands into six instructions, and each one finds its predecessor's
 * register through program.result() straight after that predecessor is pushed.
 */
#include "engine/compiler/elementwise_program.h"

#include "engine/compiler/ir.h"

namespace tavik::engine {

std::string ElementwiseProgram::describe() const {
  std::string text;
  for (const auto& i : code) {
    if (!text.empty()) text += "+";
    text += opName(i.op);
    if (i.op == OpKind::Cast) text += std::string("(") + dataTypeName(i.type) + ")";
  }
  // An empty program describes as "copy", matching the plain copy the step performs when there is
  // no code.
  return text.empty() ? "copy" : text;
}

void appendInstructions(ElementwiseProgram& program, const Node& node, std::span<const int> r) {
  auto emit = [&](OpKind op, DataType operandType, int a, int b = -1, int c = -1) {
    ElementwiseInstruction in;
    in.op = op, in.type = node.type, in.operandType = operandType, in.a = a, in.b = b, in.c = c;
    program.code.push_back(in);
    return program.result();
  };
  if (node.kind != OpKind::Normalization) {
    // Only a cast reads its operand in the source register's own type; every other kind reads and
    // writes node.type.
    const DataType operandType = node.kind == OpKind::Cast ? program.typeOf(r[0]) : node.type;
    emit(node.kind, operandType, r[0], r.size() > 1 ? r[1] : -1, r.size() > 2 ? r[2] : -1);
    return;
  }
  // (x - mean) / sqrt(variance + epsilon) * gamma + beta, in the reference's order.
  const int centred = emit(OpKind::Subtraction, node.type, r[0], r[1]);
  ElementwiseInstruction plusEpsilon;
  // Epsilon travels as an immediate, not a register, so b stays -1 and the same value is added to
  // every element of the variance register r[2].
  plusEpsilon.op = OpKind::Addition, plusEpsilon.type = plusEpsilon.operandType = node.type, plusEpsilon.a = r[2];
  plusEpsilon.hasImmediate = true, plusEpsilon.immediate = node.as<NormalizationAttributes>().epsilon;
  program.code.push_back(plusEpsilon);
  const int root = emit(OpKind::SquareRoot, node.type, program.result());
  // Example: with five inputs in registers 0..4 and no earlier code, the instructions write
  // subtraction 5, epsilon addition 6, square root 7, division 8, multiplication 9 and the final
  // addition 10.
  const int scaled = emit(OpKind::Multiplication, node.type, emit(OpKind::Division, node.type, centred, root), r[3]);
  emit(OpKind::Addition, node.type, scaled, r[4]);
}

}  // namespace tavik::engine
