/*
 * Runs a fused element-wise chain as one parallel loop over the output's index space. The
 * constructor broadcasts every input view to the output shape, builds the loop nest from the
 * output's strides followed by the inputs', tiles it, and classifies each operand's row layout
 * once. run hands the tiled units out to threads. Each task keeps a register file with one block
 * per register, fills the input registers by aliasing, copying or filling, runs the instructions
 * in order, then writes or scatters the last register. Values move as 32-bit words, with float and
 * int32 sharing that storage.
 */
#include "engine/compiler/elementwise_step.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/kernels/parallel.h"
#include "engine/kernels/vector_math.h"
#include "engine/compiler/scalar_rules.h"

namespace tavik::engine {

namespace {

// Passed to the tiling as the target number of values in one unit, which is the block length every
// instruction runs over.
constexpr int64_t kBlock = 512;

// Float16 values live in float32 storage. Each value is rounded to the nearest half-precision
// value and widened back, eight at a time with F16C, then the tail one by one.
void roundBlockToHalf(float* x, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(x + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) {
    __m128i h = _mm_cvtps_ph(_mm_set_ss(x[i]), _MM_FROUND_TO_NEAREST_INT);
    x[i] = _mm_cvtss_f32(_mm_cvtph_ps(h));
  }
}

// Rules that provide a vectorised fast form go through kernels::unaryLoop; the others are applied
// element by element.
void unaryBlock(OpKind op, const float* x, float* y, int64_t n) {
  withUnaryRule(op, [&](auto rule) {
    using Rule = decltype(rule);
    if constexpr (requires { Rule::fast; }) {
      kernels::unaryLoop(Rule::fast)(x, y, n);
    } else {
      for (int64_t i = 0; i < n; ++i) y[i] = Rule::apply(x[i]);
    }
  });
}

template <typename T>
void binaryBlock(OpKind op, const T* a, const T* b, T* y, int64_t n) {
  withBinaryRule(op, [&](auto rule) {
    for (int64_t i = 0; i < n; ++i) y[i] = decltype(rule)::apply(a[i], b[i]);
  });
}

// Both sides use 4 bytes per value. Float to float is a copy, rounded afterwards when the target
// is Float16. Int to float converts, float to int saturates, and int to int goes through
// convertInteger.
void castBlock(DataType from, DataType to, const void* in, void* out, int64_t n) {
  const auto* fin = static_cast<const float*>(in);
  const auto* iin = static_cast<const int32_t*>(in);
  auto* fout = static_cast<float*>(out);
  auto* iout = static_cast<int32_t*>(out);
  if (isFloatingPoint(to)) {
    if (isFloatingPoint(from)) std::memmove(fout, fin, n * 4);
    else for (int64_t i = 0; i < n; ++i) fout[i] = static_cast<float>(iin[i]);
    if (to == DataType::Float16) roundBlockToHalf(fout, n);
  } else if (isFloatingPoint(from)) {
    for (int64_t i = 0; i < n; ++i) iout[i] = saturateToInteger(fin[i], to);
  } else {
    for (int64_t i = 0; i < n; ++i) iout[i] = convertInteger(iin[i], to);
  }
}

// The second operand one value for the whole block.
void binaryImmediateBlock(OpKind op, const float* a, float b, float* y, int64_t n) {
  withBinaryRule(op, [&](auto rule) {
    for (int64_t i = 0; i < n; ++i) y[i] = decltype(rule)::apply(a[i], b);
  });
}

template <typename T>
void clampBlock(const T* x, const T* low, const T* high, T* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = clampValue(x[i], low[i], high[i]);
}

}  // namespace

// The view's rank must not exceed the shape's. Example: shape [3,1] with strides [1,1], broadcast
// to [2,3,4], gives strides [0,1,0], so the missing leading axis and the size-1 axis reread the
// same elements.
View broadcastView(const View& view, const Shape& shape) {
  View out{view.buffer, view.offset, shape, std::vector<int64_t>(shape.size(), 0)};
  const size_t offset = shape.size() - view.shape.size();
  for (size_t i = 0; i < view.shape.size(); ++i) {
    out.strides[i + offset] = view.shape[i] == 1 ? 0 : view.strides[i];
  }
  return out;
}

ElementwiseStep::ElementwiseStep(ElementwiseProgram program, std::vector<View> inputs, View output)
    : program_(std::move(program)), inputs_(std::move(inputs)), output_(std::move(output)),
      nest_(output_.shape, [&] {
        // The output's strides come first and then each input's. Operand o of the nest is
        // therefore input o-1, which is the same indexing layouts_ uses. inputs_ is overwritten
        // with its broadcast views here, and this is valid because inputs_ is initialised before
        // nest_.
        std::vector<std::vector<int64_t>> strides{output_.strides};
        for (View& v : inputs_) {
          v = broadcastView(v, output_.shape);
          strides.push_back(v.strides);
        }
        return strides;
      }()),
      tiling_(nest_, kBlock) {
  for (size_t o = 0; o < nest_.strides.size(); ++o) layouts_.push_back(rowLayout(nest_, o));
  for (const ElementwiseInstruction& in : program_.code) {
    // Checked here: a kind without a rule must not reach the loop, which cannot throw.
    if (!isUnaryArithmetic(in.op) && !isBinaryArithmetic(in.op) && in.op != OpKind::Clamp && in.op != OpKind::Cast)
      throw EngineError(std::string("compile: internal error, ") + opName(in.op) + " in an element-wise loop");
  }
  // Declares the buffers the step reads, the inputs in order, and the one it writes.
  for (const View& v : inputs_) reads.push_back(v.buffer);
  writes.push_back(output_.buffer);
}

void ElementwiseStep::run(const RunState& state) const {
  std::vector<const uint32_t*> sources;
  for (const View& v : inputs_) sources.push_back(state.at<uint32_t>(v));
  uint32_t* destination = state.at<uint32_t>(output_);
  if (program_.code.empty()) {
    copyNest(nest_, sources[0], destination);
    return;
  }
  const int64_t perUnit = tiling_.valuesPerUnit();
  const int registers = program_.registers();
  // Each unit's cost is its values times one plus the number of instructions. Example: 512 values
  // and 3 instructions give 2048, so each task gets 32768 / 2048 = 16 units, and never fewer than
  // 1.
  const int64_t unitCost = perUnit * (1 + static_cast<int64_t>(program_.code.size()));
  // When no operand is walked, the per-row walk below is skipped entirely.
  const bool walked = std::any_of(layouts_.begin(), layouts_.end(),
                                  [](const RowLayout& l) { return l.kind == RowLayout::Kind::Walked; });
  kernels::parallelFor(tiling_.units, std::max<int64_t>(1, 32768 / unitCost), [&](int64_t begin, int64_t end) {
    // The register file is allocated per task, so threads never share one; it holds registers ×
    // perUnit words.
    std::vector<uint32_t> file(static_cast<size_t>(registers) * perUnit);
    std::vector<uint32_t*> place(registers);  // where each register is for the unit at hand
    auto inFile = [&](int r) { return file.data() + static_cast<size_t>(r) * perUnit; };
    // Every register defaults to its own slot. Linear inputs and a direct output are repointed for
    // each unit.
    for (int r = 0; r < registers; ++r) place[r] = inFile(r);
    std::vector<int64_t> stored(tiling_.rowsPerUnit);  // the output offset of each row of a unit
    // An operand that is one value throughout is loaded once, not per unit.
    for (size_t i = 0; i < inputs_.size(); ++i)
      if (layouts_[i + 1].kind == RowLayout::Kind::Scalar) std::fill_n(inFile(static_cast<int>(i)), perUnit, *sources[i]);
    const RowLayout& out = layouts_[0];
    const int result = program_.result();
    tiling_.forEachUnit(nest_, begin, end, [&](RowWalker& walker, int64_t rows, int64_t first, int64_t columns) {
      // Taken before the walk advances, because linear operands and the output compute their base
      // address from the unit's first row.
      const int64_t firstRow = walker.row();
      // Operands laid out linearly are read where they lie when the unit's values follow each
      // other there, else copied by rows; the others row by row from the walk.
      for (int64_t r = 0; walked && r < rows; ++r) {
        // The walker is already at the unit's first row, so it advances only between rows.
        if (r > 0) walker.next();
        const int64_t* at = walker.offsets();
        // The output offset of each row is recorded so that a walked output can be scattered
        // afterwards.
        stored[r] = at[0];
        for (size_t i = 0; i < inputs_.size(); ++i) {
          const RowLayout& l = layouts_[i + 1];
          if (l.kind == RowLayout::Kind::Walked)
            copyRun(sources[i] + at[i + 1] + first * l.stride, l.stride, inFile(static_cast<int>(i)) + r * columns, 1, columns);
        }
      }
      for (size_t i = 0; i < inputs_.size(); ++i) {
        const RowLayout& l = layouts_[i + 1];
        if (l.kind != RowLayout::Kind::Linear) continue;
        const uint32_t* at = sources[i] + firstRow * l.rowStride + first * l.stride;
        // When the unit's values lie contiguously in the source, the register aliases the source
        // and nothing is copied.
        if (l.runsThrough(rows, columns)) {
          place[i] = const_cast<uint32_t*>(at);  // input registers are only read
        } else {
          place[i] = inFile(static_cast<int>(i));
          loadRows(l, at, place[i], rows, columns);
        }
      }
      // A one-value output (Scalar) has a single row at its start.
      uint32_t* target = out.kind != RowLayout::Kind::Walked ? destination + firstRow * out.rowStride + first * out.stride
                                                              : nullptr;
      const bool direct = target && out.runsThrough(rows, columns);
      // A direct output lets the last instruction write straight into the destination, so nothing
      // remains to store afterwards.
      place[result] = direct ? target : inFile(result);
      runProgram([&](int r) { return place[r]; }, rows * columns);
      if (direct) return;
      if (target) {
        storeRows(out, place[result], target, rows, columns);
      } else {
        for (int64_t r = 0; r < rows; ++r)
          copyRun(place[result] + r * columns, 1, destination + stored[r] + first * out.stride, out.stride, columns);
      }
    });
  });
}

template <class Registers>
void ElementwiseStep::runProgram(Registers reg, int64_t n) const {
  // Instruction i writes register inputs + i, the same numbering ElementwiseProgram::result relies
  // on.
  int target = static_cast<int>(inputs_.size());
  for (const ElementwiseInstruction& in : program_.code) {
    uint32_t* out = reg(target++);
    const bool floats = isFloatingPoint(in.operandType);
    const uint32_t* a = reg(in.a);
    if (in.op == OpKind::Cast) {
      castBlock(in.operandType, in.type, a, out, n);
    } else if (in.op == OpKind::Clamp) {
      const uint32_t* b = reg(in.b);
      const uint32_t* c = reg(in.c);
      if (floats) clampBlock(reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b),
                             reinterpret_cast<const float*>(c), reinterpret_cast<float*>(out), n);
      else clampBlock(reinterpret_cast<const int32_t*>(a), reinterpret_cast<const int32_t*>(b),
                      reinterpret_cast<const int32_t*>(c), reinterpret_cast<int32_t*>(out), n);
    } else if (in.hasImmediate) {
      binaryImmediateBlock(in.op, reinterpret_cast<const float*>(a), in.immediate, reinterpret_cast<float*>(out), n);
    } else if (isBinaryArithmetic(in.op)) {
      const uint32_t* b = reg(in.b);
      if (floats) binaryBlock(in.op, reinterpret_cast<const float*>(a), reinterpret_cast<const float*>(b),
                              reinterpret_cast<float*>(out), n);
      else binaryBlock(in.op, reinterpret_cast<const int32_t*>(a), reinterpret_cast<const int32_t*>(b),
                       reinterpret_cast<int32_t*>(out), n);
    } else if (floats) {
      unaryBlock(in.op, reinterpret_cast<const float*>(a), reinterpret_cast<float*>(out), n);
    } else {
      std::memmove(out, a, n * 4);  // rounding an integer keeps it
    }
    // Arithmetic runs in int32, so UInt8 results are wrapped back into range after every non-cast
    // instruction; casts already convert to their target type.
    if (in.op != OpKind::Cast && in.type == DataType::UInt8) {
      auto* io = reinterpret_cast<int32_t*>(out);
      for (int64_t i = 0; i < n; ++i) io[i] = wrapToType(io[i], in.type);
    }
  }
}

// Produces "elementwise", the program's description, the output shape, then "<-" and the shape of
// each input. inputs_ holds the broadcast views, so each listed input shape equals the output's.
std::string ElementwiseStep::describe() const {
  std::string text = "elementwise ";
  text += program_.describe();
  text += " ";
  text += shapeString(output_.shape);
  text += " <-";
  for (const View& v : inputs_) {
    text += " ";
    text += shapeString(v.shape);
  }
  return text;
}

}  // namespace tavik::engine
