// The builder: validation and shape inference for every operation.
#include "engine/graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "engine/half.h"
#include "engine/compiler/ir.h"
#include "engine/compiler/scalar_rules.h"
#include "engine/compiler/shape_rules.h"
#include "engine/kernels/convolution.h"

namespace tavik::engine {

namespace {

std::string typeAndShape(const Node& n) { return std::string(dataTypeName(n.type)) + " " + shapeString(n.shape); }

// Any dimension below 1 is rejected, so zero and negative extents never enter the graph. An empty
// shape has no dimensions to check and passes as a rank-0 scalar.
void checkShape(const Shape& shape, const std::string& op) {
  for (int64_t d : shape) {
    if (d < 1) throw EngineError(op + ": dimensions must be positive, got " + shapeString(shape));
  }
}

// One element of `type` holding `value` as the type converts it (float16 rounded, integers
// truncated and saturated).
std::vector<std::byte> scalarBytes(double value, DataType type) {
  // The vector is sized by elementSize, and each case copies exactly that many bytes of the
  // converted value's in-memory representation.
  std::vector<std::byte> bytes(elementSize(type));
  switch (type) {
    case DataType::Float16: {
      // The double is first narrowed to float, then rounded to float16 by floatToHalf.
      uint16_t h = floatToHalf(static_cast<float>(value));
      std::memcpy(bytes.data(), &h, 2);
      break;
    }
    case DataType::Float32: {
      float f = static_cast<float>(value);
      std::memcpy(bytes.data(), &f, 4);
      break;
    }
    case DataType::Int32: {
      // saturateToInteger is given the target type, so it can limit the value to that type's range
      // before the narrowing cast below.
      int32_t i = saturateToInteger(value, type);
      std::memcpy(bytes.data(), &i, 4);
      break;
    }
    case DataType::UInt8: {
      uint8_t u = static_cast<uint8_t>(saturateToInteger(value, type));
      std::memcpy(bytes.data(), &u, 1);
      break;
    }
  }
  return bytes;
}

}  // namespace

// --- helpers local to the builder

namespace {

// Builder is a short-lived view of this graph's IR that every public Graph method creates through
// BUILDER. It holds a reference, so it must not outlive the graph.
struct Builder {
  GraphIR& ir;

  const Node& get(const Tensor& t, const std::string& op) const {
    // A tensor is accepted only if it is valid, carries this graph's serial and names an existing
    // node. A tensor from another Graph fails the serial test even when its index is in range.
    if (!t.valid() || t.graph() != ir.serial || t.node().value >= ir.nodes.size()) {
      throw EngineError(op + ": tensor does not belong to this graph");
    }
    return ir[t.node()];
  }

  Tensor add(OpKind kind, std::vector<NodeId> inputs, Shape shape, DataType type, Attributes attributes,
             std::string name) {
    // The size check runs before the node is appended, so an oversized shape never reaches the IR.
    // The shape is copied into the node and then moved into the returned Tensor.
    requireSize(shape, type, opName(kind));
    Node node{kind, std::move(inputs), shape, type, std::move(attributes), std::move(name)};
    NodeId id = ir.add(std::move(node));
    return Tensor(ir.serial, id, std::move(shape), type);
  }

  // Every size the compiler and the kernels compute from a shape fits in int64 (and in size_t).
  static int64_t requireSize(const Shape& shape, DataType type, const std::string& op) {
    // checkedByteSize yields nothing when the element count times the element size overflows
    // int64. The byte count it returns is also what constant() compares against.
    const std::optional<int64_t> bytes = checkedByteSize(shape, type);
    if (!bytes) {
      throw EngineError(op + ": " + dataTypeName(type) + " " + shapeString(shape) +
                        " is too large, its byte size does not fit in 64 bits");
    }
    return *bytes;
  }

  void requireFloat(const Node& n, const std::string& op) const {
    if (!isFloatingPoint(n.type)) throw EngineError(op + ": needs a floating-point tensor, got " + typeAndShape(n));
  }
  void requireSameType(const Node& a, const Node& b, const std::string& op) const {
    if (a.type != b.type) {
      throw EngineError(op + ": element types differ: " + typeAndShape(a) + " and " + typeAndShape(b));
    }
  }

