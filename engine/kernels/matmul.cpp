/*
 * Builds and runs a oneDNN matrix product C = A x B with batch broadcasting, an optional bias and
 * scale, and the epilogue chain. Construction aligns the two shapes to one rank and checks them,
 * folds A's rows into one axis where B is a single matrix, marks operands whose strides oneDNN
 * cannot use for gathering, assembles the post-ops, picks a primitive and binds memories, packing
 * a constant B once through packConstant. Each run stages A and a non-constant B into scratch
 * where needed, points the prebound memories at the caller's buffers and executes the primitive.
 */
#include "engine/kernels/matmul.h"

#include <algorithm>
#include <unordered_map>

#include "engine/kernels/dnnl_context.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

using dnnl::memory;
using Dims = memory::dims;

// One operand as oneDNN will see it: the caller's view with broadcast axes shrunk to 1, and
// whether it must first be gathered into a dense copy.
struct Operand {
  // The operand as oneDNN sees it, after batch alignment, broadcast shrinking or row folding.
  StridedShape view;
  // Set when the operand is copied densely into scratch before each run: its matrix strides are
  // unusable, A is broadcast over a real batch axis, or the first primitive chosen was a reference
  // implementation.
  bool gather = false;
};

bool matrixStridesUsable(const Strides& s, size_t rank) {
  // oneDNN's fast paths need one of the two matrix axes to be unit-stride.
  const int64_t rows = s[rank - 2], cols = s[rank - 1];
  // Only the last two axes matter; a zero stride on either rules the view out. Strides ending {64,
  // 1} or {1, 64} (transposed) pass, {64, 2} fails.
  return rows != 0 && cols != 0 && (rows == 1 || cols == 1);
}

// Pads `view` to `rank` axes with leading broadcast axes and shrinks stride-0 batch axes to 1.
StridedShape alignBatch(const StridedShape& view, size_t rank) {
  const Strides given = view.effectiveStrides();
  StridedShape out;
  // New leading axes get size 1 and stride 0, like broadcast axes: a dense [3,4] view aligned to
  // rank 4 becomes shape [1,1,3,4] with strides [0,0,4,1].
  out.shape.assign(rank - view.shape.size(), 1);
  out.strides.assign(rank - view.shape.size(), 0);
  out.shape.insert(out.shape.end(), view.shape.begin(), view.shape.end());
  out.strides.insert(out.strides.end(), given.begin(), given.end());
  // Only batch axes are shrunk; a stride-0 matrix axis keeps its size and matrixStridesUsable then
  // rejects it.
  for (size_t i = 0; i + 2 < rank; ++i) {
    if (out.strides[i] == 0) out.shape[i] = 1;
  }
  return out;
}

// oneDNN wants well-formed strides even on size-1 axes.
Strides tidyStrides(const StridedShape& view) {
  Strides s = view.strides;
  int64_t extent = 1;
  // Innermost first, each size-1 axis takes the extent covered so far: shape [2,1,3] with strides
  // [3,0,1] gives extent 3 after the last axis, stride 3 for the middle one, then [3,3,1].
  for (size_t i = view.shape.size(); i-- > 0;) {
    if (view.shape[i] == 1) s[i] = extent;
    extent = std::max(extent, s[i] * view.shape[i]);
  }
  return s;
}

memory::desc plainDesc(const StridedShape& view, memory::data_type type, bool dense) {
  const Dims dims(view.shape.begin(), view.shape.end());
  // With dense the strides are recomputed row-major from the shape, describing the gathered copy
  // rather than the caller's view.
  if (dense) return memory::desc(dims, type, Dims(denseStrides(view.shape)));
  const Strides s = tidyStrides(view);
  return memory::desc(dims, type, Dims(s.begin(), s.end()));
}

