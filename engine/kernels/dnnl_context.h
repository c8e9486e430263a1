#pragma once
// The oneDNN engine and stream every primitive runs on, and small helpers shared by the kernels
// that own primitives. Private to engine/kernels.

#include <oneapi/dnnl/dnnl.hpp>

#include <memory>
#include <unordered_map>

#include "engine/kernels/precision.h"
#include "engine/kernels/activation.h"
#include "engine/kernels/conversion.h"

namespace tavik::engine::kernels {

dnnl::engine& cpuEngine();
// One in-order stream per calling thread.
dnnl::stream& cpuStream();

dnnl::memory::data_type computeType(ComputePrecision precision);

// Appends act(.) to `ops` (nothing for Activation::None), as f(scale x) / scale.
void appendActivation(dnnl::post_ops& ops, Activation activation, float scale);
// Appends out *= multiplier, a dense float32 tensor described by `multiplier` (nothing when empty);
// returns the argument index its memory goes under.
int appendMultiplier(dnnl::post_ops& ops, const dnnl::memory::desc& multiplier);

// Runs `primitive` with the library scratchpad from the shared per-thread scratch region, on the
// configured number of threads. `args` must already hold every operand's memory.
void runPrimitive(const dnnl::primitive& primitive, const dnnl::memory::desc& scratchpad,
                  std::unordered_map<int, dnnl::memory>& args);

// `constant` (laid out as `layout`, described densely to oneDNN by `plain`) reordered into
// `target`, the primitive's chosen layout and type; shared with earlier kernels when the
// constant has a key and they chose the same target.
std::shared_ptr<dnnl::memory> packConstant(const ConstantData& constant, const StridedShape& layout,
                                           const dnnl::memory::desc& plain, const dnnl::memory::desc& target);

}  // namespace tavik::engine::kernels
