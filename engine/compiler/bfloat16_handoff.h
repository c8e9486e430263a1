#pragma once
// Which values reach bfloat16 matrix products and convolutions already in bfloat16. In bfloat16
// precision a product otherwise rounds its float32 source into scratch on every run: the q, k and
// v projections each round the same layer-norm output, a 3x3 convolution rounds its group-norm
// output, a feed-forward down projection reads the whole float32 gated product only to round it.
// A value read only by such products is better written in bfloat16 by its producer (half the bytes
// written and read, no rounding pass); one read by several products besides other readers, or
// made by a step that cannot write bfloat16, is better rounded once for all of its products.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/compiler/ir.h"
#include "engine/kernels/precision.h"

namespace tavik::engine {

enum class HandOff : uint8_t {
  None,
  // The producer's step writes the value in bfloat16 (2 bytes a value); only products and
  // attentions read it.
  ProducerWrites,
  // Made in float32; one conversion step makes the bfloat16 copy every product source reads.
  Converted,
};

// Per node of `ir`: how its value reaches the products reading it. All None in float32 precision.
std::vector<HandOff> planBFloat16HandOffs(const GraphIR& ir, std::span<const NodeId> targets,
                                          ComputePrecision precision);

// Whether the product `id` can take its source (input 0) as dense bfloat16, as its kernel's spec
// says (kernels/matmul.h, kernels/convolution.h). Only reshapes may lie between the source's
// producer and the product.
bool takesBFloat16Source(const GraphIR& ir, NodeId id);

// The value a product's source is a reshape of (the source itself when it is no reshape).
NodeId reshapedValue(const GraphIR& ir, NodeId id);

}  // namespace tavik::engine