// Merges [batch..., M, K] into [batch * M, K] when the strides allow it.
std::optional<StridedShape> foldRows(const StridedShape& a) {
  const size_t rank = a.shape.size();
  int64_t rows = 1;
  int64_t innerStride = a.strides[rank - 2];
  int64_t innerSize = 1;
  // From M outward, size-1 axes are skipped and each further axis must step exactly over the block
  // merged so far. Dense [2,3,4,K] with strides [12K,4K,K,1]: 4K = K*4, 12K = K*12, so it folds to
  // [24,K] with strides {K,1}.
  for (size_t i = rank - 1; i-- > 0;) {
    if (a.shape[i] == 1) continue;
    if (innerSize != 1 && a.strides[i] != innerStride * innerSize) return std::nullopt;
    if (innerSize == 1) innerStride = a.strides[i];
    innerSize *= a.shape[i];
    rows *= a.shape[i];
  }
  // K's stride is kept as given.
  return StridedShape({rows, a.shape[rank - 1]}, {innerStride, a.strides[rank - 1]});
}

// Brings `source` into `slot`'s scratch in the layout `op` promises oneDNN, or returns it as is.
void* stageOperand(const float* source, const Operand& op, ComputePrecision precision, ScratchSlot slot) {
  // In bfloat16 precision every operand is rounded into a dense bfloat16 copy whatever its gather
  // flag, matching the dense descriptors choosePrimitive uses for bfloat16.
  if (precision == ComputePrecision::BFloat16) {
    auto* staged = reinterpret_cast<uint16_t*>(scratch(slot, elementCount(op.view.shape) * sizeof(uint16_t)));
    gatherDenseBFloat16(source, op.view, staged);
    return staged;
  }
  // Float32 operands with usable strides go to oneDNN in place; the handle type is non-const,
  // hence the cast.
  if (!op.gather) return const_cast<float*>(source);
  auto* staged = reinterpret_cast<float*>(scratch(slot, elementCount(op.view.shape) * sizeof(float)));
  gatherDense(source, op.view, staged);
  return staged;
}

}  // namespace

// Everything a prepared product keeps: the chosen layouts, the primitive, and memories whose data
// handles run rewrites on each call through the args map.
struct MatMul::State {
  MatMulSpec spec;
  Operand a;
  Operand b;
  Shape outputShape;
  // Used to copy the residual into C before a run.
  int64_t outputCount = 0;
  bool constantB = false;
  // Set when a bias meets a scale other than 1, so that the bias is added after the scale as a
  // binary post-op rather than as the primitive's own bias.
  bool biasAsPostOp = false;
  // Owned here because biasMemory points into it.
  std::vector<float> bias;
  dnnl::matmul primitive;
  dnnl::matmul::primitive_desc pd;
  // Holds the packed weights alive; other products packing the same keyed constant into the same
  // layout may share them.
  std::shared_ptr<memory> packedB;
  memory aMemory, bMemory, cMemory, biasMemory, multiplierMemory;
  // Filled once in bindMemory; runPrimitive adds the scratchpad entry on each run.
  std::unordered_map<int, memory> args;

  // The oneDNN implementation for the operands' layouts (dense copies where strided ones would
  // land on its reference code).
  void choosePrimitive(const dnnl::primitive_attr& attr, memory::data_type type, const memory::desc& cDesc,
                       const memory::desc& biasDesc, bool bias);
  // The primitive's arguments: memories bound at run time, B packed once when constant.
  void bindMemory(const ConstantData* b, const memory::desc& dstDesc, const memory::desc& biasDesc, bool bias,
                  int multiplierArgument);
};

// B comes with every run.
MatMul::MatMul(const MatMulSpec& spec, std::optional<ConstantData> bias) { prepare(spec, nullptr, bias); }

// B is packed once here into the primitive's preferred layout.
MatMul::MatMul(const MatMulSpec& spec, const ConstantData& b, std::optional<ConstantData> bias) {
  prepare(spec, &b, bias);
}

MatMul::~MatMul() = default;

const Shape& MatMul::outputShape() const { return state_->outputShape; }


