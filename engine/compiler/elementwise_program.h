#pragma once
// A chain of element-wise operations as one loop runs it: instructions over registers of one
// block of values each, the loop's inputs loaded into the first registers.

#include <span>
#include <string>
#include <vector>

#include "engine/compiler/op_kind.h"
#include "engine/types.h"

namespace tavik::engine {

struct Node;

struct ElementwiseInstruction {
  OpKind op = OpKind::Addition;              // unary or binary arithmetic, Clamp or Cast
  DataType type = DataType::Float32;         // of the result
  DataType operandType = DataType::Float32;  // of the operands (differs for casts)
  int a = -1, b = -1, c = -1;                // registers; b unused when `immediate` is set
  bool hasImmediate = false;
  float immediate = 0;
  bool operator==(const ElementwiseInstruction&) const = default;
};

struct ElementwiseProgram {
  std::vector<DataType> inputTypes;          // registers 0 .. inputs - 1
  std::vector<ElementwiseInstruction> code;  // instruction i writes register inputs + i
  int registers() const { return static_cast<int>(inputTypes.size() + code.size()); }
  int result() const { return registers() - 1; }
  DataType typeOf(int reg) const {
    return reg < static_cast<int>(inputTypes.size()) ? inputTypes[reg] : code[reg - inputTypes.size()].type;
  }
  // "multiplication+erf+addition", or "copy" for none.
  std::string describe() const;
  bool operator==(const ElementwiseProgram&) const = default;
};

// Appends the instructions of one element-wise node (isElementwise) whose operands are in
// `operands`; its value is then in program.result().
void appendInstructions(ElementwiseProgram& program, const Node& node, std::span<const int> operands);

}  // namespace tavik::engine
