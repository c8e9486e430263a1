// Each IR node becomes a view of a buffer: view operations (reshape, transpose, broadcast,
// slice) only change strides; every other node becomes a step that writes a new buffer.
#include "engine/lower.h"

#include <cstring>
#include <optional>

#include "engine/elementwise_step.h"
#include "engine/kernel_steps.h"
#include "engine/layer_steps.h"
#include "engine/reference.h"
#include "engine/shape_rules.h"

namespace tavik::engine {

namespace {

// The view a view operation makes of its input's view, or none when it needs dense data that
// the input is not.
std::optional<View> applyViewOp(const Node& node, const View& in) {
  // Transpose and Slice edit a copy of the input view; a Slice with start 2 on an axis of stride
  // 64 moves the offset by 128 elements and keeps every stride.
  View v = in;
  switch (node.kind) {
    case OpKind::Reshape:
      // Reshape reads elements in row-major order, which matches the buffer only when the input is
      // dense; otherwise the caller copies first.
      if (!in.isDense()) return std::nullopt;
      return denseView(in.buffer, node.shape, in.offset);
    case OpKind::Transpose: {
      const auto& t = node.as<TransposeAttributes>();
      // Swapping both the extent and the stride of the two axes moves no data: readers just walk
      // the same buffer in the new order.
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

// Builds one elementwise instruction; a, b and c are operand registers, with -1 where the
// operation takes fewer inputs.
ElementwiseInstruction instruction(const Node& node, DataType operandType, int a, int b = -1, int c = -1) {
  ElementwiseInstruction in;
  in.op = node.kind;
  in.type = node.type;
  in.operandType = operandType;
  in.a = a, in.b = b, in.c = c;
  return in;
}

// Lowers the IR in one pass, filling plan_ with buffers, steps and feed and target views; views_
// holds each node's view, and a view whose buffer is negative counts as not yet made.
class Lowering {
 public:
  Lowering(const Program& program, Plan& plan)
      : program_(program), ir_(program.ir), plan_(plan), views_(ir_.nodes.size()) {}

  void run() {
    // Each valid feed gets a fresh dense arena; an invalid id still pushes a default view, so
    // feedViews keeps one entry per feed in feed order.
    for (size_t f = 0; f < program_.feeds.size(); ++f) {
      const NodeId id = program_.feeds[f];
      View v;
      if (id.valid()) {
        v = denseView(newArena(elementCount(ir_[id].shape)), ir_[id].shape);
        views_[id.value] = v;
      }
      plan_.feedViews.push_back(v);
    }
    // value() throws when a compute input has not been lowered yet, so this loop needs every input
    // to come before its users in ir_.nodes.
    for (uint32_t i = 0; i < ir_.nodes.size(); ++i) {
      const Node& node = ir_.nodes[i];
      if (node.kind == OpKind::Constant || node.kind == OpKind::Placeholder || isViewOperation(node.kind)) continue;
      views_[i] = lowerCompute(node);  // view nodes and constants are made when first read
    }
    // Targets are resolved after all compute steps exist, so a target that is a view or a constant
    // gets its buffer, or its copy step, here.
    for (NodeId t : program_.targets) {
      plan_.targetViews.push_back(value(t));
      plan_.targetTypes.push_back(ir_[t].type);
    }
  }

 private:
  // An arena entry carries only its element count; the returned index into plan_.buffers is what
  // views refer to.
  int newArena(int64_t elements) {
    plan_.buffers.push_back(PlanBuffer{BufferKind::Arena, elements, 0, {}});
    return static_cast<int>(plan_.buffers.size() - 1);
  }

  // A constant entry owns its 32-bit words, and its element count is the word count.
  int newConstant(std::vector<uint32_t> words) {
    const int64_t n = static_cast<int64_t>(words.size());
    plan_.buffers.push_back(PlanBuffer{BufferKind::Constant, n, 0, std::move(words)});
    return static_cast<int>(plan_.buffers.size() - 1);
  }

  // A constant's values in the plan's 4-byte form; a splat is one element seen with stride 0.
  View constantView(const Node& node) {
    // For a splat, constantValue is asked about a rank-0 node, so only one element is
    // materialised.
    const auto& c = node.as<ConstantAttributes>();
    ReferenceValue value = constantValue(c.splat ? splatNode(node) : node);
    // Floating types are copied from the float list and all other types from the int list, at 4
    // bytes per element.
    std::vector<uint32_t> words(isFloatingPoint(node.type) ? value.floats.size() : value.ints.size());
    std::memcpy(words.data(), isFloatingPoint(node.type) ? static_cast<const void*>(value.floats.data())
                                                         : static_cast<const void*>(value.ints.data()),
                words.size() * 4);
    const int buffer = newConstant(std::move(words));
    if (c.splat) return View{buffer, 0, node.shape, std::vector<int64_t>(node.shape.size(), 0)};
    return denseView(buffer, node.shape);
  }

  // The copy keeps kind, type and attributes; only the shape becomes rank 0.
  static Node splatNode(const Node& node) {
    Node one = node;
    one.shape = {};
    return one;
  }

  View value(NodeId id) {
    // This is a reference into views_, so the view made below is cached for every later read of
    // the same node.
    View& v = views_[id.value];
    if (v.buffer >= 0) return v;
    const Node& node = ir_[id];
    if (node.kind == OpKind::Constant) {
      v = constantView(node);
    } else if (isViewOperation(node.kind)) {
      const View in = value(node.inputs[0]);
      std::optional<View> made = applyViewOp(node, in);
      // When the operation needs dense data, the input is copied to a new arena first; a Reshape
      // of a transposed view becomes a copy step plus a reshape of the copy.
      v = made ? *made : *applyViewOp(node, copyToDense(in));
    } else {
      // Reached for a placeholder that is not a feed, or for a compute node whose step has not
      // been lowered yet.
      throw EngineError("compile: internal error, %" + std::to_string(id.value) + " used before it is made");
    }
    return v;
  }

  View dense(NodeId id) {
    // Steps that read only contiguous input use this; a strided view costs an extra arena and an
    // extra copy step.
    const View v = value(id);
    return v.isDense() ? v : copyToDense(v);
  }

  View copyToDense(const View& in) {
    // An ElementwiseProgram with one float32 input and no instructions serves as the copy, the
    // same form Concat uses for its parts.
    const View out = denseView(newArena(in.elements()), in.shape);
    ElementwiseProgram copy;
    copy.inputTypes = {DataType::Float32};
    // The copy is appended to plan_.steps ahead of the step that will read its output.
    plan_.steps.push_back(std::make_unique<ElementwiseStep>(copy, std::vector<View>{in}, out));
    return out;
  }

  // A constant reached through view operations, as bytes the kernels can pack.
  std::optional<ConstantOperand> constantOperand(NodeId id) const {
    const Node& node = ir_[id];
    if (node.kind == OpKind::Constant) {
      const auto& c = node.as<ConstantAttributes>();
      // Only floating constants qualify; integer ones return none, and the caller then reads them
      // through a buffer view.
      if (!isFloatingPoint(node.type)) return std::nullopt;
      ConstantOperand operand;
      operand.data = c.bytes->data();
      // The bytes are taken as float32 when the constant is unpacked or already float32, and as
      // float16 otherwise.
      operand.type = (c.unpacked || node.type == DataType::Float32) ? DataType::Float32 : DataType::Float16;
      operand.shape = node.shape;
      // A splat gets stride 0 on every axis, so its one stored element covers the whole shape.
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
    // The element offset becomes a byte offset: a slice starting 3 elements in moves a float16
    // pointer by 6 bytes and a float32 pointer by 12.
    in->data += made->offset * static_cast<int64_t>(in->type == DataType::Float16 ? 2 : 4);
    in->shape = made->shape;
    in->strides = made->strides;
    return in;
  }

  View lowerCompute(const Node& node) {
    if (node.kind == OpKind::RandomTensor) {
      // Values depend on the seed only: computed here, once.
      ReferenceValue r = referenceRandom(node, program_.threads);
      // The seeded values are frozen into a constant buffer, so no step runs for this node at
      // execution.
      std::vector<uint32_t> words(r.floats.size());
      std::memcpy(words.data(), r.floats.data(), words.size() * 4);
      return denseView(newConstant(std::move(words)), node.shape);
    }
    // Every other compute node writes a fresh dense arena of its own shape.
    const View out = denseView(newArena(elementCount(node.shape)), node.shape);
    auto add = [&](std::unique_ptr<Step> step) { plan_.steps.push_back(std::move(step)); };
    switch (node.kind) {
      case OpKind::Addition: case OpKind::Subtraction: case OpKind::Multiplication: case OpKind::Division:
      case OpKind::Maximum: case OpKind::SquareRoot: case OpKind::Exponent: case OpKind::Sigmoid:
      case OpKind::Tanh: case OpKind::Erf: case OpKind::Sin: case OpKind::Cos: case OpKind::Round:
      case OpKind::Clamp: case OpKind::Cast: {
        ElementwiseProgram program;
        std::vector<View> inputs;
        for (NodeId in : node.inputs) {
          program.inputTypes.push_back(ir_[in].type);
          inputs.push_back(value(in));
        }
        const int n = static_cast<int>(node.inputs.size());
        // One instruction reads registers 0, 1 and 2 as far as inputs exist; its operand type is
        // that of the first input, such as the source type of a Cast.
        program.code.push_back(instruction(node, ir_[node.inputs[0]].type, 0, n > 1 ? 1 : -1, n > 2 ? 2 : -1));
        add(std::make_unique<ElementwiseStep>(std::move(program), std::move(inputs), out));
        break;
      }
      case OpKind::Normalization: {
        // (x - mean) / sqrt(variance + epsilon) * gamma + beta, in the reference's order.
        ElementwiseProgram program;
        std::vector<View> inputs;
        for (NodeId in : node.inputs) {
          // All five inputs are read as the node's type; the registers used below make them x,
          // mean, variance, gamma and beta.
          program.inputTypes.push_back(node.type);
          inputs.push_back(value(in));
        }
        auto step = [&](OpKind op, int a, int b) {
          ElementwiseInstruction in;
          in.op = op, in.type = in.operandType = node.type, in.a = a, in.b = b;
          program.code.push_back(in);
          // Each result takes the next register after the inputs and earlier results, so this
          // returns the index of the instruction just pushed.
          return program.registers() - 1;
        };
        const int centred = step(OpKind::Subtraction, 0, 1);
        ElementwiseInstruction plusEpsilon;
        // The epsilon is added as an immediate to register 2, the variance, without needing a
        // constant input.
        plusEpsilon.op = OpKind::Addition, plusEpsilon.type = plusEpsilon.operandType = node.type, plusEpsilon.a = 2;
        plusEpsilon.hasImmediate = true, plusEpsilon.immediate = node.as<NormalizationAttributes>().epsilon;
        program.code.push_back(plusEpsilon);
        // Here registers() - 1 is the plusEpsilon result pushed just above.
        const int root = step(OpKind::SquareRoot, program.registers() - 1, -1);
        const int scaled = step(OpKind::Multiplication, step(OpKind::Division, centred, root), 3);
        step(OpKind::Addition, scaled, 4);
        add(std::make_unique<ElementwiseStep>(std::move(program), std::move(inputs), out));
        break;
      }
      case OpKind::Concat: {
        const int axis = node.as<AxisAttributes>().axis;
        int64_t position = 0;
        // Each input is copied into its own slice of out along axis: parts of extent 2 and 3 land
        // at positions 0 and 2, offset by position times the axis stride.
        for (NodeId in : node.inputs) {
          View part = out;
          part.offset += position * out.strides[axis];
          part.shape[axis] = ir_[in].shape[axis];
          position += ir_[in].shape[axis];
          ElementwiseProgram copy;
          copy.inputTypes = {node.type};
          add(std::make_unique<ElementwiseStep>(copy, std::vector<View>{value(in)}, part));
        }
        break;
      }
      case OpKind::Mean: case OpKind::Variance:
        // Variance is the same reduction step with its flag set; the input may be a strided view.
        add(std::make_unique<ReductionStep>(value(node.inputs[0]), node.as<AxesAttributes>().axes,
                                            node.kind == OpKind::Variance, out));
        break;
      case OpKind::SoftMax:
        // SoftMax, gather and resize need dense inputs, so strided views are copied first.
        add(std::make_unique<SoftMaxStep>(dense(node.inputs[0]), node.as<AxisAttributes>().axis, out));
        break;
      case OpKind::GatherAlongAxis:
        add(std::make_unique<GatherStep>(dense(node.inputs[0]), dense(node.inputs[1]), node.as<AxisAttributes>().axis,
                                         out));
        break;
      case OpKind::ResizeNearest: {
        const auto& r = node.as<ResizeAttributes>();
        add(std::make_unique<ResizeStep>(dense(node.inputs[0]), r.centerResult, r.alignCorners, out));
        break;
      }
      case OpKind::MatrixMultiplication: {
        // A constant right operand, even one reached through views, is passed as raw bytes and no
        // buffer view is made for it; otherwise it is read as a view.
        std::optional<ConstantOperand> b = constantOperand(node.inputs[1]);
        add(makeMatMulStep(value(node.inputs[0]), b ? View{} : value(node.inputs[1]), b, out, program_.precision, {}));
        break;
      }
      case OpKind::Convolution2D: {
        // The convolution input, and any weights that are not constant, must be dense; constant
        // weights go in as bytes.
        std::optional<ConstantOperand> w = constantOperand(node.inputs[1]);
        add(makeConvolutionStep(dense(node.inputs[0]), w ? View{} : dense(node.inputs[1]), w,
                                node.as<ConvolutionAttributes>().descriptor, out, program_.precision, {}));
        break;
      }
      default:
        // Any kind not listed above stops compilation, with its name in the message.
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

void lowerToPlan(const Program& program, Plan& plan) { Lowering(program, plan).run(); }

}  // namespace tavik::engine
