#pragma once
// Plan steps for the layer operations that are not element-wise.

#include <string>
#include <vector>

#include "engine/graph.h"
#include "engine/compiler/plan.h"

namespace tavik::engine {

// Mean or population variance over axes of a strided view, into a dense output that keeps
// the reduced axes with size 1.
class ReductionStep : public Step {
 public:
  ReductionStep(View input, std::vector<int> axes, bool variance, View output);
  void run(const RunState& state) const override;
  std::string describe() const override;

 private:
  View input_, output_;
  std::vector<int> axes_;
  bool variance_;
  std::vector<int64_t> outerOffsets_, innerOffsets_;
  int64_t run_ = 1, runStride_ = 1;  // the innermost reduced axis, walked as one run
};

// Softmax along one axis of a dense tensor.
class SoftMaxStep : public Step {
 public:
  SoftMaxStep(View input, int axis, View output);
  void run(const RunState& state) const override;
  std::string describe() const override;

 private:
  View input_, output_;
  int axis_;
  int64_t outer_ = 1, extent_ = 1, inner_ = 1;
};

// Elements of updates at int32 indices along one axis; both may be strided views.
class GatherStep : public Step {
 public:
  GatherStep(View updates, View indices, int axis, View output);
  void run(const RunState& state) const override;
  std::string describe() const override;

 private:
  View updates_, indices_, output_;
  int axis_;
};

// Nearest resize of a dense NHWC tensor, maybe rounded into bfloat16 for the convolution after it.
class ResizeStep : public Step {
 public:
  ResizeStep(View input, bool centerResult, bool alignCorners, View output, bool bfloat16Output = false);
  void run(const RunState& state) const override;
  std::string describe() const override;

 private:
  template <class Out, class CopyPixel>
  void resize(const uint32_t* x, Out* y, CopyPixel copyPixel) const;

  View input_, output_;
  std::vector<int64_t> sourceRows_, sourceColumns_;
  bool bfloat16Output_;
};

}  // namespace tavik::engine
