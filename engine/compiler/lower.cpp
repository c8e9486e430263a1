// Each IR node becomes a view of a buffer: view operations (reshape, transpose, broadcast,
// slice) only change strides; every other node becomes a step that writes a new buffer.
#include "engine/compiler/lower.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "engine/compiler/elementwise_step.h"
#include "engine/compiler/kernel_steps.h"
#include "engine/compiler/layer_steps.h"
#include "engine/compiler/reference.h"
#include "engine/compiler/shape_rules.h"
#include "engine/compiler/value_decoding.h"

namespace tavik::engine {

namespace {

// The view a view operation makes of its input's view, or none when it needs dense data that
// the input is not.
std::optional<View> applyViewOp(const Node& node, const View& in) {
  View v = in;
  switch (node.kind) {
    case OpKind::Reshape:
      if (!in.isDense()) return std::nullopt;
      return denseView(in.buffer, node.shape, in.offset);
    case OpKind::Transpose: {
      const auto& t = node.as<TransposeAttributes>();
      std::swap(v.shape[t.first], v.shape[t.second]);
      std::swap(v.strides[t.first], v.strides[t.second]);
      return v;
    }
    case OpKind::Broadcast:
      return broadcastView(in, node.shape);
    case OpKind::Slice: {
      const auto& s = node.as<SliceAttributes>();
      v.offset += s.start * v.strides[s.axis];
      v.shape[s.axis] = s.length;
      return v;
    }
    default:
      return std::nullopt;
  }
}

class Lowering {
 public:
  Lowering(const Program& program, Plan& plan)
      : program_(program), ir_(program.ir), plan_(plan), views_(ir_.nodes.size()) {}

  void run() {
    for (size_t f = 0; f < program_.feeds.size(); ++f) {
      const NodeId id = program_.feeds[f];
      View v;
      if (id.valid()) {
        v = denseView(newArena(elementCount(ir_[id].shape)), ir_[id].shape);
        views_[id.value] = v;
      }
      plan_.feedViews.push_back(v);
    }
    users_ = usersOf(ir_);
    isTarget_.assign(ir_.nodes.size(), 0);
    for (NodeId t : program_.targets) isTarget_[t.value] = 1;
    writtenInPlace_.assign(ir_.nodes.size(), 0);
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i) lowerNode(NodeId{i});
    for (NodeId t : program_.targets) {
      plan_.targetViews.push_back(value(t));
      plan_.targetTypes.push_back(ir_[t].type);
    }
  }

 private:
  int newArena(int64_t elements, bool bfloat16 = false) {
    plan_.buffers.push_back(PlanBuffer{BufferKind::Arena, elements, 0, {}, bfloat16});
    return static_cast<int>(plan_.buffers.size() - 1);
  }

  int newConstant(std::vector<uint32_t> words) {
    const int64_t n = static_cast<int64_t>(words.size());
    plan_.buffers.push_back(PlanBuffer{BufferKind::Constant, n, 0, std::move(words)});
    return static_cast<int>(plan_.buffers.size() - 1);
  }

  // A constant's values in the plan's 4-byte form; a splat is one element seen with stride 0.
  View constantView(const Node& node) {
    const auto& c = node.as<ConstantAttributes>();
    std::vector<uint32_t> words(c.splat ? 1 : static_cast<size_t>(elementCount(node.shape)));
    decodeConstant(c, node.type, words.size(), words.data());
    const int buffer = newConstant(std::move(words));
    if (c.splat) return View{buffer, 0, node.shape, std::vector<int64_t>(node.shape.size(), 0)};
    return denseView(buffer, node.shape);
  }

  View value(NodeId id) {
    // The view operations not made yet down to their base, then made from the base up: a chain
    // of views may be as long as the graph, so no recursion.
    std::vector<NodeId> chain;
    NodeId base = id;
    while (views_[base.value].buffer < 0 && isViewOperation(ir_[base].kind)) {
      chain.push_back(base);
      base = ir_[base].inputs[0];
    }
    if (views_[base.value].buffer < 0) {
      if (ir_[base].kind != OpKind::Constant)
        throw EngineError("compile: internal error, %" + std::to_string(base.value) + " used before it is made");
      views_[base.value] = constantView(ir_[base]);
    }
    for (size_t i = chain.size(); i-- > 0;) {
      const Node& node = ir_[chain[i]];
      const View in = views_[node.inputs[0].value];
      std::optional<View> made = applyViewOp(node, in);
      views_[chain[i].value] = made ? *made : *applyViewOp(node, copyToDense(in));
    }
    return views_[id.value];
  }

