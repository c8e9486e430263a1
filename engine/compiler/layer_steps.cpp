/*
 * Runs the non-element-wise layer operations on views: mean or variance reductions, softmax along
 * one axis, gathers at int32 indices and nearest-neighbour resizes of NHWC tensors. Each
 * constructor works out its geometry once (offset tables, extents, source row and column maps) and
 * records its input buffers in `reads` and its output in `writes`. Each `run` then gets raw
 * pointers through `RunState` and splits the outer work with `kernels::parallelFor`, using a grain
 * sized so that a chunk covers a roughly fixed number of values. `describe` gives one line of text
 * naming the operation and its shapes.
 */
#include "engine/compiler/layer_steps.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/kernels/parallel.h"
#include "engine/kernels/simd_table.h"
#include "engine/kernels/vector_math.h"
#include "engine/compiler/shape_rules.h"

namespace tavik::engine {

// --- reductions

ReductionStep::ReductionStep(View input, std::vector<int> axes, bool variance, View output)
    : input_(std::move(input)), output_(std::move(output)), axes_(std::move(axes)), variance_(variance) {
  // `binary_search` needs `axes_` in ascending order. The innermost reduced axis is taken out as
  // one strided run, and the other reduced axes become offsets. For example, shape [2,3,4] with
  // axes {1,2} gives kept={0}, run_=4, runStride_=1 and reduced={1}.
  std::vector<int> kept, reduced = axes_;
  for (int a = 0; a < static_cast<int>(input_.shape.size()); ++a)
    if (!std::binary_search(axes_.begin(), axes_.end(), a)) kept.push_back(a);
  if (!reduced.empty()) {
    run_ = input_.shape[reduced.back()];
    runStride_ = input_.strides[reduced.back()];
    reduced.pop_back();
  }
  // `run` writes `out[o]` for the o-th outer offset, so the order of this table sets the output's
  // element order.
  outerOffsets_ = offsetsOverAxes(input_.shape, input_.strides, kept);
  innerOffsets_ = offsetsOverAxes(input_.shape, input_.strides, reduced);
  reads.push_back(input_.buffer);
  writes.push_back(output_.buffer);
}

void ReductionStep::run(const RunState& state) const {
  const float* x = state.at<float>(input_);
  float* out = state.at<float>(output_);
  // `count` is the number of inputs averaged into each output. The grain gives each chunk about
  // 65536 input reads: with perOutput=12 that is 5461 outputs per chunk, and it is never less than
  // 1.
  const double count = static_cast<double>(innerOffsets_.size()) * run_;
  const int64_t perOutput = static_cast<int64_t>(innerOffsets_.size()) * run_;
  kernels::parallelFor(static_cast<int64_t>(outerOffsets_.size()), std::max<int64_t>(1, 65536 / perOutput),
                 [&](int64_t begin, int64_t end) {
    for (int64_t o = begin; o < end; ++o) {
      const float* base = x + outerOffsets_[o];
      double sum = 0;
      for (int64_t inner : innerOffsets_) {
        const float* p = base + inner;
        // Each run is summed in float, and the runs are then added up in double.
        float partial = 0;
        for (int64_t i = 0; i < run_; ++i) partial += p[i * runStride_];
        sum += partial;
      }
      const double mean = sum / count;
      if (!variance_) {
        out[o] = static_cast<float>(mean);
        continue;
      }
      // This is a second pass over the data: squared deviations from the float-rounded mean,
      // divided by `count` with no minus one.
      double squares = 0;
      const float m = static_cast<float>(mean);
      for (int64_t inner : innerOffsets_) {
        const float* p = base + inner;
        float partial = 0;
        for (int64_t i = 0; i < run_; ++i) {
          const float d = p[i * runStride_] - m;
          partial += d * d;
        }
        squares += partial;
      }
      out[o] = static_cast<float>(squares / count);
    }
  });
}

std::string ReductionStep::describe() const {
  std::string text = variance_ ? "variance over" : "mean over";
  for (size_t i = 0; i < axes_.size(); ++i) {
    text += i ? "," : " ";
    text += std::to_string(axes_[i]);
  }
  text += " ";
  text += shapeString(input_.shape);
  text += " -> ";
  text += shapeString(output_.shape);
  return text;
}

// --- softmax

SoftMaxStep::SoftMaxStep(View input, int axis, View output)
    : input_(std::move(input)), output_(std::move(output)), axis_(axis) {
  // `outer_` is the product of the axes before `axis_` and `inner_` the product of those after it.
  // The input is indexed as if it were dense.
  for (int i = 0; i < axis_; ++i) outer_ *= input_.shape[i];
  extent_ = input_.shape[axis_];
  for (size_t i = axis_ + 1; i < input_.shape.size(); ++i) inner_ *= input_.shape[i];
  reads.push_back(input_.buffer);
  writes.push_back(output_.buffer);
}

void SoftMaxStep::run(const RunState& state) const {
  const float* x = state.at<float>(input_);
  float* y = state.at<float>(output_);
  // With nothing after the axis, each softmax line is a contiguous row, which the shared kernel
  // handles.
  if (inner_ == 1) {
    kernels::softmax(x, y, outer_, extent_);
    return;
  }
  kernels::parallelFor(outer_ * inner_, std::max<int64_t>(1, 16384 / extent_), [&](int64_t begin, int64_t end) {
    for (int64_t line = begin; line < end; ++line) {
      const int64_t base = (line / inner_) * extent_ * inner_ + line % inner_;
      // Subtracting the largest value keeps `exp` from overflowing. The sum is kept in double and
      // applied as a single reciprocal.
      float largest = -INFINITY;
      for (int64_t i = 0; i < extent_; ++i) largest = std::max(largest, x[base + i * inner_]);
      double sum = 0;
      for (int64_t i = 0; i < extent_; ++i) {
        const float e = std::exp(x[base + i * inner_] - largest);
        y[base + i * inner_] = e;
        sum += e;
      }
      const float scale = static_cast<float>(1.0 / sum);
      for (int64_t i = 0; i < extent_; ++i) y[base + i * inner_] *= scale;
    }
  });
}

std::string SoftMaxStep::describe() const {
  return "softMax axis " + std::to_string(axis_) + " " + shapeString(input_.shape);
}

// --- gather

GatherStep::GatherStep(View updates, View indices, int axis, View output)
    : updates_(std::move(updates)), indices_(std::move(indices)), output_(std::move(output)), axis_(axis) {
  reads = {updates_.buffer, indices_.buffer};
  writes.push_back(output_.buffer);
}

void GatherStep::run(const RunState& state) const {
  // Elements are moved as raw 4-byte words, so the gather does not depend on their type.
  const uint32_t* u = state.at<uint32_t>(updates_);
  const int32_t* idx = state.at<int32_t>(indices_);
  uint32_t* out = state.at<uint32_t>(output_);
  const int rank = static_cast<int>(output_.shape.size());
  const int64_t extent = updates_.shape[axis_];
  kernels::parallelFor(output_.elements(), 4096, [&](int64_t begin, int64_t end) {
    std::vector<int64_t> position(rank);
    for (int64_t i = begin; i < end; ++i) {
      // Both operands are views (a broadcast table is never copied): walk their strides.
      int64_t rest = i, at = 0, from = 0;
      // This splits the flat index into output coordinates, last axis fastest. The indices view is
      // read with the output's rank.
      for (int a = rank - 1; a >= 0; --a) {
        position[a] = rest % output_.shape[a];
        rest /= output_.shape[a];
        at += position[a] * indices_.strides[a];
      }
      const int64_t index = gatherPosition(idx[at], extent);
      // On the gather axis the looked-up position is used; every other axis takes the output's own
      // coordinate.
      for (int a = 0; a < rank; ++a) from += (a == axis_ ? index : position[a]) * updates_.strides[a];
      out[i] = u[from];
    }
  });
}

std::string GatherStep::describe() const {
  return "gatherAlongAxis " + std::to_string(axis_) + " " + shapeString(updates_.shape) + " at " +
         shapeString(indices_.shape);
}

// --- resize

ResizeStep::ResizeStep(View input, bool centerResult, bool alignCorners, View output, bool bfloat16Output)
    : input_(std::move(input)), output_(std::move(output)), bfloat16Output_(bfloat16Output) {
  // Shapes are NHWC, so [1] is height and [2] is width. The maps are built here so that `run` only
  // looks them up.
  for (int64_t y = 0; y < output_.shape[1]; ++y)
    sourceRows_.push_back(nearestSourcePixel(y, input_.shape[1], output_.shape[1], centerResult, alignCorners));
  for (int64_t x = 0; x < output_.shape[2]; ++x)
    sourceColumns_.push_back(nearestSourcePixel(x, input_.shape[2], output_.shape[2], centerResult, alignCorners));
  reads.push_back(input_.buffer);
  writes.push_back(output_.buffer);
}

void ResizeStep::run(const RunState& state) const {
  const uint32_t* x = state.at<uint32_t>(input_);
  if (!bfloat16Output_) {
    // Float32 words are copied as they are; the bfloat16 path rounds each pixel's `c` channels.
    resize(x, state.at<uint32_t>(output_), [](const uint32_t* in, uint32_t* out, int64_t n) { std::copy_n(in, n, out); });
    return;
  }
  const auto round = kernels::simdKernels().toBFloat16;
  resize(x, state.at<uint16_t>(output_), [round](const uint32_t* in, uint16_t* out, int64_t n) {
    round(reinterpret_cast<const float*>(in), out, n);
  });
}

template <class Out, class CopyPixel>
void ResizeStep::resize(const uint32_t* x, Out* y, CopyPixel copyPixel) const {
  const int64_t inH = input_.shape[1], inW = input_.shape[2], c = input_.shape[3];
  const int64_t outH = output_.shape[1], outW = output_.shape[2];
  // One work item is one output row of one image, and a chunk aims at about 16384 values.
  kernels::parallelFor(output_.shape[0] * outH, std::max<int64_t>(1, 16384 / (outW * c)), [&](int64_t begin, int64_t end) {
    for (int64_t line = begin; line < end; ++line) {
      const int64_t n = line / outH, row = line % outH;
      Out* out = y + line * outW * c;
      // `line > begin` makes sure the row above was written by this same chunk. `row > 0` keeps it
      // inside the same image.
      if (line > begin && row > 0 && sourceRows_[row] == sourceRows_[row - 1]) {
        std::memcpy(out, out - outW * c, static_cast<size_t>(outW * c) * sizeof(Out));  // enlarging: the line above again
        continue;
      }
      const uint32_t* source = x + (n * inH + sourceRows_[row]) * inW * c;
      for (int64_t col = 0; col < outW; ++col) copyPixel(source + sourceColumns_[col] * c, out + col * c, c);
    }
  });
}

std::string ResizeStep::describe() const {
  return "resizeNearest " + shapeString(input_.shape) + " -> " + shapeString(output_.shape) +
         (bfloat16Output_ ? " out bf16" : "");
}

}  // namespace tavik::engine