namespace {

// The operands aligned to one rank and C's shape; the spec's shapes checked.
struct AlignedShapes {
  StridedShape a, b;
  Shape output;
  size_t rank = 0;
  int64_t m = 0, k = 0, n = 0;
};

AlignedShapes alignShapes(const MatMulSpec& spec) {
  spec.a.validate("matrix product A");
  spec.b.validate("matrix product B");
  if (spec.a.rank() < 2 || spec.b.rank() < 2) {
    throw EngineError("matrix product needs operands of rank 2 or more, got " + shapeString(spec.a.shape) +
                      " and " + shapeString(spec.b.shape));
  }
  AlignedShapes s;
  // The smaller operand is padded with leading broadcast axes to the larger rank.
  s.rank = static_cast<size_t>(std::max(spec.a.rank(), spec.b.rank()));
  const size_t rank = s.rank;
  if (rank > DNNL_MAX_NDIMS) throw EngineError("matrix product of rank above 12");
  s.a = alignBatch(spec.a, rank);
  s.b = alignBatch(spec.b, rank);
  s.m = s.a.shape[rank - 2], s.k = s.a.shape[rank - 1], s.n = s.b.shape[rank - 1];
  if (s.b.shape[rank - 2] != s.k) {
    throw EngineError("matrix product inner sizes differ: " + shapeString(spec.a.shape) + " x " +
                      shapeString(spec.b.shape));
  }
  // The output's batch axes come from the original shapes: a stride-0 axis still has its size.
  const Shape paddedA = alignBatch(StridedShape(spec.a.shape), rank).shape;
  const Shape paddedB = alignBatch(StridedShape(spec.b.shape), rank).shape;
  for (size_t i = 0; i + 2 < rank; ++i) {
    const int64_t x = paddedA[i], y = paddedB[i];
    if (x != y && x != 1 && y != 1) {
      throw EngineError("matrix product batch axes do not broadcast: " + shapeString(spec.a.shape) +
                        " x " + shapeString(spec.b.shape));
    }
    // Size 1 broadcasts against the other side: batch axes [2,1] and [1,3] give [2,3].
    s.output.push_back(x == 1 ? y : x);
  }
  s.output.push_back(s.m);
  s.output.push_back(s.n);
  return s;
}

// The operands as oneDNN will see them and the shape of the product it computes: rows folded
// into one axis where B is one matrix, gathered copies where the strides are of no use to it.
struct Layout {
  Operand a, b;
  Shape destination;
};

// Takes the shapes by value and edits the copy.
Layout chooseLayout(AlignedShapes s) {
  const size_t rank = s.rank;
  // oneDNN takes C's batch from A and B, so an axis both broadcast over (stride-0 views on
  // both sides) stays full-size in A, which is then gathered.
  for (size_t i = 0; i + 2 < rank; ++i) {
    // A stride-0 A [4,M,K] against B [K,N] aligns to A [1,M,K]; the axis goes back to 4 with
    // stride 0, and aHasZeroStride then forces a gather.
    if (s.a.shape[i] == 1 && s.b.shape[i] == 1 && s.output[i] != 1) {
      s.a.shape[i] = s.output[i];
      s.a.strides[i] = 0;
    }
  }
  bool bIsMatrix = true;
  for (size_t i = 0; i + 2 < rank; ++i) bIsMatrix = bIsMatrix && s.b.shape[i] == 1;
  bool aHasZeroStride = false;
  for (size_t i = 0; i + 2 < rank; ++i) aHasZeroStride = aHasZeroStride || (s.a.strides[i] == 0 && s.a.shape[i] > 1);
  std::optional<StridedShape> folded;
  // Folding needs B shared by every row of A and a contiguous row block, and only helps above rank
  // 2.
  if (bIsMatrix && !aHasZeroStride && rank > 2) folded = foldRows(s.a);
  Layout layout;
  layout.destination = s.output;
  if (folded) {
    s.a = *folded;
    s.b = StridedShape({s.k, s.n}, {s.b.strides[rank - 2], s.b.strides[rank - 1]});
    // C is dense row-major, so [batch*M, N] holds the same bytes as the full output: A [2,3,M,K] x
    // B [K,N] is computed as [6M, N].
    layout.destination = {s.a.shape[0], s.n};
  }
  const size_t opRank = s.a.shape.size();
  // After folding the operand rank may be 2.
  layout.a = {s.a, !matrixStridesUsable(s.a.strides, opRank) || aHasZeroStride};
  layout.b = {s.b, !matrixStridesUsable(s.b.strides, opRank)};
  return layout;
}

memory::desc denseDesc(const Shape& shape, memory::data_type type) {
  return memory::desc(Dims(shape.begin(), shape.end()), type, Dims(denseStrides(shape)));
}

// The bias as a [1, ..., 1, N] operand of the destination's rank.
memory::desc biasDescOf(size_t rank, int64_t n) {
  // The rank follows A's view, folded or not, so it matches the destination's.
  Shape dims(rank, 1);
  dims.back() = n;
  return denseDesc(dims, memory::data_type::f32);
}

// The post-op chain: the scale (with the bias after it, when both), the activation, the
// multiplier and the residual. Returns the multiplier's argument (0 without one).
int appendPostOps(dnnl::primitive_attr& attr, const MatMulSpec& spec, bool biasAsPostOp,
                  const memory::desc& biasDesc, const memory::desc& dstDesc) {
  dnnl::post_ops ops;
  // With a bias post-op the scale must come first as a linear step so that out = scale * AB +
  // bias; otherwise it goes into the output scales and leaves the chain shorter.
  if (spec.scale != 1.0f) {
    if (biasAsPostOp) {
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, spec.scale, 0.0f);
      // This binary step is post-op 1, the index bindMemory binds the bias under.
      ops.append_binary(dnnl::algorithm::binary_add, biasDesc);
    } else {
      attr.set_output_scales(0, {spec.scale});
    }
  }
  appendActivation(ops, spec.activation, spec.activationScale);
  const int multiplierArgument = spec.multiplier ? appendMultiplier(ops, dstDesc) : 0;
  // The sum adds what C already holds, which is why run first copies the residual into C.
  if (spec.residual) ops.append_sum(1.0f);
  attr.set_post_ops(ops);
  return multiplierArgument;
}

}  // namespace