  View dense(NodeId id) {
    const View v = value(id);
    return v.isDense() ? v : copyToDense(v);
  }

  View copyToDense(const View& in) {
    if (plan_.buffers[in.buffer].bfloat16)
      throw EngineError("compile: internal error, a bfloat16 value would be copied as float32");
    const View out = denseView(newArena(in.elements()), in.shape);
    ElementwiseProgram copy;
    copy.inputTypes = {DataType::Float32};
    plan_.steps.push_back(std::make_unique<ElementwiseStep>(copy, std::vector<View>{in}, out));
    return out;
  }

  // A constant reached through view operations, as bytes the kernels can pack.
  std::optional<ConstantOperand> constantOperand(NodeId id) const {
    std::vector<NodeId> views;  // from `id` down, without recursion (see value)
    while (isViewOperation(ir_[id].kind)) {
      views.push_back(id);
      id = ir_[id].inputs[0];
    }
    const Node& node = ir_[id];
    if (node.kind != OpKind::Constant || !isFloatingPoint(node.type)) return std::nullopt;
    const auto& c = node.as<ConstantAttributes>();
    ConstantOperand operand;
    operand.data = c.bytes->data();
    operand.source = c.bytes;
    operand.type = (c.unpacked || node.type == DataType::Float32) ? DataType::Float32 : DataType::Float16;
    operand.shape = node.shape;
    operand.strides = c.splat ? std::vector<int64_t>(node.shape.size(), 0) : denseStrides(node.shape);
    // Views of the constant's bytes: apply each operation to a view in element units.
    for (size_t i = views.size(); i-- > 0;) {
      View asView{0, 0, operand.shape, operand.strides};
      std::optional<View> made = applyViewOp(ir_[views[i]], asView);
      if (!made) return std::nullopt;
      operand.data += made->offset * static_cast<int64_t>(operand.type == DataType::Float16 ? 2 : 4);
      operand.shape = made->shape;
      operand.strides = made->strides;
    }
    return operand;
  }

  // Every node kind, and nothing else: view nodes and constants are made when first read, every
  // other node becomes one step.
  void lowerNode(NodeId id) {
    const Node& node = ir_[id];
    View& v = views_[id.value];
    switch (node.kind) {
      case OpKind::Placeholder:
      case OpKind::Constant:
      TAVIK_VIEW_OPS(TAVIK_OP_CASE)
        return;
      TAVIK_UNARY_OPS(TAVIK_OP_CASE)
      TAVIK_BINARY_OPS(TAVIK_OP_CASE)
      case OpKind::Clamp:
      case OpKind::Cast:
      case OpKind::Normalization: {
        ElementwiseProgram program;
        std::vector<int> operands;
        for (NodeId in : node.inputs) {
          operands.push_back(static_cast<int>(program.inputTypes.size()));
          program.inputTypes.push_back(ir_[in].type);
        }
        appendInstructions(program, node, operands);
        v = lowerLoop(id, std::move(program));
        return;
      }
      case OpKind::ElementwiseLoop:
        v = lowerLoop(id, node.as<ElementwiseAttributes>().program);
        return;
      case OpKind::Concat:
        v = lowerConcat(id);
        return;
      case OpKind::Mean:
      case OpKind::Variance:
        v = newOutput(node);
        add(std::make_unique<ReductionStep>(value(node.inputs[0]), node.as<AxesAttributes>().axes,
                                            node.kind == OpKind::Variance, v));
        return;
      case OpKind::SoftMax:
        v = newOutput(node);
        add(std::make_unique<SoftMaxStep>(dense(node.inputs[0]), node.as<AxisAttributes>().axis, v));
        return;
      case OpKind::GatherAlongAxis:
        v = newOutput(node);
        add(std::make_unique<GatherStep>(value(node.inputs[0]), value(node.inputs[1]), node.as<AxisAttributes>().axis, v));
        return;
      case OpKind::ResizeNearest: {
        const auto& r = node.as<ResizeAttributes>();
        v = newOutput(node, writesBFloat16(id));
        add(std::make_unique<ResizeStep>(dense(node.inputs[0]), r.centerResult, r.alignCorners, v, writesBFloat16(id)));
        return;
      }
      case OpKind::RandomTensor: {
        // Values depend on the seed only: computed here, once.
        ReferenceValue r = referenceRandom(node, program_.threads);
        std::vector<uint32_t> words(r.floats.size());
        std::memcpy(words.data(), r.floats.data(), words.size() * 4);
        v = denseView(newConstant(std::move(words)), node.shape);
        return;
      }
      case OpKind::MatrixMultiplication:
        v = lowerProduct(id, EpilogueAttributes{.productShape = node.shape}, nullptr);
        return;
      case OpKind::Convolution2D:
        v = lowerProduct(id, EpilogueAttributes{.productShape = node.shape},
                         &node.as<ConvolutionAttributes>().descriptor);
        return;
      case OpKind::FusedMatrixMultiplication:
        v = lowerProduct(id, node.as<EpilogueAttributes>(), nullptr);
        return;
      case OpKind::FusedConvolution2D: {
        const auto& c = node.as<FusedConvolutionAttributes>();
        v = lowerProduct(id, c.epilogue, &c.descriptor);
        return;
      }
      case OpKind::FusedNormalization:
        v = lowerNormalization(id);
        return;
      case OpKind::Attention:
        v = lowerAttention(id);
        return;
    }
    throw EngineError(std::string("compile: no lowering for ") + opName(node.kind));
  }