  // The operands must have the same element type, since there is no promotion. The result takes
  // the first operand's type and the broadcast shape, for example [2, 1, 3] with [4, 3] gives [2,
  // 4, 3].
  Tensor binary(OpKind kind, const Tensor& a, const Tensor& b, std::string name) {
    const std::string op = opName(kind);
    const Node& na = get(a, op);
    const Node& nb = get(b, op);
    requireSameType(na, nb, op);
    Shape shape = broadcastShapes(na.shape, nb.shape, op);
    return add(kind, {a.node(), b.node()}, std::move(shape), na.type, NoAttributes{}, std::move(name));
  }

  Tensor unary(OpKind kind, const Tensor& x, std::string name) {
    const std::string op = opName(kind);
    const Node& n = get(x, op);
    // Round also accepts integer tensors. Every other unary operation needs a floating-point type.
    if (kind != OpKind::Round) requireFloat(n, op);
    return add(kind, {x.node()}, n.shape, n.type, NoAttributes{}, std::move(name));
  }

  Tensor constant(std::shared_ptr<const Blob> bytes, Shape shape, DataType type, bool splat) {
    checkShape(shape, "constant");
    const int64_t bytesOfAll = requireSize(shape, type, "constant");
    // A splat constant stores one element meant for the whole shape; otherwise every element is
    // stored. For float32 [2, 3], a splat needs 4 bytes and a full constant needs 24. requireSize
    // runs first, so the cast to size_t cannot see an overflowed value.
    const size_t expected = splat ? elementSize(type) : static_cast<size_t>(bytesOfAll);
    if (!bytes || bytes->size() != expected) {
      throw EngineError("constant: " + std::string(dataTypeName(type)) + " " + shapeString(shape) + " needs " +
                        std::to_string(expected) + " bytes, got " + std::to_string(bytes ? bytes->size() : 0));
    }
    return add(OpKind::Constant, {}, std::move(shape), type, ConstantAttributes{std::move(bytes), splat}, {});
  }
};

}  // namespace

// BUILDER declares a local Builder b bound to this graph's IR, used by the method that expands it.
#define BUILDER Builder b{*ir_}

Tensor Graph::placeholder(Shape shape, DataType type, std::string name) {
  BUILDER;
  checkShape(shape, "placeholder");
  return b.add(OpKind::Placeholder, {}, std::move(shape), type, NoAttributes{}, std::move(name));
}

Tensor Graph::constant(std::shared_ptr<const Blob> bytes, Shape shape, DataType type) {
  BUILDER;
  return b.constant(std::move(bytes), std::move(shape), type, false);
}

Tensor Graph::constant(std::span<const std::byte> bytes, Shape shape, DataType type) {
  BUILDER;
  return b.constant(Blob::copy(bytes), std::move(shape), type, false);
}

Tensor Graph::constant(double scalar, DataType type) { return constant(scalar, Shape{}, type); }

Tensor Graph::constant(double scalar, Shape shape, DataType type) {
  BUILDER;
  // The scalar is converted once and stored as a splat. A float32 [1000, 1000] filled with one
  // value therefore holds 4 bytes.
  return b.constant(Blob::adopt(scalarBytes(scalar, type)), std::move(shape), type, true);
}

Tensor Graph::addition(Tensor p, Tensor s, std::string name) { BUILDER; return b.binary(OpKind::Addition, p, s, std::move(name)); }
Tensor Graph::subtraction(Tensor p, Tensor s, std::string name) { BUILDER; return b.binary(OpKind::Subtraction, p, s, std::move(name)); }
Tensor Graph::multiplication(Tensor p, Tensor s, std::string name) { BUILDER; return b.binary(OpKind::Multiplication, p, s, std::move(name)); }
Tensor Graph::division(Tensor p, Tensor s, std::string name) { BUILDER; return b.binary(OpKind::Division, p, s, std::move(name)); }
Tensor Graph::maximum(Tensor p, Tensor s, std::string name) { BUILDER; return b.binary(OpKind::Maximum, p, s, std::move(name)); }

Tensor Graph::squareRoot(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::SquareRoot, x, std::move(name)); }
Tensor Graph::exponent(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Exponent, x, std::move(name)); }
Tensor Graph::sigmoid(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Sigmoid, x, std::move(name)); }
Tensor Graph::tanh(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Tanh, x, std::move(name)); }
Tensor Graph::erf(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Erf, x, std::move(name)); }
Tensor Graph::sin(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Sin, x, std::move(name)); }
Tensor Graph::cos(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Cos, x, std::move(name)); }
Tensor Graph::round(Tensor x, std::string name) { BUILDER; return b.unary(OpKind::Round, x, std::move(name)); }