// Shared by both constructors; state_ is set only after every step has succeeded.
void MatMul::prepare(const MatMulSpec& spec, const ConstantData* constantB,
                     const std::optional<ConstantData>& bias) {
  auto s = std::make_unique<State>();
  s->spec = spec;
  s->constantB = constantB != nullptr;
  const AlignedShapes shapes = alignShapes(spec);
  s->outputShape = shapes.output;
  s->outputCount = elementCount(s->outputShape);
  const Layout layout = chooseLayout(shapes);
  s->a = layout.a;
  s->b = layout.b;

  const auto type = computeType(spec.precision);
  if (spec.bfloat16Output && !spec.writesBFloat16()) {
    throw EngineError("a matrix product writes bfloat16 only in bfloat16 precision and without a residual");
  }
  const memory::desc dstDesc = denseDesc(layout.destination, memory::data_type::f32);
  // The multiplier stays described as float32 of the destination shape even when C is bfloat16.
  const memory::desc cDesc = spec.bfloat16Output ? denseDesc(layout.destination, memory::data_type::bf16) : dstDesc;
  const memory::desc biasDesc = biasDescOf(s->a.view.shape.size(), shapes.n);
  if (bias) s->bias = denseFloat32(*bias, StridedShape({shapes.n}));
  s->biasAsPostOp = bias && spec.scale != 1.0f;
  // A scale of 0.5 with a bias and GELU at scale 2 would need two linear eltwise steps.
  if (s->biasAsPostOp && spec.activation != Activation::None && spec.activationScale != 1.0f) {
    // Both would be linear post-ops, which one chain cannot hold twice (see appendActivation).
    throw EngineError("matrix product with a scale, a bias and a scaled activation is not supported");
  }
  dnnl::primitive_attr attr;
  // User mode lets runPrimitive supply the scratchpad from the shared per-thread scratch.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  const int multiplierArgument = appendPostOps(attr, spec, s->biasAsPostOp, biasDesc, dstDesc);

  s->choosePrimitive(attr, type, cDesc, biasDesc, bias.has_value());
  s->bindMemory(constantB, dstDesc, biasDesc, bias.has_value(), multiplierArgument);
  state_ = std::move(s);
}