  void add(std::unique_ptr<Step> step) { plan_.steps.push_back(std::move(step)); }

  View newOutput(const Node& node, bool bfloat16 = false) {
    return denseView(newArena(elementCount(node.shape), bfloat16), node.shape);
  }

  // Whether the step of `id` writes its value in bfloat16 for the products that read it.
  bool writesBFloat16(NodeId id) const {
    return !program_.handOffs.empty() && program_.handOffs[id.value] == HandOff::ProducerWrites;
  }

  // The source of product `id` (its view `source`, of a float32 buffer unless the producer wrote
  // bfloat16), and whether the product reads it in bfloat16.
  std::pair<View, bool> productSource(NodeId id, View source) {
    if (program_.handOffs.empty() || !takesBFloat16Source(ir_, id)) return {source, false};
    const NodeId made = reshapedValue(ir_, ir_[id].inputs[0]);
    switch (program_.handOffs[made.value]) {
      case HandOff::None:
        return {source, false};
      case HandOff::ProducerWrites:
        if (!plan_.buffers[source.buffer].bfloat16)
          throw EngineError("compile: internal error, %" + std::to_string(made.value) + " not written in bfloat16");
        return {source, true};
      case HandOff::Converted:
        break;
    }
    // Rounded once, by the first product that reads it; the others read the same copy.
    const View value = views_[made.value];
    auto [at, first] = converted_.try_emplace(made.value);
    if (first) {
      at->second = denseView(newArena(value.elements(), true), value.shape);
      add(makeBFloat16ConversionStep(value, at->second));
    }
    source.buffer = at->second.buffer;
    source.offset -= value.offset;
    return {source, true};
  }

  // One loop over the node's inputs, seen in its shape; maybe straight into a concatenation.
  View lowerLoop(NodeId id, ElementwiseProgram program) {
    const Node& node = ir_[id];
    std::vector<View> inputs;
    for (NodeId in : node.inputs) inputs.push_back(value(in));
    const NodeId c = concatReading(id);
    const View out = c.valid() ? concatPart(c, id) : newOutput(node);
    add(std::make_unique<ElementwiseStep>(std::move(program), std::move(inputs), out));
    return out;
  }

  View lowerConcat(NodeId id) {
    const Node& node = ir_[id];
    const View out = concatBuffer(id);
    const int axis = node.as<AxisAttributes>().axis;
    int64_t position = 0;
    for (NodeId in : node.inputs) {
      View part = out;
      part.offset += position * out.strides[axis];
      part.shape[axis] = ir_[in].shape[axis];
      position += ir_[in].shape[axis];
      if (writtenInPlace_[in.value]) continue;
      ElementwiseProgram copy;
      copy.inputTypes = {node.type};
      add(std::make_unique<ElementwiseStep>(copy, std::vector<View>{value(in)}, part));
    }
    return out;
  }

  // A concatenation's buffer, made by the first part written straight into it.
  View concatBuffer(NodeId id) {
    View& v = views_[id.value];
    if (v.buffer < 0) v = newOutput(ir_[id]);
    return v;
  }