Tensor Graph::clamp(Tensor x, Tensor min, Tensor max, std::string name) {
  BUILDER;
  const Node& nx = b.get(x, "clamp");
  const Node& lo = b.get(min, "clamp");
  const Node& hi = b.get(max, "clamp");
  b.requireSameType(nx, lo, "clamp");
  b.requireSameType(nx, hi, "clamp");
  // The shapes are broadcast pairwise: x with min, then that result with max. For example [4, 1],
  // [3] and [] give [4, 3]. The element type need not be floating point.
  Shape shape = broadcastShapes(broadcastShapes(nx.shape, lo.shape, "clamp"), hi.shape, "clamp");
  return b.add(OpKind::Clamp, {x.node(), min.node(), max.node()}, std::move(shape), nx.type, NoAttributes{},
               std::move(name));
}

Tensor Graph::cast(Tensor x, DataType type, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "cast");
  // The source type is not checked, and only the element type changes; the shape is kept.
  return b.add(OpKind::Cast, {x.node()}, n.shape, type, NoAttributes{}, std::move(name));
}

// --- shape operations

Tensor Graph::reshape(Tensor x, Shape shape, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "reshape");
  // Only the first -1 becomes the inferred axis. A second -1 falls into the < 1 branch and throws.
  int inferred = -1;
  std::optional<int64_t> known = 1;  // none once it passes int64, and so every count of elements
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1 && inferred < 0) {
      inferred = static_cast<int>(i);
    } else if (shape[i] < 1) {
      throw EngineError("reshape: bad target shape " + shapeString(shape) + " for " + shapeString(n.shape));
    } else if (known) {
      known = checkedProduct(*known, shape[i]);
    }
  }
  const int64_t count = elementCount(n.shape);
  // For input [2, 3, 4] (24 elements) and target [-1, 4], known is 4, so the inferred axis becomes
  // 6. With target [-1, 5], 24 % 5 != 0 leaves -1 in place, and the next check throws.
  if (known && inferred >= 0 && count % *known == 0) shape[inferred] = count / *known;
  // !known catches an overflowing product of the given dimensions. The inferred < 1 test catches
  // uneven division. The count comparison catches every other mismatch.
  if (!known || (inferred >= 0 && shape[inferred] < 1) || elementCount(shape) != count) {
    throw EngineError("reshape: cannot reshape " + shapeString(n.shape) + " to " + shapeString(shape));
  }
  return b.add(OpKind::Reshape, {x.node()}, std::move(shape), n.type, NoAttributes{}, std::move(name));
}

Tensor Graph::transpose(Tensor x, int dimension, int withDimension, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "transpose");
  const int rank = static_cast<int>(n.shape.size());
  const int d0 = normaliseAxis(dimension, rank, "transpose", n.shape);
  const int d1 = normaliseAxis(withDimension, rank, "transpose", n.shape);
  Shape shape = n.shape;
  std::swap(shape[d0], shape[d1]);
  return b.add(OpKind::Transpose, {x.node()}, std::move(shape), n.type,
               TransposeAttributes{std::min(d0, d1), std::max(d0, d1)}, std::move(name));
}

Tensor Graph::expandDims(Tensor x, int axis, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "expandDims");
  const int rank = static_cast<int>(n.shape.size());
  // The axis is normalised against rank + 1, so it may equal the rank. For [2, 3], axis 2 appends
  // the new axis, giving [2, 3, 1].
  const int a = normaliseAxis(axis, rank + 1, "expandDims", n.shape);
  Shape shape = n.shape;
  shape.insert(shape.begin() + a, 1);
  // An inserted unit axis moves no element: it is a reshape.
  return b.add(OpKind::Reshape, {x.node()}, std::move(shape), n.type, NoAttributes{}, std::move(name));
}

Tensor Graph::broadcast(Tensor x, Shape shape, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "broadcast");
  checkShape(shape, "broadcast");
  // The target shape is checked positive first, so broadcastsTo only sees valid extents.
  if (!broadcastsTo(n.shape, shape)) {
    throw EngineError("broadcast: shape " + shapeString(n.shape) + " does not broadcast to " + shapeString(shape));
  }
  return b.add(OpKind::Broadcast, {x.node()}, std::move(shape), n.type, NoAttributes{}, std::move(name));
}

