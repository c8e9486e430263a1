#pragma once
// The fusion rules, one pattern each; compile.cpp lists them in the pass pipeline. Each returns
// whether it rewrote the pattern starting at (or, walking backwards, ending at) `id`.

#include "engine/compiler/fusion/rewriter.h"

namespace tavik::engine {

// matmul(softmax(scale * matmul(q, kT) [+ mask]), v), maybe followed by the swap of heads and
// tokens: one attention node (attention.cpp).
bool rewriteAttention(Rewriter& r, NodeId id);
// Heads sliced apart, each one attention node, concatenated again in order: one attention node
// over the unsliced q, k and v, with the keys' scale inside (attention.cpp).
bool rewriteAttentionHeads(Rewriter& r, NodeId id);
// A matrix product or convolution with + bias, SiLU and + residual after it: one fused product
// (product_epilogue.cpp).
bool rewriteProductEpilogue(Rewriter& r, NodeId id);
// value * GELU(gate), value and gate the two halves of one product's channels (after its
// bias): two products over the halves of the weights, the gate's with the GELU inside, the
// value's multiplied by it inside (gated_gelu.cpp).
bool rewriteGatedGelu(Rewriter& r, NodeId id);
// Mean, variance and normalisation with per-channel scale and shift, and a SiLU after it: one
// fused normalisation (normalization.cpp).
bool rewriteNormalization(Rewriter& r, NodeId id);
// Element-wise nodes of one shape whose values only feed each other: one loop, rooted at the
// node that is stored; walked backwards (elementwise_loop.cpp).
bool rewriteElementwiseLoop(Rewriter& r, NodeId id);

}  // namespace tavik::engine