  // Where `part` lies in the buffer of its concatenation `c`, for a step that writes it there
  // itself: the concatenation then copies nothing for it.
  View concatPart(NodeId c, NodeId part) {
    View stored = concatBuffer(c);
    const int axis = ir_[c].as<AxisAttributes>().axis;
    for (NodeId p : ir_[c].inputs) {
      if (p == part) break;
      stored.offset += ir_[p].shape[axis] * stored.strides[axis];
    }
    stored.shape[axis] = ir_[part].shape[axis];
    writtenInPlace_[part.value] = 1;
    return stored;
  }

  // Whether the step of `id` may write its output over the buffer of its input `r`: a value made
  // by a step of its own (not a feed, constant or part of another buffer) that nothing reads after
  // `id`, directly or through views, and that `id` reads only once.
  bool mayOverwrite(NodeId r, NodeId id) const {
    const OpKind kind = ir_[r].kind;
    if (isViewOperation(kind) || kind == OpKind::Placeholder || kind == OpKind::Constant ||
        kind == OpKind::RandomTensor || writtenInPlace_[r.value])
      return false;
    const View& v = views_[r.value];
    if (v.buffer < 0 || v.offset != 0 || plan_.buffers[v.buffer].kind != BufferKind::Arena ||
        plan_.buffers[v.buffer].elements != v.elements())
      return false;
    int readsByProduct = 0;
    std::vector<NodeId> pending{r};
    while (!pending.empty()) {
      const NodeId n = pending.back();
      pending.pop_back();
      if (isTarget_[n.value]) return false;
      for (NodeId u : users_[n.value]) {
        if (u == id) {
          ++readsByProduct;
        } else if (isViewOperation(ir_[u].kind)) {
          pending.push_back(u);
        } else if (u.value > id.value) {
          return false;
        }
      }
    }
    return readsByProduct == 1;
  }

  // A matrix product or convolution, with bias, activation and residual inside the kernel.
  View lowerProduct(NodeId id, const EpilogueAttributes& e, const Convolution2DDescriptor* convolution) {
    const Node& node = ir_[id];
    View out;
    Epilogue epilogue;
    epilogue.activation = e.activation;
    epilogue.activationScale = e.activationScale;
    const EpilogueInputs parts = epilogueInputs(node.inputs, e);
    if (e.bias) epilogue.bias = constantOperand(parts.bias);
    if (e.channelAddend) {
      const View addend = dense(parts.channelAddend);
      epilogue.channelAddend = denseView(addend.buffer, {e.productShape.back()}, addend.offset);
    }
    if (e.multiplier) {
      const View multiplier = dense(parts.multiplier);
      epilogue.multiplier = denseView(multiplier.buffer, e.productShape, multiplier.offset);
    }
    if (e.residual) {
      // Seen in the product's shape: it may come through a reshape, which dense data allows.
      const NodeId r = parts.residual;
      const View residual = dense(r);
      epilogue.residual = denseView(residual.buffer, e.productShape, residual.offset);
      // Summed in place when nothing reads it later: no copy of it into the output first.
      if (mayOverwrite(r, id)) out = *epilogue.residual;
    }
    BFloat16Operands bfloat16;
    bfloat16.output = writesBFloat16(id);
    if (out.buffer < 0) out = denseView(newArena(elementCount(e.productShape), bfloat16.output), e.productShape);
    if (!convolution) {
      std::optional<ConstantOperand> b = constantOperand(node.inputs[1]);
      const View a = value(node.inputs[0]);
      const View bView = b ? View{} : value(node.inputs[1]);
      View source;
      std::tie(source, bfloat16.source) = productSource(id, a);
      add(makeMatMulStep(source, bView, b, out, program_.precision, epilogue, bfloat16));
    } else {
      std::optional<ConstantOperand> w = constantOperand(node.inputs[1]);
      const View x = dense(node.inputs[0]);
      const View weights = w ? View{} : dense(node.inputs[1]);
      View source;
      std::tie(source, bfloat16.source) = productSource(id, x);
      add(makeConvolutionStep(source, weights, w, *convolution, out, program_.precision, epilogue, bfloat16));
    }
    return denseView(out.buffer, node.shape, out.offset);
  }