Tensor Graph::concat(std::span<const Tensor> tensors, int axis, std::string name) {
  BUILDER;
  if (tensors.empty()) throw EngineError("concat: needs at least one tensor");
  const Node& first = b.get(tensors[0], "concat");
  const int rank = static_cast<int>(first.shape.size());
  const int a = normaliseAxis(axis, rank, "concat", first.shape);
  Shape shape = first.shape;
  // The axis extent starts at 0 and the loop adds every input's extent, including the first. For
  // example [2, 3] and [2, 5] on axis 1 give [2, 8].
  shape[a] = 0;
  std::vector<NodeId> inputs;
  for (const Tensor& t : tensors) {
    const Node& n = b.get(t, "concat");
    b.requireSameType(first, n, "concat");
    bool fits = n.shape.size() == first.shape.size();
    // Every input must have the first one's rank and the same extent on every axis except the
    // concatenation axis.
    for (int i = 0; fits && i < rank; ++i) fits = i == a || n.shape[i] == first.shape[i];
    if (!fits) {
      throw EngineError("concat: shapes " + shapeString(first.shape) + " and " + shapeString(n.shape) +
                        " differ outside axis " + std::to_string(a));
    }
    // The running extent is summed with overflow detection, so a sum past int64 throws instead of
    // wrapping.
    if (__builtin_add_overflow(shape[a], n.shape[a], &shape[a]))
      throw EngineError("concat: axis " + std::to_string(a) + " of the result does not fit in 64 bits");
    inputs.push_back(t.node());
  }
  return b.add(OpKind::Concat, std::move(inputs), std::move(shape), first.type, AxisAttributes{a}, std::move(name));
}

std::vector<Tensor> Graph::split(Tensor x, int numSplits, int axis, std::string name) {
  Shape inShape;
  int a;
  {
    BUILDER;
    const Node& n = b.get(x, "split");
    inShape = n.shape;
    a = normaliseAxis(axis, static_cast<int>(n.shape.size()), "split", n.shape);
    // numSplits < 1 is rejected before the modulo, so there is no division by zero.
    if (numSplits < 1 || n.shape[a] % numSplits != 0) {
      throw EngineError("split: axis " + std::to_string(a) + " of " + shapeString(n.shape) + " does not split into " +
                        std::to_string(numSplits) + " equal parts");
    }
  }
  const int64_t part = inShape[a] / numSplits;
  std::vector<Tensor> parts;
  // Each part is a separate Slice node, and all parts share the given name. For [6, 4] split 3 on
  // axis 0, the slices start at 0, 2 and 4 with length 2.
  for (int i = 0; i < numSplits; ++i) parts.push_back(slice(x, a, i * part, part, name));
  return parts;
}

Tensor Graph::slice(Tensor x, int axis, int64_t start, int64_t length, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "slice");
  const int a = normaliseAxis(axis, static_cast<int>(n.shape.size()), "slice", n.shape);
  // A negative start counts from the end of the axis: with extent 10, start -3 becomes 7.
  if (start < 0) start += n.shape[a];
  // Writing the bound as length > extent - start avoids forming start + length, which could
  // overflow.
  if (start < 0 || length < 1 || length > n.shape[a] - start) {
    throw EngineError("slice: start " + std::to_string(start) + " length " + std::to_string(length) +
                      " outside axis " + std::to_string(a) + " of " + shapeString(n.shape));
  }
  Shape shape = n.shape;
  shape[a] = length;
  return b.add(OpKind::Slice, {x.node()}, std::move(shape), n.type, SliceAttributes{a, start, length},
               std::move(name));
}