void MatMul::State::choosePrimitive(const dnnl::primitive_attr& attr, memory::data_type type,
                                    const memory::desc& cDesc, const memory::desc& biasDesc, bool bias) {
  State& s = *this;
  const bool bf16 = spec.precision == ComputePrecision::BFloat16;
  const StridedShape& a = s.a.view;
  const StridedShape& b = s.b.view;
  auto makePd = [&](bool denseA, bool denseB) {
    const memory::desc aDesc = plainDesc(a, type, denseA);
    // A constant B is described with format any so oneDNN chooses its packed layout, which
    // bindMemory then reorders into.
    const memory::desc bDesc = s.constantB ? memory::desc(Dims(b.shape.begin(), b.shape.end()), type, memory::format_tag::any)
                                           : plainDesc(b, type, denseB);
    const bool nativeBias = bias && !s.biasAsPostOp;
    const dnnl::matmul::desc desc = nativeBias ? dnnl::matmul::desc(aDesc, bDesc, biasDesc, cDesc)
                                               : dnnl::matmul::desc(aDesc, bDesc, cDesc);
    return dnnl::matmul::primitive_desc(desc, attr, cpuEngine());
  };
  // In bfloat16 both operands are always dense, as stageOperand always writes dense copies.
  const bool denseA = bf16 || s.a.gather;
  const bool denseB = bf16 || s.b.gather;
  try {
    s.pd = makePd(denseA, denseB);
    // Unusual strides can land on the reference implementation; a dense copy is faster then.
    if (std::string(s.pd.impl_info_str()).find("ref") != std::string::npos && (!denseA || !denseB)) {
      s.a.gather = true;
      if (!s.constantB) s.b.gather = true;
      s.pd = makePd(true, true);
    }
  } catch (const dnnl::error& e) {
    throw EngineError(std::string("matrix product not supported by oneDNN: ") + e.what());
  }
  s.primitive = dnnl::matmul(s.pd);
}

void MatMul::State::bindMemory(const ConstantData* constantB, const memory::desc& dstDesc,
                               const memory::desc& biasDesc, bool bias, int multiplierArgument) {
  State& s = *this;
  // No data yet: run sets each handle before executing.
  s.aMemory = memory(s.pd.src_desc(), cpuEngine(), DNNL_MEMORY_NONE);
  s.cMemory = memory(s.pd.dst_desc(), cpuEngine(), DNNL_MEMORY_NONE);
  if (constantB) {
    const StridedShape& b = s.b.view;
    const memory::desc plain = denseDesc(b.shape, memory::data_type::f32);
    // weights_desc is the layout oneDNN chose for format any.
    s.packedB = packConstant(*constantB, b, plain, s.pd.weights_desc());
    s.bMemory = *s.packedB;
  } else {
    s.bMemory = memory(s.pd.weights_desc(), cpuEngine(), DNNL_MEMORY_NONE);
  }
  s.args[DNNL_ARG_SRC] = s.aMemory;
  s.args[DNNL_ARG_WEIGHTS] = s.bMemory;
  s.args[DNNL_ARG_DST] = s.cMemory;
  if (s.spec.multiplier) {
    s.multiplierMemory = memory(dstDesc, cpuEngine(), DNNL_MEMORY_NONE);
    // The argument index from appendMultiplier encodes the post-op's position in the chain.
    s.args[multiplierArgument] = s.multiplierMemory;
  }
  if (bias) {
    s.biasMemory = memory(biasDesc, cpuEngine(), s.bias.data());
    // The bias memory points into s.bias, which is not resized afterwards.
    s.args[s.biasAsPostOp ? (DNNL_ARG_ATTR_MULTIPLE_POST_OP(1) | DNNL_ARG_SRC_1) : DNNL_ARG_BIAS] = s.biasMemory;
  }
}

std::string MatMul::describe() const {
  const State& s = *state_;
  std::string text = "matmul " + shapeString(s.spec.a.shape) + " x " + shapeString(s.spec.b.shape) +
                     (s.constantB ? " (packed)" : "") + " -> " + shapeString(s.outputShape) + " " +
                     precisionName(s.spec.precision) + (s.spec.bfloat16Output ? " out bf16" : "");
  if (s.spec.scale != 1.0f) text += " *" + std::to_string(s.spec.scale);
  // The bias shows as present exactly when a bias copy is held.
  return text + describeEpilogue(s.spec.epilogueParts(!s.bias.empty())) + " [" + s.pd.impl_info_str() + "]";
}

