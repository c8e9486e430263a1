// Constant folding: operations whose inputs are all constants are computed once, at compile
// time, by the reference interpreter, and become constants holding the values as the executors
// keep them. View operations of constants are left alone: lowering turns them into strided
// views of the constant (a broadcast is a stride-0 view, never a copy).
#include <cstring>

#include "engine/compiler/passes.h"
#include "engine/compiler/reference.h"

namespace tavik::engine {

namespace {
constexpr int64_t kLargestFolded = int64_t{1} << 22;  // elements; bigger results stay in the plan

bool foldable(OpKind kind) {
  // Products of constants are rare and big; the kernels pack constant operands instead.
  return kind != OpKind::Placeholder && kind != OpKind::Constant && kind != OpKind::MatrixMultiplication &&
         kind != OpKind::Convolution2D && !isViewOperation(kind);
}
}  // namespace

void foldConstants(Program& program) {
  GraphIR& ir = program.ir;
  std::vector<char> constant(ir.nodes.size(), 0);
  for (uint32_t i = 0; i < ir.nodes.size(); ++i) {
    Node& node = ir.nodes[i];
    if (node.kind == OpKind::Constant) {
      constant[i] = 1;
      continue;
    }
    bool inputsConstant = true;
    for (NodeId in : node.inputs) inputsConstant = inputsConstant && constant[in.value];
    if (isViewOperation(node.kind)) {
      constant[i] = inputsConstant;
      continue;
    }
    if (!inputsConstant || !foldable(node.kind) || elementCount(node.shape) > kLargestFolded) continue;
    const NodeId id{i};
    ReferenceValue value = evaluateReference(ir, {}, {}, std::span<const NodeId>(&id, 1), program.threads)[0];
    const bool floats = isFloatingPoint(node.type);
    std::vector<std::byte> bytes(static_cast<size_t>(elementCount(node.shape)) * 4);
    std::memcpy(bytes.data(), floats ? static_cast<const void*>(value.floats.data()) : value.ints.data(), bytes.size());
    node.kind = OpKind::Constant;
    node.inputs.clear();
    node.attributes = ConstantAttributes{Blob::adopt(std::move(bytes)), false, true};
    constant[i] = 1;
  }
}

}  // namespace tavik::engine