Tensor Graph::gatherAlongAxis(int axis, Tensor updates, Tensor indices, std::string name) {
  BUILDER;
  const Node& u = b.get(updates, "gatherAlongAxis");
  const Node& idx = b.get(indices, "gatherAlongAxis");
  if (idx.type != DataType::Int32) {
    throw EngineError("gatherAlongAxis: indices must be int32, got " + typeAndShape(idx));
  }
  const int rank = static_cast<int>(u.shape.size());
  const int a = normaliseAxis(axis, rank, "gatherAlongAxis", u.shape);
  bool fits = idx.shape.size() == u.shape.size();
  // On the gather axis, the indices may have any extent. On every other axis their extent may not
  // exceed the updates' extent. Index values themselves are not checked here.
  for (int i = 0; fits && i < rank; ++i) fits = i == a || idx.shape[i] <= u.shape[i];
  if (!fits) {
    throw EngineError("gatherAlongAxis: indices " + shapeString(idx.shape) + " do not fit updates " +
                      shapeString(u.shape) + " on axis " + std::to_string(a));
  }
  return b.add(OpKind::GatherAlongAxis, {updates.node(), indices.node()}, idx.shape, u.type, AxisAttributes{a},
               std::move(name));
}

// --- layers

namespace {
Tensor reduction(Builder& b, OpKind kind, const Tensor& x, std::vector<int> axes, std::string name) {
  const std::string op = opName(kind);
  const Node& n = b.get(x, op);
  b.requireFloat(n, op);
  const int rank = static_cast<int>(n.shape.size());
  // Axes are normalised, sorted and deduplicated. On rank 3, [-1, 2] both name the last axis and
  // become [2]. An empty list leaves the shape as it is.
  for (int& a : axes) a = normaliseAxis(a, rank, op, n.shape);
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  Shape shape = n.shape;
  for (int a : axes) shape[a] = 1;
  return b.add(kind, {x.node()}, std::move(shape), n.type, AxesAttributes{std::move(axes)}, std::move(name));
}
}  // namespace

Tensor Graph::mean(Tensor x, std::vector<int> axes, std::string name) {
  BUILDER;
  return reduction(b, OpKind::Mean, x, std::move(axes), std::move(name));
}

Tensor Graph::variance(Tensor x, std::vector<int> axes, std::string name) {
  BUILDER;
  return reduction(b, OpKind::Variance, x, std::move(axes), std::move(name));
}

Tensor Graph::normalization(Tensor x, Tensor mean, Tensor variance, Tensor gamma, Tensor beta, float epsilon,
                            std::string name) {
  BUILDER;
  const Node& nx = b.get(x, "normalization");
  b.requireFloat(nx, "normalization");
  Shape shape = nx.shape;
  std::vector<NodeId> inputs{x.node()};
  // Inputs are kept in the order x, mean, variance, gamma, beta. Each parameter must match x's
  // type and is broadcast into the running shape, so the result can be larger than x.
  for (const Tensor* t : {&mean, &variance, &gamma, &beta}) {
    const Node& n = b.get(*t, "normalization");
    b.requireSameType(nx, n, "normalization");
    shape = broadcastShapes(shape, n.shape, "normalization");
    inputs.push_back(t->node());
  }
  return b.add(OpKind::Normalization, std::move(inputs), std::move(shape), nx.type,
               NormalizationAttributes{epsilon}, std::move(name));
}

Tensor Graph::matrixMultiplication(Tensor primary, Tensor secondary, std::string name) {
  BUILDER;
  const Node& a = b.get(primary, "matrixMultiplication");
  const Node& c = b.get(secondary, "matrixMultiplication");
  b.requireFloat(a, "matrixMultiplication");
  b.requireSameType(a, c, "matrixMultiplication");
  // Both operands need rank 2 or more, and the primary's last extent must equal the secondary's
  // second-to-last.
  if (a.shape.size() < 2 || c.shape.size() < 2 || a.shape.back() != c.shape[c.shape.size() - 2]) {
    throw EngineError("matrixMultiplication: shapes " + shapeString(a.shape) + " and " + shapeString(c.shape) +
                      " do not multiply");
  }
  Shape batchA(a.shape.begin(), a.shape.end() - 2), batchB(c.shape.begin(), c.shape.end() - 2);
  Shape shape;
  // A broadcast failure is rethrown with a message naming both full shapes. For example [5, 1, 2,
  // 3] with [4, 3, 7] has batch axes [5, 1] and [] that broadcast to [5, 1], so the result is [5,
  // 1, 2, 7].
  try {
    shape = broadcastShapes(batchA, batchB, "matrixMultiplication");
  } catch (const EngineError&) {
    throw EngineError("matrixMultiplication: batch axes of " + shapeString(a.shape) + " and " +
                      shapeString(c.shape) + " do not broadcast");
  }
  shape.push_back(a.shape[a.shape.size() - 2]);
  shape.push_back(c.shape.back());
  return b.add(OpKind::MatrixMultiplication, {primary.node(), secondary.node()}, std::move(shape), a.type,
               NoAttributes{}, std::move(name));
}

