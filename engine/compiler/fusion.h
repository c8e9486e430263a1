#pragma once
// What the fusion pass decided: which nodes are computed inside the step of another node.
// Decided once at compile time from patterns on the IR; lowering follows it.

#include <unordered_map>
#include <vector>

#include "engine/tensor.h"

namespace tavik::engine {

enum class FusedActivation { None, SiLU, Gelu };

// A matrix product or convolution with what follows it folded into the kernel:
// last = residual + activation(product + bias).
struct KernelFusion {
  NodeId product;
  NodeId bias;      // a constant [1, ..., 1, channels]; invalid when absent
  FusedActivation activation = FusedActivation::None;
  NodeId residual;  // a tensor of the output's shape; invalid when absent
};

struct Fusion {
  // Element-wise nodes: the node whose loop computes this one (itself when it is stored).
  std::vector<NodeId> elementwiseRoot;
  // Nodes computed inside a kernel step and never stored on their own.
  std::vector<char> absorbed;
  // Keyed by the node whose value the fused kernel writes.
  std::unordered_map<uint32_t, KernelFusion> kernels;
  // A normalisation (with its statistics, scale, shift and SiLU) in one kernel, keyed likewise.
  struct Normalization {
    NodeId input;        // the tensor normalised, before any reshape
    NodeId scale, shift; // constants per channel
    bool grouped = false;  // statistics over positions and channel groups, else over the last axis
    int64_t groups = 1;
    float epsilon = 0;
    bool silu = false;
  };
  std::unordered_map<uint32_t, Normalization> normalizations;
  // softmax(scale * q k) v without the score matrix, keyed by the second product; heads sliced
  // apart and concatenated again are one step over all of them, keyed by the concatenation.
  struct Attention {
    NodeId q;             // [..., T, d]
    NodeId keysTransposed; // [..., d, S], as the graph multiplies by it
    NodeId v;             // [..., S, dv]
    float scale = 1;
    NodeId mask;          // added to the scaled scores; invalid when absent
    // The only user swaps the two axes before the last (heads and tokens): the kernel writes in
    // that order, so the swap and a following reshape cost nothing.
    bool writeTransposed = false;
    // That swap is one part of a concatenation (the per-head form): the kernel writes straight
    // into the concatenation's buffer at `concatOffset` along its axis.
    NodeId concat;
    int64_t concatOffset = 0;
  };
  // Concatenation parts written in place by the kernel that makes them (no copy step).
  std::vector<char> writtenInPlace;
  std::unordered_map<uint32_t, Attention> attentions;
  bool empty() const { return elementwiseRoot.empty(); }
};

}  // namespace tavik::engine
