// The reference interpreter's driver, conversions, element-wise and shape operations.
#include "engine/compiler/reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/half.h"
#include "engine/compiler/scalar_rules.h"
#include "engine/compiler/shape_rules.h"
#include "engine/compiler/value_decoding.h"

namespace tavik::engine {

namespace {

// Chooses which of a value's two vectors holds its elements; the header puts float16 and float32
// tensors in floats and int32 and uint8 tensors in ints, and every storage choice in this file
// goes through this test.
bool holdsFloats(DataType type) { return isFloatingPoint(type); }

// A value of the node's shape whose elements the caller writes, every one.
ReferenceValue unwrittenValue(const Shape& shape, DataType type) {
  // The vector not chosen stays empty, so a value only ever carries one storage.
  ReferenceValue v{shape, type, {}, {}};
  const size_t count = static_cast<size_t>(elementCount(shape));
  // UnsetAllocator leaves the resized elements unset, so the caller must write every one before
  // anything reads the value.
  if (holdsFloats(type)) v.floats.resize(count); else v.ints.resize(count);
  return v;
}
ReferenceValue unwrittenValue(const Node& node) { return unwrittenValue(node.shape, node.type); }

// Gives the decoders one pointer to whichever vector the value uses, so they can write either kind
// without knowing which.
void* storage(ReferenceValue& v) {
  return holdsFloats(v.type) ? static_cast<void*>(v.floats.data()) : static_cast<void*>(v.ints.data());
}

// Walks an output shape row by row (the last axis is a row) and hands each row the offset of
// its first element in every operand, given the operands' strides over the output's axes.
struct RowWalker {
  // The output shape that is walked; operands are read through their strides, never through their
  // own shapes.
  Shape shape;
  // One stride per output axis for each operand, in the order the operands are given.
  std::vector<std::vector<int64_t>> strides;
  // Both default to 1, so a rank-0 output is walked as one row of one element.
  int64_t rows = 1, columns = 1;