Tensor Graph::softMax(Tensor x, int axis, std::string name) {
  BUILDER;
  const Node& n = b.get(x, "softMax");
  b.requireFloat(n, "softMax");
  const int a = normaliseAxis(axis, static_cast<int>(n.shape.size()), "softMax", n.shape);
  return b.add(OpKind::SoftMax, {x.node()}, n.shape, n.type, AxisAttributes{a}, std::move(name));
}

Tensor Graph::convolution2D(Tensor source, Tensor weights, const Convolution2DDescriptor& d, std::string name) {
  BUILDER;
  const Node& s = b.get(source, "convolution2D");
  const Node& w = b.get(weights, "convolution2D");
  b.requireFloat(s, "convolution2D");
  b.requireSameType(s, w, "convolution2D");
  const std::string shapes = " (source " + shapeString(s.shape) + ", weights " + shapeString(w.shape) + ")";
  if (s.shape.size() != 4 || w.shape.size() != 4) {
    throw EngineError("convolution2D: needs NHWC source and OIHW weights" + shapes);
  }
  if (d.strideX < 1 || d.strideY < 1 || d.dilationX < 1 || d.dilationY < 1 || d.groups < 1 ||
      d.paddingLeft < 0 || d.paddingRight < 0 || d.paddingTop < 0 || d.paddingBottom < 0) {
    throw EngineError("convolution2D: strides, dilations and groups must be positive, paddings not negative" + shapes);
  }
  // If checkedProduct has nothing because of overflow, the comparison fails and throws. For
  // example source [1, 32, 32, 8] with groups 2 needs weights [O, 4, kh, kw] with O even.
  if (s.shape[3] != checkedProduct(w.shape[1], d.groups) || w.shape[0] % d.groups != 0) {
    throw EngineError("convolution2D: channels do not match with " + std::to_string(d.groups) + " groups" + shapes);
  }
  const int64_t height = kernels::convolutionOutputExtent(s.shape[1], d.paddingTop, d.paddingBottom, w.shape[2],
                                                         d.dilationY, d.strideY);
  const int64_t width = kernels::convolutionOutputExtent(s.shape[2], d.paddingLeft, d.paddingRight, w.shape[3],
                                                        d.dilationX, d.strideX);
  // An extent below 1 means the dilated kernel does not fit in the padded source along that axis.
  if (height < 1 || width < 1) {
    throw EngineError("convolution2D: kernel larger than the padded source" + shapes);
  }
  Shape shape{s.shape[0], height, width, w.shape[0]};
  return b.add(OpKind::Convolution2D, {source.node(), weights.node()}, std::move(shape), s.type,
               ConvolutionAttributes{d}, std::move(name));
}

Tensor Graph::resizeNearest(Tensor x, int64_t height, int64_t width, bool centerResult, bool alignCorners,
                            std::string name) {
  BUILDER;
  const Node& n = b.get(x, "resizeNearest");
  // Batch and channels are kept, and any element type is accepted. The two flags are only stored
  // as attributes for the kernels.
  if (n.shape.size() != 4 || height < 1 || width < 1) {
    throw EngineError("resizeNearest: needs an NHWC tensor and a positive size, got " + shapeString(n.shape) +
                      " to " + std::to_string(height) + "x" + std::to_string(width));
  }
  Shape shape{n.shape[0], height, width, n.shape[3]};
  return b.add(OpKind::ResizeNearest, {x.node()}, std::move(shape), n.type,
               ResizeAttributes{centerResult, alignCorners}, std::move(name));
}

Tensor Graph::randomTensor(Shape shape, const RandomDescriptor& d, uint64_t seed, std::string name) {
  BUILDER;
  checkShape(shape, "randomTensor");
  if (!isFloatingPoint(d.dataType)) {
    throw EngineError(std::string("randomTensor: normal values need a floating-point type, got ") +
                      dataTypeName(d.dataType));
  }
  // The node has no inputs. Its mean, standard deviation and seed are all stored in its
  // attributes.
  return b.add(OpKind::RandomTensor, {}, std::move(shape), d.dataType,
               RandomAttributes{d.mean, d.standardDeviation, seed}, std::move(name));
}

#undef BUILDER

}  // namespace tavik::engine