// Whether A may arrive already rounded to bfloat16 and be used as is, with no staging pass.
bool MatMulSpec::takesBFloat16A() const {
  if (precision != ComputePrecision::BFloat16 || !a.isDense() || a.rank() < 2 || b.rank() < 2) return false;
  const int64_t m = a.shape[a.shape.size() - 2], k = a.shape.back(), n = b.shape.back();
  // Empty products are refused, which also keeps the division below away from zero.
  if (m * k == 0 || m * n == 0) return false;
  // C's batch axes: A's and B's aligned from the right, each of size 1 where the other is not.
  int64_t batch = 1;
  const size_t rank = std::max(a.shape.size(), b.shape.size());
  // Counting from the right, i = 2 is the first batch axis.
  for (size_t i = 2; i < rank; ++i) {
    const int64_t x = i < a.shape.size() ? a.shape[a.shape.size() - 1 - i] : 1;
    const int64_t y = i < b.shape.size() ? b.shape[b.shape.size() - 1 - i] : 1;
    batch *= x == 1 ? y : x;
  }
  // A must cover C's full batch itself: A [4,M,K] x B [K,N] gives 4 = 4, true; A [M,K] x B [4,K,N]
  // gives 1 against 4, false.
  return elementCount(a.shape) / (m * k) == batch;
}

bool MatMul::acceptsBFloat16A() const { return state_->spec.takesBFloat16A(); }

void* MatMul::stagedA(const float* a) {
  // The null check comes before staging reads the source.
  if (!a) throw EngineError("matrix product run without an operand");
  State& s = *state_;
  return stageOperand(a, s.a, s.spec.precision, ScratchSlot::OperandA);
}

const uint16_t* MatMul::checkedBFloat16A(const uint16_t* a) const {
  // The bfloat16 source is passed straight to oneDNN, so the density and batch checks in
  // takesBFloat16A must hold.
  if (!acceptsBFloat16A()) throw EngineError("this matrix product takes A in float32: " + describe());
  if (!a) throw EngineError("matrix product run without an operand");
  return a;
}

void MatMul::execute(const float* a, const float* b, float* c, const float* residual, const float* multiplier) {
  run(stagedA(a), b, c, false, residual, multiplier);
}

void MatMul::executeBFloat16A(const uint16_t* a, const float* b, float* c, const float* residual,
                              const float* multiplier) {
  run(const_cast<uint16_t*>(checkedBFloat16A(a)), b, c, false, residual, multiplier);
}

// The bfloat16-C overloads take no residual, since writesBFloat16 excludes one.
void MatMul::execute(const float* a, const float* b, uint16_t* c, const float* multiplier) {
  run(stagedA(a), b, c, true, nullptr, multiplier);
}

void MatMul::executeBFloat16A(const uint16_t* a, const float* b, uint16_t* c, const float* multiplier) {
  run(const_cast<uint16_t*>(checkedBFloat16A(a)), b, c, true, nullptr, multiplier);
}

void MatMul::run(void* stagedA, const float* b, void* c, bool bfloat16C, const float* residual,
                 const float* multiplier) {
  State& s = *state_;
  if (!c || (!s.constantB && !b)) throw EngineError("matrix product run without an operand");
  // The memory descriptors were fixed at construction, so the output type must match the spec.
  if (bfloat16C != s.spec.bfloat16Output) {
    throw EngineError(std::string("this matrix product writes C in ") + (s.spec.bfloat16Output ? "bfloat16" : "float32") +
                      ": " + describe());
  }
  if (s.spec.multiplier) {
    if (!multiplier) throw EngineError("matrix product with a multiplier run without it");
    // Rebound each run, as the multiplier buffer may change between calls.
    s.multiplierMemory.set_data_handle(const_cast<float*>(multiplier));
  }
  if (s.spec.residual) {
    if (!residual) throw EngineError("matrix product with a residual run without it");
    float* out = static_cast<float*>(c);
    // The sum post-op adds C's prior contents, so the residual is copied in first; an in-place
    // residual already sits there.
    if (residual != out) copyFloats(residual, out, s.outputCount);
  }
  s.aMemory.set_data_handle(stagedA);
  // B is staged after A, into a slot of its own, so A's staged copy stays intact.
  if (!s.constantB) s.bMemory.set_data_handle(stageOperand(b, s.b, s.spec.precision, ScratchSlot::OperandB));
  s.cMemory.set_data_handle(c);
  // runPrimitive attaches the scratchpad and waits on the stream, so C is complete on return.
  runPrimitive(s.primitive, s.pd.scratchpad_desc(), s.args);
}

}  // namespace tavik::engine::kernels
