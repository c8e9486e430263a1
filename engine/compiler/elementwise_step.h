#pragma once
// One loop over the data for a chain of element-wise operations: the inputs are loaded block by
// block from their strided (possibly broadcast) views, the chain runs on registers of a block
// each, and the last register is stored.

#include <string>
#include <vector>

#include "engine/compiler/ir.h"
#include "engine/compiler/plan.h"
#include "engine/compiler/strided_copy.h"

namespace tavik::engine {

struct ElementwiseInstruction {
  OpKind op = OpKind::Addition;  // binary, unary, Clamp or Cast
  DataType type = DataType::Float32;        // of the result
  DataType operandType = DataType::Float32; // of the operands (differs for casts)
  int a = -1, b = -1, c = -1;               // registers; b unused when `immediate` is set
  bool hasImmediate = false;
  float immediate = 0;
};

struct ElementwiseProgram {
  std::vector<DataType> inputTypes;          // registers 0 .. inputs - 1
  std::vector<ElementwiseInstruction> code;  // instruction i writes register inputs + i
  int registers() const { return static_cast<int>(inputTypes.size() + code.size()); }
  int result() const { return registers() - 1; }
  DataType typeOf(int reg) const {
    return reg < static_cast<int>(inputTypes.size()) ? inputTypes[reg] : code[reg - inputTypes.size()].type;
  }
  std::string describe() const;
};

class ElementwiseStep : public Step {
 public:
  // Inputs are views broadcast to the output's shape; the output may be a strided view (a part
  // of a concatenation).
  ElementwiseStep(ElementwiseProgram program, std::vector<View> inputs, View output);
  void run(const RunState& state) const override;
  std::string describe() const override;

 private:
  ElementwiseProgram program_;
  std::vector<View> inputs_;
  View output_;
  LoopNest nest_;
};

// Broadcasts a view to a shape by giving size-1 and missing axes stride 0.
View broadcastView(const View& view, const Shape& shape);

}  // namespace tavik::engine
