// Each IR node becomes a view of a buffer: view operations (reshape, transpose, broadcast,
// slice) only change strides; every other node becomes a step that writes a new buffer.
#include "engine/compiler/lower.h"

#include <cstring>
#include <functional>
#include <optional>

#include "engine/compiler/elementwise_step.h"
#include "engine/compiler/kernel_steps.h"
#include "engine/compiler/layer_steps.h"
#include "engine/compiler/reference.h"
#include "engine/compiler/shape_rules.h"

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
    const Fusion& f = program_.fusion;
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i) {
      const Node& node = ir_.nodes[i];
      // View nodes and constants are made when first read.
      if (node.kind == OpKind::Constant || node.kind == OpKind::Placeholder || isViewOperation(node.kind)) continue;
      if (f.empty()) {
        views_[i] = lowerCompute(node);
        continue;
      }
      if (f.absorbed[i]) continue;  // computed inside the step of a later node
      if (auto k = f.kernels.find(i); k != f.kernels.end()) {
        views_[i] = lowerFusedKernel(node, k->second);
      } else if (auto a = f.attentions.find(i); a != f.attentions.end()) {
        views_[i] = lowerAttention(NodeId{i}, a->second);
      } else if (auto n = f.normalizations.find(i); n != f.normalizations.end()) {
        views_[i] = lowerFusedNormalization(node, n->second);
      } else if (f.elementwiseRoot[i].valid()) {
        if (f.elementwiseRoot[i].value == i) views_[i] = lowerElementwiseGroup(NodeId{i});
      } else {
        views_[i] = lowerCompute(node);
      }
    }
    for (NodeId t : program_.targets) {
      plan_.targetViews.push_back(value(t));
      plan_.targetTypes.push_back(ir_[t].type);
    }
  }

 private:
  int newArena(int64_t elements) {
    plan_.buffers.push_back(PlanBuffer{BufferKind::Arena, elements, 0, {}});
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
    ReferenceValue value = constantValue(c.splat ? splatNode(node) : node);
    std::vector<uint32_t> words(isFloatingPoint(node.type) ? value.floats.size() : value.ints.size());
    std::memcpy(words.data(), isFloatingPoint(node.type) ? static_cast<const void*>(value.floats.data())
                                                         : static_cast<const void*>(value.ints.data()),
                words.size() * 4);
    const int buffer = newConstant(std::move(words));
    if (c.splat) return View{buffer, 0, node.shape, std::vector<int64_t>(node.shape.size(), 0)};
    return denseView(buffer, node.shape);
  }

  static Node splatNode(const Node& node) {
    Node one = node;
    one.shape = {};
    return one;
  }

  View value(NodeId id) {
    View& v = views_[id.value];
    if (v.buffer >= 0) return v;
    const Node& node = ir_[id];
    if (node.kind == OpKind::Constant) {
      v = constantView(node);
    } else if (isViewOperation(node.kind)) {
      const View in = value(node.inputs[0]);
      std::optional<View> made = applyViewOp(node, in);
      v = made ? *made : *applyViewOp(node, copyToDense(in));
    } else {
      throw EngineError("compile: internal error, %" + std::to_string(id.value) + " used before it is made");
    }
    return v;
  }

  View dense(NodeId id) {
    const View v = value(id);
    return v.isDense() ? v : copyToDense(v);
  }

  View copyToDense(const View& in) {
    const View out = denseView(newArena(in.elements()), in.shape);
    ElementwiseProgram copy;
    copy.inputTypes = {DataType::Float32};
    plan_.steps.push_back(std::make_unique<ElementwiseStep>(copy, std::vector<View>{in}, out));
    return out;
  }

  // A constant reached through view operations, as bytes the kernels can pack.
  std::optional<ConstantOperand> constantOperand(NodeId id) const {
    const Node& node = ir_[id];
    if (node.kind == OpKind::Constant) {
      const auto& c = node.as<ConstantAttributes>();
      if (!isFloatingPoint(node.type)) return std::nullopt;
      ConstantOperand operand;
      operand.data = c.bytes->data();
      operand.source = c.bytes;
      operand.type = (c.unpacked || node.type == DataType::Float32) ? DataType::Float32 : DataType::Float16;
      operand.shape = node.shape;
      operand.strides = c.splat ? std::vector<int64_t>(node.shape.size(), 0) : rowMajorStrides(node.shape);
      return operand;
    }
    if (!isViewOperation(node.kind)) return std::nullopt;
    std::optional<ConstantOperand> in = constantOperand(node.inputs[0]);
    if (!in) return std::nullopt;
    // Views of the constant's bytes: apply the operation to a view in element units.
    View asView{0, 0, in->shape, in->strides};
    std::optional<View> made = applyViewOp(node, asView);
    if (!made) return std::nullopt;
    in->data += made->offset * static_cast<int64_t>(in->type == DataType::Float16 ? 2 : 4);
    in->shape = made->shape;
    in->strides = made->strides;
    return in;
  }

  // The loop of an element-wise group: the members' instructions over registers, the group's
  // other inputs loaded from their views.
  View lowerElementwiseGroup(NodeId root) {
    const Fusion& f = program_.fusion;
    auto member = [&](NodeId id) { return f.elementwiseRoot[id.value] == root; };
    std::vector<NodeId> leaves;
    std::vector<int> registerOf(ir_.nodes.size(), -1);
    std::vector<NodeId> order;  // members, inputs first
    std::vector<char> seen(ir_.nodes.size(), 0);
    std::function<void(NodeId)> visit = [&](NodeId id) {
      if (seen[id.value]) return;
      seen[id.value] = 1;
      if (!member(id)) {
        leaves.push_back(id);
        return;
      }
      for (NodeId in : ir_[id].inputs) visit(in);
      order.push_back(id);
    };
    visit(root);
    ElementwiseProgram program;
    std::vector<View> inputs;
    for (NodeId leaf : leaves) {
      registerOf[leaf.value] = static_cast<int>(program.inputTypes.size());
      program.inputTypes.push_back(ir_[leaf].type);
      inputs.push_back(value(leaf));
    }
    for (NodeId id : order) {
      appendInstructions(program, ir_[id], registerOf);
      registerOf[id.value] = program.result();
    }
    const View out = denseView(newArena(elementCount(ir_[root].shape)), ir_[root].shape);
    plan_.steps.push_back(std::make_unique<ElementwiseStep>(std::move(program), std::move(inputs), out));
    return out;
  }

  // One node's instructions, its operands in `registerOf`.
  static void appendInstructions(ElementwiseProgram& program, const Node& node, const std::vector<int>& registerOf) {
    std::vector<int> r;
    for (NodeId in : node.inputs) r.push_back(registerOf[in.value]);
    auto emit = [&](OpKind op, DataType operandType, int a, int b = -1, int c = -1) {
      ElementwiseInstruction in;
      in.op = op, in.type = node.type, in.operandType = operandType, in.a = a, in.b = b, in.c = c;
      program.code.push_back(in);
      return program.result();
    };
    if (node.kind != OpKind::Normalization) {
      const DataType operandType = node.kind == OpKind::Cast ? program.typeOf(r[0]) : node.type;
      emit(node.kind, operandType, r[0], r.size() > 1 ? r[1] : -1, r.size() > 2 ? r[2] : -1);
      return;
    }
    // (x - mean) / sqrt(variance + epsilon) * gamma + beta, in the reference's order.
    const int centred = emit(OpKind::Subtraction, node.type, r[0], r[1]);
    ElementwiseInstruction plusEpsilon;
    plusEpsilon.op = OpKind::Addition, plusEpsilon.type = plusEpsilon.operandType = node.type, plusEpsilon.a = r[2];
    plusEpsilon.hasImmediate = true, plusEpsilon.immediate = node.as<NormalizationAttributes>().epsilon;
    program.code.push_back(plusEpsilon);
    const int root = emit(OpKind::SquareRoot, node.type, program.result());
    const int scaled = emit(OpKind::Multiplication, node.type, emit(OpKind::Division, node.type, centred, root), r[3]);
    emit(OpKind::Addition, node.type, scaled, r[4]);
  }

  // A matrix product or convolution writing `last`'s value with bias, activation and residual
  // inside the kernel.
  View lowerFusedKernel(const Node& last, const KernelFusion& fusion) {
    const Node& product = ir_[fusion.product];
    const View out = denseView(newArena(elementCount(product.shape)), product.shape);
    Epilogue epilogue;
    epilogue.activation = fusion.activation;
    if (fusion.bias.valid()) epilogue.bias = constantOperand(fusion.bias);
    if (fusion.residual.valid()) {
      // Seen in the product's shape: it may come through a reshape, which dense data allows.
      View residual = dense(fusion.residual);
      epilogue.residual = denseView(residual.buffer, product.shape, residual.offset);
    }
    if (product.kind == OpKind::MatrixMultiplication) {
      std::optional<ConstantOperand> b = constantOperand(product.inputs[1]);
      plan_.steps.push_back(makeMatMulStep(value(product.inputs[0]), b ? View{} : value(product.inputs[1]), b, out,
                                           program_.precision, epilogue));
    } else {
      std::optional<ConstantOperand> w = constantOperand(product.inputs[1]);
      plan_.steps.push_back(makeConvolutionStep(dense(product.inputs[0]), w ? View{} : dense(product.inputs[1]), w,
                                                product.as<ConvolutionAttributes>().descriptor, out,
                                                program_.precision, epilogue));
    }
    return denseView(out.buffer, last.shape, out.offset);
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

  View lowerAttention(NodeId id, const Fusion::Attention& a) {
    // Keyed by their concatenation, all heads at once: the product's shape is the
    // concatenation's with heads and tokens swapped back.
    const bool allHeads = a.concat == id;
    Shape shape = ir_[id].shape;
    const int rank = static_cast<int>(shape.size());
    if (allHeads) std::swap(shape[rank - 3], shape[rank - 2]);
    // The kernel reads keys as [..., S, d]: the graph's [..., d, S] operand seen transposed.
    View keys = value(a.keysTransposed);
    std::swap(keys.shape[rank - 1], keys.shape[rank - 2]);
    std::swap(keys.strides[rank - 1], keys.strides[rank - 2]);
    View out;
    if (a.concat.valid()) {
      // Straight into the concatenation's part, seen in the product's axis order.
      View& whole = views_[a.concat.value];
      if (whole.buffer < 0) whole = denseView(newArena(elementCount(ir_[a.concat].shape)), ir_[a.concat].shape);
      const int axis = ir_[a.concat].as<AxisAttributes>().axis;
      Shape part = shape;
      std::swap(part[rank - 3], part[rank - 2]);
      out = whole;
      out.offset += a.concatOffset * whole.strides[axis];
      out.shape[axis] = part[axis];
      std::swap(out.shape[rank - 3], out.shape[rank - 2]);
      std::swap(out.strides[rank - 3], out.strides[rank - 2]);
    } else if (a.writeTransposed) {
      Shape stored = shape;
      std::swap(stored[rank - 3], stored[rank - 2]);
      out = denseView(newArena(elementCount(stored)), stored);
      std::swap(out.shape[rank - 3], out.shape[rank - 2]);
      std::swap(out.strides[rank - 3], out.strides[rank - 2]);
    } else {
      out = denseView(newArena(elementCount(shape)), shape);
    }
    std::optional<View> mask;
    if (a.mask.valid()) {
      Shape scores = shape;
      scores.back() = keys.shape[rank - 2];
      mask = broadcastView(value(a.mask), scores);
    }
    plan_.steps.push_back(makeAttentionStep(value(a.q), keys, value(a.v), a.scale, mask, out, program_.precision));
    return allHeads ? views_[id.value] : out;
  }

  View lowerFusedNormalization(const Node& last, const Fusion::Normalization& n) {
    const Shape& shape = ir_[n.input].shape;
    const int rank = static_cast<int>(shape.size());
    const int channelAxes = n.grouped ? 2 : 1;
    int64_t channels = shape.back() * (channelAxes == 2 ? shape[rank - 2] : 1), batch = 1, positions = 1;
    if (n.grouped) {
      batch = shape[0];
      for (int a = 1; a < rank - 2; ++a) positions *= shape[a];
    } else {
      for (int a = 0; a < rank - 1; ++a) positions *= shape[a];
    }
    const View out = denseView(newArena(elementCount(last.shape)), last.shape);
    plan_.steps.push_back(makeNormalizationStep(dense(n.input), batch, positions, channels, n.grouped, n.groups, n.epsilon,
                                                n.silu, channelValues(n.scale, shape, channelAxes),
                                                channelValues(n.shift, shape, channelAxes), out));
    return out;
  }

  View lowerCompute(const Node& node) {
    const uint32_t id = static_cast<uint32_t>(&node - ir_.nodes.data());
    if (node.kind == OpKind::RandomTensor) {
      // Values depend on the seed only: computed here, once.
      ReferenceValue r = referenceRandom(node, program_.threads);
      std::vector<uint32_t> words(r.floats.size());
      std::memcpy(words.data(), r.floats.data(), words.size() * 4);
      return denseView(newConstant(std::move(words)), node.shape);
    }
    // A concatenation may already have its buffer: parts of it were written in place.
    const View out = views_[id].buffer >= 0 ? views_[id] : denseView(newArena(elementCount(node.shape)), node.shape);
    auto add = [&](std::unique_ptr<Step> step) { plan_.steps.push_back(std::move(step)); };
    switch (node.kind) {
      case OpKind::Addition: case OpKind::Subtraction: case OpKind::Multiplication: case OpKind::Division:
      case OpKind::Maximum: case OpKind::SquareRoot: case OpKind::Exponent: case OpKind::Sigmoid:
      case OpKind::Tanh: case OpKind::Erf: case OpKind::Sin: case OpKind::Cos: case OpKind::Round:
      case OpKind::Clamp: case OpKind::Cast: case OpKind::Normalization: {
        ElementwiseProgram program;
        std::vector<View> inputs;
        std::vector<int> registerOf(ir_.nodes.size(), -1);
        for (NodeId in : node.inputs) {
          registerOf[in.value] = static_cast<int>(program.inputTypes.size());
          program.inputTypes.push_back(ir_[in].type);
          inputs.push_back(value(in));
        }
        appendInstructions(program, node, registerOf);
        add(std::make_unique<ElementwiseStep>(std::move(program), std::move(inputs), out));
        break;
      }
      case OpKind::Concat: {
        const int axis = node.as<AxisAttributes>().axis;
        int64_t position = 0;
        for (NodeId in : node.inputs) {
          View part = out;
          part.offset += position * out.strides[axis];
          part.shape[axis] = ir_[in].shape[axis];
          position += ir_[in].shape[axis];
          if (!program_.fusion.empty() && program_.fusion.writtenInPlace[in.value]) continue;
          ElementwiseProgram copy;
          copy.inputTypes = {node.type};
          add(std::make_unique<ElementwiseStep>(copy, std::vector<View>{value(in)}, part));
        }
        break;
      }
      case OpKind::Mean: case OpKind::Variance:
        add(std::make_unique<ReductionStep>(value(node.inputs[0]), node.as<AxesAttributes>().axes,
                                            node.kind == OpKind::Variance, out));
        break;
      case OpKind::SoftMax:
        add(std::make_unique<SoftMaxStep>(dense(node.inputs[0]), node.as<AxisAttributes>().axis, out));
        break;
      case OpKind::GatherAlongAxis:
        add(std::make_unique<GatherStep>(value(node.inputs[0]), value(node.inputs[1]), node.as<AxisAttributes>().axis,
                                         out));
        break;
      case OpKind::ResizeNearest: {
        const auto& r = node.as<ResizeAttributes>();
        add(std::make_unique<ResizeStep>(dense(node.inputs[0]), r.centerResult, r.alignCorners, out));
        break;
      }
      case OpKind::MatrixMultiplication: {
        std::optional<ConstantOperand> b = constantOperand(node.inputs[1]);
        add(makeMatMulStep(value(node.inputs[0]), b ? View{} : value(node.inputs[1]), b, out, program_.precision, {}));
        break;
      }
      case OpKind::Convolution2D: {
        std::optional<ConstantOperand> w = constantOperand(node.inputs[1]);
        add(makeConvolutionStep(dense(node.inputs[0]), w ? View{} : dense(node.inputs[1]), w,
                                node.as<ConvolutionAttributes>().descriptor, out, program_.precision, {}));
        break;
      }
      default:
        throw EngineError(std::string("compile: no lowering for ") + opName(node.kind));
    }
    return out;
  }

  const Program& program_;
  const GraphIR& ir_;
  Plan& plan_;
  std::vector<View> views_;
};

}  // namespace

void lowerToPlan(const Program& program, Plan& plan) {
  Lowering(program, plan).run();
  prepareSteps(plan.steps, program.threads);
}

}  // namespace tavik::engine
