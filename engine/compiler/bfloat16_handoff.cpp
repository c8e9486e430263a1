#include "engine/compiler/bfloat16_handoff.h"

#include <algorithm>

#include "engine/kernels/attention.h"
#include "engine/kernels/convolution.h"
#include "engine/kernels/matmul.h"

namespace tavik::engine {

namespace {

bool isMatrixProduct(OpKind kind) {
  return kind == OpKind::MatrixMultiplication || kind == OpKind::FusedMatrixMultiplication;
}
bool isConvolution(OpKind kind) { return kind == OpKind::Convolution2D || kind == OpKind::FusedConvolution2D; }

const EpilogueAttributes* epilogueOf(const Node& node) {
  if (node.kind == OpKind::FusedMatrixMultiplication) return &node.as<EpilogueAttributes>();
  if (node.kind == OpKind::FusedConvolution2D) return &node.as<FusedConvolutionAttributes>().epilogue;
  return nullptr;
}

// A product's kernel spec as far as the hand-off needs it: in bfloat16 precision, its source
// dense (only reshapes lie between it and its producer) and its epilogue's residual.
kernels::MatMulSpec matMulSpec(const GraphIR& ir, const Node& node) {
  kernels::MatMulSpec spec;
  spec.a = kernels::StridedShape(ir[node.inputs[0]].shape);
  spec.b = kernels::StridedShape(ir[node.inputs[1]].shape);
  spec.precision = ComputePrecision::BFloat16;
  const EpilogueAttributes* e = epilogueOf(node);
  spec.residual = e && e->residual;
  return spec;
}

kernels::ConvolutionSpec convolutionSpec(const Node& node) {
  kernels::ConvolutionSpec spec;
  spec.precision = ComputePrecision::BFloat16;
  const EpilogueAttributes* e = epilogueOf(node);
  spec.residual = e && e->residual;
  return spec;
}

// Steps that can write their value in bfloat16: a normalisation, a nearest resize (an upsampler's,
// before its convolution), a product its kernel lets write bfloat16 and an attention with
// bfloat16 loops.
bool writesBFloat16(const GraphIR& ir, const Node& node, bool attentionInBFloat16) {
  if (node.kind == OpKind::FusedNormalization) return true;
  if (node.kind == OpKind::Attention) return attentionInBFloat16;
  if (node.kind == OpKind::ResizeNearest) return isFloatingPoint(node.type);
  if (isMatrixProduct(node.kind)) return matMulSpec(ir, node).writesBFloat16();
  if (isConvolution(node.kind)) return convolutionSpec(node).writesBFloat16();
  return false;
}

}  // namespace

NodeId reshapedValue(const GraphIR& ir, NodeId id) {
  while (ir[id].kind == OpKind::Reshape) id = ir[id].inputs[0];
  return id;
}

bool takesBFloat16Source(const GraphIR& ir, NodeId id) {
  const Node& node = ir[id];
  if (isConvolution(node.kind)) return convolutionSpec(node).takesBFloat16Source();
  return isMatrixProduct(node.kind) && matMulSpec(ir, node).takesBFloat16A();
}

std::vector<HandOff> planBFloat16HandOffs(const GraphIR& ir, std::span<const NodeId> targets,
                                          ComputePrecision precision) {
  std::vector<HandOff> handOffs(ir.nodes.size(), HandOff::None);
  if (precision != ComputePrecision::BFloat16) return handOffs;
  const bool attentionInBFloat16 = kernels::attentionTakesBFloat16();
  const std::vector<std::vector<NodeId>> users = usersOf(ir);
  std::vector<char> isTarget(ir.nodes.size(), 0);
  for (NodeId t : targets) isTarget[t.value] = 1;
  for (uint32_t i = 0; i < ir.nodes.size(); ++i) {
    const Node& node = ir.nodes[i];
    if (isViewOperation(node.kind) || node.kind == OpKind::Constant || node.kind == OpKind::RandomTensor) continue;
    // Every read of the value: a product's source through reshapes, an attention's q, k or v
    // through reshapes and then transposes or slices (its kernel takes any strides; a reshape
    // after those would need a float32 copy), or anything else.
    int productSources = 0, attentionOperands = 0;
    bool otherReaders = false;
    std::vector<std::pair<NodeId, bool>> pending{{NodeId{i}, false}};  // and whether strided already
    while (!pending.empty()) {
      const auto [n, strided] = pending.back();
      pending.pop_back();
      otherReaders = otherReaders || isTarget[n.value];
      std::vector<NodeId> readers = users[n.value];
      std::sort(readers.begin(), readers.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
      readers.erase(std::unique(readers.begin(), readers.end()), readers.end());
      for (NodeId u : readers) {
        const Node& reader = ir[u];
        if (reader.kind == OpKind::Reshape && !strided) {
          pending.push_back({u, false});
          continue;
        }
        if (attentionInBFloat16 && (reader.kind == OpKind::Transpose || reader.kind == OpKind::Slice)) {
          pending.push_back({u, true});
          continue;
        }
        for (size_t input = 0; input < reader.inputs.size(); ++input) {
          if (reader.inputs[input] != n) continue;
          if (input == 0 && !strided && takesBFloat16Source(ir, u)) ++productSources;
          else if (input < 3 && reader.kind == OpKind::Attention && attentionInBFloat16) ++attentionOperands;
          else otherReaders = true;
        }
      }
    }
    if (productSources + attentionOperands == 0) continue;
    if (!otherReaders && writesBFloat16(ir, node, attentionInBFloat16)) {
      handOffs[i] = HandOff::ProducerWrites;
    } else if (productSources >= 2) {
      // One rounding pass instead of one per product (an attention reads the float32 value).
      handOffs[i] = HandOff::Converted;
    }
  }
  return handOffs;
}

}  // namespace tavik::engine