  // A constant's values spread over the channel axes of `shape` (the last one, or the last two
  // for grouped channels), as the normalisation kernel takes them.
  std::vector<float> channelValues(NodeId id, const Shape& shape, int channelAxes) {
    const ReferenceValue v = evaluateReference(ir_, {}, {}, std::span<const NodeId>(&id, 1), program_.threads)[0];
    const std::vector<int64_t> strides = broadcastStrides(v.shape, shape);
    const int rank = static_cast<int>(shape.size());
    const int64_t inner = shape[rank - 1], outer = channelAxes == 2 ? shape[rank - 2] : 1;
    std::vector<float> out;
    for (int64_t g = 0; g < outer; ++g)
      for (int64_t c = 0; c < inner; ++c)
        out.push_back(v.floats[(channelAxes == 2 ? g * strides[rank - 2] : 0) + c * strides[rank - 1]]);
    return out;
  }

  // The concatenation `id` is a part of, when a kernel step may write the part straight into
  // it: its only reader, taking it once.
  NodeId concatReading(NodeId id) const {
    if (isTarget_[id.value] || users_[id.value].size() != 1) return NodeId{};
    const NodeId c = users_[id.value][0];
    const Node& cat = ir_[c];
    if (cat.kind != OpKind::Concat || std::count(cat.inputs.begin(), cat.inputs.end(), id) != 1) return NodeId{};
    return c;
  }

  View lowerAttention(NodeId id) {
    const Node& node = ir_[id];
    const auto& a = node.as<AttentionAttributes>();
    const int rank = static_cast<int>(node.shape.size());
    // The kernel reads keys as [..., S, d]: the graph's [..., d, S] operand seen transposed.
    View keys = value(node.inputs[1]);
    std::swap(keys.shape[rank - 1], keys.shape[rank - 2]);
    std::swap(keys.strides[rank - 1], keys.strides[rank - 2]);
    // Stored in the node's axis order, maybe straight into the concatenation of the heads.
    View stored;
    if (const NodeId c = a.transposedOutput ? concatReading(id) : NodeId{}; c.valid()) {
      stored = concatPart(c, id);
    } else {
      stored = newOutput(node, writesBFloat16(id));
    }
    // The kernel writes in the product's axis order.
    View out = stored;
    if (a.transposedOutput) {
      std::swap(out.shape[rank - 3], out.shape[rank - 2]);
      std::swap(out.strides[rank - 3], out.strides[rank - 2]);
    }
    std::optional<View> mask;
    if (a.mask) {
      Shape scores = out.shape;
      scores.back() = keys.shape[rank - 2];
      mask = broadcastView(value(node.inputs[3]), scores);
    }
    const View q = value(node.inputs[0]), v = value(node.inputs[2]);
    auto inBFloat16 = [&](const View& view) { return plan_.buffers[view.buffer].bfloat16; };
    const AttentionBFloat16 handed{inBFloat16(q), inBFloat16(keys), inBFloat16(v), inBFloat16(out)};
    add(makeAttentionStep(q, keys, v, a.scale, mask, out, program_.precision, handed));
    return stored;
  }

  View lowerNormalization(NodeId id) {
    const Node& node = ir_[id];
    const auto& n = node.as<FusedNormalizationAttributes>();
    const Shape& shape = ir_[node.inputs[0]].shape;
    const int rank = static_cast<int>(shape.size());
    const int channelAxes = n.grouped ? 2 : 1;
    int64_t channels = shape.back() * (channelAxes == 2 ? shape[rank - 2] : 1), batch = 1, positions = 1;
    if (n.grouped) {
      batch = shape[0];
      for (int a = 1; a < rank - 2; ++a) positions *= shape[a];
    } else {
      for (int a = 0; a < rank - 1; ++a) positions *= shape[a];
    }
    const bool bfloat16 = writesBFloat16(id);
    const View out = newOutput(node, bfloat16);
    add(makeNormalizationStep(dense(node.inputs[0]), batch, positions, channels, n.grouped, n.groups, n.epsilon, n.silu,
                              channelValues(node.inputs[1], shape, channelAxes),
                              channelValues(node.inputs[2], shape, channelAxes), out, bfloat16));
    return out;
  }

  const Program& program_;
  const GraphIR& ir_;
  Plan& plan_;
  std::vector<View> views_;
  std::vector<std::vector<NodeId>> users_;
  std::vector<char> isTarget_, writtenInPlace_;
  std::unordered_map<uint32_t, View> converted_;  // per value, its bfloat16 copy
};

}  // namespace

void lowerToPlan(const Program& program, Plan& plan) {
  Lowering(program, plan).run();
  prepareSteps(plan.steps, program.threads);
}

}  // namespace tavik::engine