  RowWalker(Shape out, std::vector<std::vector<int64_t>> operandStrides)
      : shape(std::move(out)), strides(std::move(operandStrides)) {
    if (!shape.empty()) {
      columns = shape.back();
      // Every axis but the last is folded into rows; for shape [2, 3, 4] that gives 4 columns and
      // 6 rows.
      rows = elementCount(shape) / columns;
    }
  }
  // A rank-0 output has no last axis, so its single column steps by 0.
  int64_t columnStride(size_t operand) const { return shape.empty() ? 0 : strides[operand].back(); }
  // Splits the row number into an index on each axis but the last, innermost first, and adds index
  // times stride for every operand. For shape [2, 3, 4] and row 4: axis 1 gets 4 % 3 = 1 and
  // leaves 1, axis 0 gets 1 % 2 = 1, so each base is s0 + s1.
  void rowBases(int64_t row, int64_t* bases) const {
    for (size_t o = 0; o < strides.size(); ++o) bases[o] = 0;
    // Starts one axis below the last, or with no axes for a rank-0 shape; the `axis-- > 0` form
    // counts an unsigned index down to 0 without wrapping.
    for (size_t axis = shape.size() - (shape.empty() ? 0 : 1); axis-- > 0;) {
      const int64_t index = row % shape[axis];
      row /= shape[axis];
      for (size_t o = 0; o < strides.size(); ++o) bases[o] += index * strides[o][axis];
    }
  }
};

template <typename F>
void parallelRows(int64_t rows, int64_t rowCost, int threads, F&& body) {
  // The OpenMP `if` clause runs the loop serially on the calling thread unless there is more than
  // one row, more than 32768 units of work in total and more than one thread. The schedule is
  // static because every row costs the same.
  const bool worthIt = rows > 1 && rows * rowCost > 32768 && threads > 1;
#pragma omp parallel for schedule(static) num_threads(threads) if (worthIt)
  for (int64_t r = 0; r < rows; ++r) body(r);
}

// Runs f(vector<T>&) on whichever storage the value uses.
template <typename F>
void withStorage(ReferenceValue& v, F&& f) {
  if (holdsFloats(v.type)) f(v.floats); else f(v.ints);
}
template <typename F>
void withStorage(const ReferenceValue& v, F&& f) {
  if (holdsFloats(v.type)) f(v.floats); else f(v.ints);
}

// out[i] = source at strided positions: transposes, broadcasts and slices.
ReferenceValue stridedCopy(const Node& node, const ReferenceValue& x, std::vector<int64_t> strides, int64_t offset,
                           int threads) {
  ReferenceValue out = unwrittenValue(node);
  RowWalker walk(node.shape, {std::move(strides)});
  const int64_t step = walk.columnStride(0);
  auto copy = [&](const auto& source, auto& destination) {
    parallelRows(walk.rows, walk.columns, threads, [&](int64_t r) {
      int64_t base;
      walk.rowBases(r, &base);
      // RowWalker only knows strides, so a slice's start is added here after the base is computed.
      base += offset;
      // The output is dense and row-major, so row r, column c lands at r * columns + c.
      for (int64_t c = 0; c < walk.columns; ++c) destination[r * walk.columns + c] = source[base + c * step];
    });
  };
  // Storage is picked by the source's type while out was sized by the node's type, so the two
  // types must agree.
  if (holdsFloats(x.type)) copy(x.floats, out.floats); else copy(x.ints, out.ints);
  return out;
}

}  // namespace

// A non-splat constant decodes all of its elements straight into the value. A splat decodes a
// single element and fills the whole tensor with it.
ReferenceValue constantValue(const Node& node) {
  const auto& attributes = node.as<ConstantAttributes>();
  ReferenceValue v = unwrittenValue(node);
  const size_t count = static_cast<size_t>(elementCount(node.shape));
  if (!attributes.splat) {
    decodeConstant(attributes, node.type, count, storage(v));
    return v;
  }
  // A rank-0 value receives the one decoded element before it is spread over the full shape.
  ReferenceValue one = unwrittenValue({}, node.type);
  decodeConstant(attributes, node.type, 1, storage(one));
  if (holdsFloats(node.type)) std::fill(v.floats.begin(), v.floats.end(), one.floats[0]);
  else std::fill(v.ints.begin(), v.ints.end(), one.ints[0]);
  return v;
}

std::shared_ptr<const ReferenceValue> ReferenceConstants::value(const GraphIR& ir, NodeId id) {
  // The budget counts 4 bytes per element, the size of the float or int32 the interpreter holds,
  // whatever size the tensor is stored with.
  const size_t bytes = static_cast<size_t>(elementCount(ir[id].shape)) * 4;
  {
    std::lock_guard lock(mutex_);
    // A kept constant is returned as is. Kept values are never evicted, so the first constants to
    // arrive fill the budget.
    if (auto kept = values_.find(id.value); kept != values_.end()) return kept->second;
    // A null result tells the caller to decode the constant for this run only.
    if (keptBytes_ + bytes > kKeptBytes) return nullptr;
    // The bytes are reserved before decoding, so the cap still holds while several threads decode
    // at once. The lock is released during the decode so that different constants decode in
    // parallel.
    keptBytes_ += bytes;
  }
  auto value = std::make_shared<const ReferenceValue>(constantValue(ir[id]));
  std::lock_guard lock(mutex_);
  // If two threads decoded the same id at once, emplace keeps the first value and hands it to
  // both, so every caller shares one value.
  return values_.emplace(id.value, std::move(value)).first->second;
}

namespace {

// The operands of an element-wise node broadcast to its shape, walked row by row: body(at, i)
// gets the output index i and at(o, c), operand o's value in column c of the row.
template <typename T, typename Body>
void forEachElement(const Node& node, std::span<const ReferenceValue* const> in, int threads, Body&& body) {
  std::vector<std::vector<int64_t>> strides;
  // Each operand's strides run over the output's axes, so a broadcast operand is read in place
  // with no copy.
  for (const ReferenceValue* v : in) strides.push_back(broadcastStrides(v->shape, node.shape));
  RowWalker walk(node.shape, std::move(strides));
  const size_t n = in.size();
  std::vector<int64_t> steps(n);
  std::vector<const T*> data(n);
  for (size_t o = 0; o < n; ++o) {
    steps[o] = walk.columnStride(o);
    // The element type T picks the vector, so every operand must use the same storage as the
    // output.
    if constexpr (std::is_same_v<T, float>) data[o] = in[o]->floats.data(); else data[o] = in[o]->ints.data();
  }
  parallelRows(walk.rows, walk.columns, threads, [&](int64_t r) {
    int64_t base[5];
    walk.rowBases(r, base);
    const int64_t first = r * walk.columns;
    for (int64_t c = 0; c < walk.columns; ++c) {
      // `at(o)` reads operand o at column c of this row; the body writes output index first + c.
      body([&](size_t o) { return data[o][base[o] + c * steps[o]]; }, first + c);
    }
  });
}

template <typename Out>
void elementwiseInto(const Node& node, std::span<const ReferenceValue* const> in, int threads, Out& out) {
  using T = typename Out::value_type;
  // Clamp takes three operands, a binary rule two and a unary rule one. Unary rules are
  // instantiated only for floats through `if constexpr`, so an integer unary node copies its
  // operand.
  if (node.kind == OpKind::Clamp) {
    forEachElement<T>(node, in, threads, [&](auto at, int64_t i) { out[i] = clampValue(at(0), at(1), at(2)); });
  } else if (isBinaryArithmetic(node.kind)) {
    withBinaryRule(node.kind, [&](auto rule) {
      // withBinaryRule passes a rule object whose type carries a static `apply`, so the rule is
      // fixed at compile time for the inner loop.
      forEachElement<T>(node, in, threads, [&](auto at, int64_t i) { out[i] = decltype(rule)::apply(at(0), at(1)); });
    });
  } else if constexpr (std::is_same_v<T, float>) {
    withUnaryRule(node.kind, [&](auto rule) {
      forEachElement<T>(node, in, threads, [&](auto at, int64_t i) { out[i] = decltype(rule)::apply(at(0)); });
    });
  } else {
    forEachElement<T>(node, in, threads, [&](auto at, int64_t i) { out[i] = at(0); });  // rounding an integer keeps it
  }
}

ReferenceValue elementwise(const Node& node, std::span<const ReferenceValue* const> in, int threads) {
  ReferenceValue out = unwrittenValue(node);
  if (holdsFloats(node.type)) {
    elementwiseInto(node, in, threads, out.floats);
  } else {
    elementwiseInto(node, in, threads, out.ints);
    // Integer results are computed in int32 and then passed through wrapToType for the node's
    // type.
    for (int32_t& v : out.ints) v = wrapToType(v, node.type);
  }
  return out;
}

ReferenceValue castValue(const Node& node, const ReferenceValue& x, int threads) {
  ReferenceValue out = unwrittenValue(node);
  const int64_t count = elementCount(node.shape);
  const bool fromFloat = holdsFloats(x.type);
  // One element per item with a cost of 1, so a cast only runs on several threads past 32768
  // elements.
  parallelRows(count, 1, threads, [&](int64_t i) {
    switch (node.type) {
      case DataType::Float16:
        // A float16 target is still held as a float, rounded to half precision here.
        out.floats[i] = roundToHalf(fromFloat ? x.floats[i] : static_cast<float>(x.ints[i]));
        break;
      case DataType::Float32:
        out.floats[i] = fromFloat ? x.floats[i] : static_cast<float>(x.ints[i]);
        break;
      case DataType::Int32:
      case DataType::UInt8:
        // A float source goes through saturateToInteger and an integer source through
        // convertInteger, both with the target type.
        out.ints[i] = fromFloat ? saturateToInteger(x.floats[i], node.type) : convertInteger(x.ints[i], node.type);
        break;
    }
  });
  return out;
}

// Each shape is seen as [outer, extent along axis, inner], and every input supplies `chunk`
// contiguous elements per outer index. For an output of [2, 5, 3] built from [2, 2, 3] and [2, 3,
// 3] on axis 1: inner is 3 and outRow is 15; the first input copies 6 elements at position 0 of
// each output row and the second copies 9 at position 6.
ReferenceValue concatValues(const Node& node, std::span<const ReferenceValue* const> in) {
  ReferenceValue out = unwrittenValue(node);
  const int axis = node.as<AxisAttributes>().axis;
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= node.shape[i];
  for (size_t i = axis + 1; i < node.shape.size(); ++i) inner *= node.shape[i];
  const int64_t outRow = node.shape[axis] * inner;
  int64_t position = 0;
  for (const ReferenceValue* v : in) {
    const int64_t chunk = v->shape[axis] * inner;
    auto copy = [&](const auto& source, auto& destination) {
      for (int64_t o = 0; o < outer; ++o) {
        std::copy_n(source.begin() + o * chunk, chunk, destination.begin() + o * outRow + position);
      }
    };
    if (holdsFloats(node.type)) copy(v->floats, out.floats); else copy(v->ints, out.ints);
    position += chunk;
  }
  return out;
}

// `indices` has the output's shape and supplies one position per output element. The element's own
// index on the gather axis is replaced by gatherPosition of that entry, and its other indices are
// kept.
ReferenceValue gatherValues(const Node& node, const ReferenceValue& updates, const ReferenceValue& indices) {
  ReferenceValue out = unwrittenValue(node);
  const int axis = node.as<AxisAttributes>().axis;
  const std::vector<int64_t> updateStrides = denseStrides(updates.shape);
  const int64_t extent = updates.shape[axis];
  const int64_t count = elementCount(node.shape);
  const int rank = static_cast<int>(node.shape.size());
  for (int64_t i = 0; i < count; ++i) {
    int64_t rest = i, offset = 0;
    // Decodes the output index innermost axis first and builds the source offset from the dense
    // strides of `updates`.
    for (int a = rank - 1; a >= 0; --a) {
      int64_t index = rest % node.shape[a];
      rest /= node.shape[a];
      if (a == axis) index = gatherPosition(indices.ints[i], extent);
      offset += index * updateStrides[a];
    }
    if (holdsFloats(node.type)) out.floats[i] = updates.floats[offset]; else out.ints[i] = updates.ints[offset];
  }
  return out;
}

ReferenceValue evaluate(const Node& node, std::span<const ReferenceValue* const> in, int threads) {
  switch (node.kind) {
    case OpKind::Placeholder:
      // Placeholders get their values only from feeds in evaluateShared, so reaching this case is
      // an error.
      throw EngineError("reference: placeholder evaluated without a feed");
    case OpKind::Constant:
      return constantValue(node);
    TAVIK_BINARY_OPS(TAVIK_OP_CASE)
    TAVIK_UNARY_OPS(TAVIK_OP_CASE)
    case OpKind::Clamp:
      return elementwise(node, in, threads);
    case OpKind::Cast:
      return castValue(node, *in[0], threads);
    case OpKind::Reshape: {
      // Reshape copies the value and relabels its shape; row-major element order does not change.
      ReferenceValue out = *in[0];
      out.shape = node.shape;
      return out;
    }
    case OpKind::Transpose: {
      const auto& t = node.as<TransposeAttributes>();
      std::vector<int64_t> strides = denseStrides(in[0]->shape);
      // Swapping the two source strides means that walking the output in order reads the source
      // with those axes exchanged.
      std::swap(strides[t.first], strides[t.second]);
      return stridedCopy(node, *in[0], std::move(strides), 0, threads);
    }
    case OpKind::Broadcast:
      return stridedCopy(node, *in[0], broadcastStrides(in[0]->shape, node.shape), 0, threads);
    case OpKind::Slice: {
      const auto& s = node.as<SliceAttributes>();
      std::vector<int64_t> strides = denseStrides(in[0]->shape);
      // The slice keeps the source's dense strides and starts at start times the stride of the
      // sliced axis; the smaller output shape bounds the walk.
      return stridedCopy(node, *in[0], strides, s.start * strides[s.axis], threads);
    }
    case OpKind::Concat:
      return concatValues(node, in);
    case OpKind::GatherAlongAxis:
      return gatherValues(node, *in[0], *in[1]);
    case OpKind::Mean: case OpKind::Variance:
      return referenceReduction(node, *in[0], threads);
    case OpKind::Normalization:
      return referenceNormalization(node, in, threads);
    case OpKind::MatrixMultiplication:
      return referenceMatrixMultiplication(node, *in[0], *in[1], threads);
    case OpKind::SoftMax:
      return referenceSoftMax(node, *in[0], threads);
    case OpKind::Convolution2D:
      return referenceConvolution(node, *in[0], *in[1], threads);
    case OpKind::ResizeNearest:
      return referenceResize(node, *in[0], threads);
    case OpKind::RandomTensor:
      return referenceRandom(node, threads);
    // Fused kinds fall through to the error below.
    TAVIK_FUSED_OPS(TAVIK_OP_CASE)
      // The reference interprets the graph as built; only the optimised executor fuses.
      break;
  }
  throw EngineError(std::string("reference: internal error, no rule for ") + opName(node.kind));
}

}  // namespace

ReferenceValue valueFromTensorData(const TensorData& data) {
  ReferenceValue v = unwrittenValue(data.shape(), data.dataType());
  // Decodes every element from index 0 into the value's storage.
  decodeValues(data.dataType(), data.bytes(), storage(v), 0, static_cast<size_t>(elementCount(data.shape())));
  return v;
}

TensorData tensorDataFromValue(const ReferenceValue& v) {
  const size_t count = static_cast<size_t>(elementCount(v.shape));
  TensorData data = TensorData::unwritten(v.shape, v.type);  // every byte is written below
  std::byte* bytes = data.mutableBytes();
  switch (v.type) {
    case DataType::Float16:
      // Float16 values are rounded to half bits on the way out, so evaluateReference can differ
      // from runReference for float16 tensors.
      floatToHalf(v.floats.data(), reinterpret_cast<uint16_t*>(bytes), count);
      break;
    case DataType::Float32:
      std::memcpy(bytes, v.floats.data(), count * 4);
      break;
    case DataType::Int32:
      std::memcpy(bytes, v.ints.data(), count * 4);
      break;
    case DataType::UInt8:
      // Each uint8 value is stored as one byte taken from its int32.
      for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::byte>(v.ints[i]);
      break;
  }
  return data;
}

namespace {

using SharedValue = std::shared_ptr<const ReferenceValue>;

// An element-wise op broadcasts its operands itself, so it reads a broadcast's source directly
// and the broadcast is never copied out for it.
NodeId operandOf(const GraphIR& ir, OpKind reader, NodeId input) {
  // Only element-wise readers skip broadcasts; the loop follows a chain of broadcasts to the first
  // node that is not one.
  if (!isUnaryArithmetic(reader) && !isBinaryArithmetic(reader) && reader != OpKind::Clamp) return input;
  while (ir[input].kind == OpKind::Broadcast) input = ir[input].inputs[0];
  return input;
}

std::vector<SharedValue> evaluateShared(const GraphIR& ir, std::span<const NodeId> feeds,
                                        std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                        int threads, ReferenceConstants* constants) {
  const size_t count = ir.nodes.size();
  // What the targets need, and how many times each value is still to be read.
  std::vector<char> needed(count, 0), isTarget(count, 0);
  std::vector<int> uses(count, 0);
  for (NodeId t : targets) needed[t.value] = isTarget[t.value] = 1;
  // The reverse walk marks inputs after their readers, which assumes every input has a lower index
  // than the node reading it; the forward loop below depends on the same order.
  for (size_t i = count; i-- > 0;) {
    if (!needed[i]) continue;
    for (NodeId in : ir.nodes[i].inputs) {
      const NodeId read = operandOf(ir, ir.nodes[i].kind, in);
      needed[read.value] = 1;
      // Each read is counted, so a node that reads one input twice adds two uses and releases two
      // below.
      ++uses[read.value];
    }
  }
  std::vector<int> feedIndex(count, -1);
  // A placeholder fed twice takes the last of its feeds.
  for (size_t f = 0; f < feeds.size(); ++f) feedIndex[feeds[f].value] = static_cast<int>(f);

  std::vector<SharedValue> values(count), results(count);
  // Leaves are built on first request: a placeholder from its feed, a constant from the cache when
  // there is one, and anything else by evaluating it with no operands.
  auto materialise = [&](uint32_t id) -> const SharedValue& {
    if (!values[id]) {
      const Node& node = ir.nodes[id];
      if (node.kind == OpKind::Placeholder) {
        if (feedIndex[id] < 0) throw EngineError("run: placeholder %" + std::to_string(id) + " is not fed");
        values[id] = std::make_shared<const ReferenceValue>(valueFromTensorData(inputs[feedIndex[id]]));
      } else {
        if (node.kind == OpKind::Constant && constants) values[id] = constants->value(ir, NodeId{id});
        // Constants past the kept ones and random tensors are made for this run.
        if (!values[id]) values[id] = std::make_shared<const ReferenceValue>(evaluate(node, {}, threads));
      }
    }
    return values[id];
  };

  std::vector<NodeId> reads;
  std::vector<const ReferenceValue*> in;
  for (size_t i = 0; i < count; ++i) {
    if (!needed[i]) continue;
    const Node& node = ir.nodes[i];
    // Leaves are made when first read, so a weight lives only around its use.
    if (!node.inputs.empty()) {
      reads.clear();
      in.clear();
      for (NodeId id : node.inputs) {
        reads.push_back(operandOf(ir, node.kind, id));
        in.push_back(materialise(reads.back().value).get());
      }
      values[i] = std::make_shared<const ReferenceValue>(evaluate(node, in, threads));
      for (NodeId id : reads) {
        // A value is dropped once its last reader has run. A kept constant stays alive through the
        // ReferenceConstants map.
        if (--uses[id.value] == 0) values[id.value].reset();
      }
    }
    // A target is kept aside as soon as it exists.
    if (isTarget[i]) {
      // materialise also builds a leaf target that nothing read. Storing the pointer in results
      // keeps the target alive after values is reset.
      results[i] = materialise(static_cast<uint32_t>(i));
      // A target that later nodes still read stays in values until their last read.
      if (uses[i] == 0) values[i].reset();
    }
  }
  std::vector<SharedValue> out;
  // Duplicate targets share a single value.
  for (NodeId t : targets) out.push_back(results[t.value]);
  return out;
}

}  // namespace

std::vector<ReferenceValue> evaluateReference(const GraphIR& ir, std::span<const NodeId> feeds,
                                              std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                              int threads) {
  std::vector<ReferenceValue> out;
  // No constant cache is used, and each value is copied out with float16 results not yet rounded.
  for (const SharedValue& v : evaluateShared(ir, feeds, inputs, targets, threads, nullptr)) out.push_back(*v);
  return out;
}

std::vector<TensorData> runReference(const GraphIR& ir, std::span<const NodeId> feeds,
                                     std::span<const TensorData> inputs, std::span<const NodeId> targets,
                                     int threads, ReferenceConstants* constants) {
  std::vector<TensorData> out;
  // Each result is converted to tensor data, which rounds float16 values and narrows uint8 values.
  for (const SharedValue& v : evaluateShared(ir, feeds, inputs, targets, threads, constants)) {
    out.push_back(tensorDataFromValue(*v));
  }
  return out;
}

}  // namespace tavik::engine
