#pragma once
// One loop over the data for a chain of element-wise operations: the inputs are loaded block by
// block from their strided (possibly broadcast) views, the chain runs on registers of a block
// each, and the last register is stored. A block is a piece of a long row or several short rows
// (a concatenation's part of 3 channels in 4), so each instruction runs over hundreds of values.
// A chain of no instructions is a plain copy.

#include <string>
#include <vector>

#include "engine/compiler/elementwise_program.h"
#include "engine/compiler/plan.h"
#include "engine/compiler/strided_copy.h"

namespace tavik::engine {

class ElementwiseStep : public Step {
 public:
  // Inputs are views broadcast to the output's shape; the output may be a strided view (a part
  // of a concatenation).
  ElementwiseStep(ElementwiseProgram program, std::vector<View> inputs, View output);
  void run(const RunState& state) const override;
  std::string describe() const override;
  StepSummary summary() const override { return {.kind = "elementwise"}; }

 private:
  ElementwiseProgram program_;
  std::vector<View> inputs_;
  View output_;
  LoopNest nest_;
  NestTiling tiling_;
  std::vector<RowLayout> layouts_;  // per operand, the output first

  // The instructions over registers of n values; reg(r) is register r.
  template <class Registers>
  void runProgram(Registers reg, int64_t n) const;
};

// Broadcasts a view to a shape by giving size-1 and missing axes stride 0.
View broadcastView(const View& view, const Shape& shape);

}  // namespace tavik::engine
