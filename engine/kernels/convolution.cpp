/*
 * Wraps a oneDNN forward-inference convolution over NHWC tensors. The constructor validates the
 * spec and builds the primitive with a user scratchpad and post-ops for a channel addend, an
 * activation, a multiplier and a residual sum. It packs the weights into the layout the primitive
 * picks and creates memories without data, so each run only swaps pointers. The execute overloads
 * decide whether the source is rounded to bfloat16 in scratch or passed through as is, and all of
 * them end in run. run checks the operands, copies a residual into the output, binds the handles
 * and runs the primitive. When the spec has a channel addend, bindChannelAddend must be called
 * before any run.
 */
#include "engine/kernels/convolution.h"

#include <limits>
#include <unordered_map>

#include "engine/kernels/dnnl_context.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {
namespace {

using dnnl::memory;
using Dims = memory::dims;
using Tag = memory::format_tag;

// Rejects specs in a fixed order: empty dimensions, non-positive strides or dilations, negative
// padding, channels not divisible by the groups, a kernel larger than the padded source, tensors
// of 2^31 values or more, and a bfloat16 output the spec does not allow.
void validate(const ConvolutionSpec& s) {
  // The message is built only when something is thrown, and the groups guard avoids a division by
  // zero, since the groups check comes later.
  auto text = [&] {
    return " (source " + shapeString({s.batch, s.height, s.width, s.inputChannels}) + ", weights " +
           shapeString({s.outputChannels, s.groups > 0 ? s.inputChannels / s.groups : 0, s.kernelHeight,
                      s.kernelWidth}) +
           ")";
  };
  if (s.batch <= 0 || s.height <= 0 || s.width <= 0 || s.inputChannels <= 0 || s.outputChannels <= 0 ||
      s.kernelHeight <= 0 || s.kernelWidth <= 0) {
    throw EngineError("convolution with an empty dimension" + text());
  }
  if (s.strideY <= 0 || s.strideX <= 0 || s.dilationY <= 0 || s.dilationX <= 0) {
    throw EngineError("convolution strides and dilations must be positive" + text());
  }
  if (s.padTop < 0 || s.padBottom < 0 || s.padLeft < 0 || s.padRight < 0) {
    throw EngineError("convolution padding must not be negative" + text());
  }
  if (s.groups <= 0 || s.inputChannels % s.groups || s.outputChannels % s.groups) {
    throw EngineError("convolution channels are not a multiple of " + std::to_string(s.groups) +
                      " groups" + text());
  }
  if (convolutionOutputExtent(s.height, s.padTop, s.padBottom, s.kernelHeight, s.dilationY, s.strideY) <= 0 ||
      convolutionOutputExtent(s.width, s.padLeft, s.padRight, s.kernelWidth, s.dilationX, s.strideX) <= 0) {
    throw EngineError("convolution kernel is larger than its padded source" + text());
  }
  // oneDNN sizes a convolution's work in 32-bit ints (65536 x 65536 positions are a division by
  // zero when the primitive is set up), so no tensor it reads or writes may hold 2^31 values.
  const auto fitsInt32 = [](std::initializer_list<int64_t> dims) {
    // Multiplies the extents one at a time and fails on int64 overflow or on passing INT32_MAX, so
    // [1, 65536, 65536, 1] fails once the product reaches 2^32.
    int64_t values = 1;
    for (int64_t d : dims)
      if (__builtin_mul_overflow(values, d, &values) || values > std::numeric_limits<int32_t>::max()) return false;
    return true;
  };
  const int64_t oh = convolutionOutputExtent(s.height, s.padTop, s.padBottom, s.kernelHeight, s.dilationY, s.strideY);
  const int64_t ow = convolutionOutputExtent(s.width, s.padLeft, s.padRight, s.kernelWidth, s.dilationX, s.strideX);
  if (!fitsInt32({s.batch, s.height, s.width, s.inputChannels}) || !fitsInt32({s.batch, oh, ow, s.outputChannels}) ||
      !fitsInt32({s.outputChannels, s.inputChannels / s.groups, s.kernelHeight, s.kernelWidth})) {
    throw EngineError("convolution too large for oneDNN, a tensor of 2^31 values or more" + text());
  }
  if (s.bfloat16Output && !s.writesBFloat16()) {
    throw EngineError("a convolution writes bfloat16 only in bfloat16 precision and without a residual" + text());
  }
}

}  // namespace

// Output positions along one axis. The kernel reaches (kernel - 1) * dilation + 1 source
// positions, where a dilation of 1 means no gaps. Height 5, pads 1 and 1, kernel 3, dilation 1 and
// stride 2 give a reach of 3, a padded size of 7 and (7 - 3) / 2 + 1 = 3 outputs.
int64_t convolutionOutputExtent(int64_t size, int64_t padBefore, int64_t padAfter, int64_t kernel, int64_t dilation,
                                int64_t stride) {
  // A reach or padded size past int64 is larger than any source: no output.
  int64_t reach, padded;
  if (__builtin_mul_overflow(kernel - 1, dilation, &reach) || __builtin_add_overflow(reach, 1, &reach) ||
      __builtin_add_overflow(size, padBefore, &padded) || __builtin_add_overflow(padded, padAfter, &padded))
    return 0;
  // A padded size below the reach gives 0, which validate rejects.
  return padded < reach ? 0 : (padded - reach) / stride + 1;
}

// State kept between runs. Apart from the bias copy and the packed weights, the memories own no
// data, and args maps each oneDNN argument id to its memory once, so later runs only change data
// handles.
struct Convolution2D::State {
  ConvolutionSpec spec;
  Shape outputShape;
  // Sizes the bfloat16 staging buffer; outputCount sizes the residual copy.
  int64_t sourceCount = 0;
  int64_t outputCount = 0;
  std::vector<float> bias;
  dnnl::convolution_forward::primitive_desc pd;
  dnnl::convolution_forward primitive;
  std::shared_ptr<memory> packedWeights;
  memory source, weights, output, biasMemory, addendMemory, multiplierMemory;
  // Set by bindChannelAddend; run refuses to start while it is false.
  bool addendBound = false;
  std::unordered_map<int, memory> args;
};

Convolution2D::Convolution2D(const ConvolutionSpec& spec, const ConstantData& weights,
                             std::optional<ConstantData> bias) {
  validate(spec);
  auto s = std::make_unique<State>();
  s->spec = spec;
  const int64_t oh = convolutionOutputExtent(spec.height, spec.padTop, spec.padBottom, spec.kernelHeight, spec.dilationY,
                                  spec.strideY);
  const int64_t ow = convolutionOutputExtent(spec.width, spec.padLeft, spec.padRight, spec.kernelWidth, spec.dilationX,
                                  spec.strideX);
  s->outputShape = {spec.batch, oh, ow, spec.outputChannels};
  // Not checked for overflow here, because validate already kept this product below 2^31.
  s->sourceCount = spec.batch * spec.height * spec.width * spec.inputChannels;
  s->outputCount = elementCount(s->outputShape);

  const auto type = computeType(spec.precision);
  const bool grouped = spec.groups > 1;
  // oneDNN describes tensors in NCHW order of dimensions; the tag says how they lie in memory.
  const memory::desc sourceDesc({spec.batch, spec.inputChannels, spec.height, spec.width}, type, Tag::nhwc);
  const memory::desc outputDesc({spec.batch, spec.outputChannels, oh, ow}, memory::data_type::f32, Tag::nhwc);
  // Only the destination may be bf16; the multiplier post-op is still described with the float32
  // outputDesc.
  const memory::desc destinationDesc = spec.bfloat16Output
      ? memory::desc({spec.batch, spec.outputChannels, oh, ow}, memory::data_type::bf16, Tag::nhwc)
      : outputDesc;
  // Grouped weights gain a leading group dimension: 8 input and 16 output channels in 4 groups
  // become [4, 4, 2, kh, kw].
  const Dims weightDims =
      grouped ? Dims{spec.groups, spec.outputChannels / spec.groups, spec.inputChannels / spec.groups,
                     spec.kernelHeight, spec.kernelWidth}
              : Dims{spec.outputChannels, spec.inputChannels, spec.kernelHeight, spec.kernelWidth};
  // Tag::any lets the primitive choose its weight layout, while weightPlain describes the float32
  // weights as given; packConstant receives both descriptions.
  const memory::desc weightAny(weightDims, type, Tag::any);
  const memory::desc weightPlain(weightDims, memory::data_type::f32, grouped ? Tag::goihw : Tag::oihw);
  const memory::desc biasDesc({spec.outputChannels}, memory::data_type::f32, Tag::x);

  dnnl::primitive_attr attr;
  // The scratchpad is supplied at each run (runPrimitive receives its description) rather than
  // held by the primitive.
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  dnnl::post_ops ops;
  // One value per output channel, broadcast over batch and spatial positions.
  const memory::desc addendDesc({1, spec.outputChannels, 1, 1}, memory::data_type::f32, Tag::nchw);
  int addendArgument = 0;
  if (spec.channelAddend) {
    ops.append_binary(dnnl::algorithm::binary_add, addendDesc);
    // A post-op's runtime argument id depends on its index in the chain, so the id is taken right
    // after appending; the addend is first, at index 0.
    addendArgument = DNNL_ARG_ATTR_MULTIPLE_POST_OP(ops.len() - 1) | DNNL_ARG_SRC_1;
  }
  appendActivation(ops, spec.activation, spec.activationScale);
  const int multiplierArgument = spec.multiplier ? appendMultiplier(ops, outputDesc) : 0;
  // The sum adds whatever is already in the destination, which is why run copies the residual into
  // the output first; it comes last, after the activation and the multiplier.
  if (spec.residual) ops.append_sum(1.0f);
  attr.set_post_ops(ops);

  const Dims strides{spec.strideY, spec.strideX};
  // oneDNN counts dilation as the gap between taps (0 for a dense kernel), while the spec counts
  // the step (1 for a dense kernel).
  const Dims dilations{spec.dilationY - 1, spec.dilationX - 1};
  const Dims padBefore{spec.padTop, spec.padLeft}, padAfter{spec.padBottom, spec.padRight};
  // Unsupported combinations surface as dnnl::error when the primitive descriptor is created and
  // are rethrown as EngineError.
  try {
    const auto desc =
        bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, sourceDesc, weightAny,
                                               biasDesc, destinationDesc, strides, dilations, padBefore, padAfter)
             : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, sourceDesc, weightAny,
                                               destinationDesc, strides, dilations, padBefore, padAfter);
    s->pd = dnnl::convolution_forward::primitive_desc(desc, attr, cpuEngine());
  } catch (const dnnl::error& e) {
    throw EngineError(std::string("convolution not supported by oneDNN: ") + e.what());
  }
  s->primitive = dnnl::convolution_forward(s->pd);

  const Shape weightShape{spec.outputChannels, spec.inputChannels / spec.groups, spec.kernelHeight,
                          spec.kernelWidth};
  // Weights are read as a dense [out, in / groups, kh, kw] array, which flattens the same way as
  // the goihw dimensions. The shared_ptr is needed because equally keyed constants may share one
  // packed copy.
  s->packedWeights = packConstant(weights, StridedShape(weightShape), weightPlain, s->pd.weights_desc());
  s->weights = *s->packedWeights;
  // Created without data; run sets the handles on every call.
  s->source = memory(s->pd.src_desc(), cpuEngine(), DNNL_MEMORY_NONE);
  s->output = memory(s->pd.dst_desc(), cpuEngine(), DNNL_MEMORY_NONE);
  s->args[DNNL_ARG_SRC] = s->source;
  s->args[DNNL_ARG_WEIGHTS] = s->weights;
  s->args[DNNL_ARG_DST] = s->output;
  if (spec.channelAddend) {
    s->addendMemory = memory(addendDesc, cpuEngine(), DNNL_MEMORY_NONE);
    s->args[addendArgument] = s->addendMemory;
  }
  if (spec.multiplier) {
    s->multiplierMemory = memory(outputDesc, cpuEngine(), DNNL_MEMORY_NONE);
    s->args[multiplierArgument] = s->multiplierMemory;
  }
  if (bias) {
    // A dense float32 copy owned by State, so the bias bytes need not outlive the constructor;
    // whether it is empty also tells describe if a bias exists.
    s->bias = denseFloat32(*bias, StridedShape({spec.outputChannels}));
    s->biasMemory = memory(biasDesc, cpuEngine(), s->bias.data());
    s->args[DNNL_ARG_BIAS] = s->biasMemory;
  }
  state_ = std::move(s);
}

Convolution2D::~Convolution2D() = default;

const Shape& Convolution2D::outputShape() const { return state_->outputShape; }

std::string Convolution2D::describe() const {
  const State& s = *state_;
  const ConvolutionSpec& c = s.spec;
  std::string text = "conv2d " + shapeString({c.batch, c.height, c.width, c.inputChannels}) + " * " +
                     shapeString({c.outputChannels, c.inputChannels / c.groups, c.kernelHeight, c.kernelWidth}) +
                     " -> " + shapeString(s.outputShape) +
                     " " + precisionName(c.precision) + (c.bfloat16Output ? " out bf16" : "");
  if (c.strideY != 1 || c.strideX != 1) text += " stride " + std::to_string(c.strideY) + "x" + std::to_string(c.strideX);
  if (c.groups != 1) text += " groups " + std::to_string(c.groups);
  // impl_info_str names the implementation oneDNN chose.
  return text + describeEpilogue(c.epilogueParts(!s.bias.empty())) + " [" + s.pd.impl_info_str() + "]";
}

// Rounds the whole float32 source into the OperandA scratch slot for the run that follows.
uint16_t* Convolution2D::stagedSource(const float* source) {
  State& s = *state_;
  if (!source) throw EngineError("convolution run without an operand");
  auto* staged = reinterpret_cast<uint16_t*>(scratch(ScratchSlot::OperandA, s.sourceCount * sizeof(uint16_t)));
  toBFloat16(source, staged, s.sourceCount);
  return staged;
}

void Convolution2D::execute(const float* source, float* output, const float* residual, const float* multiplier) {
  if (!source) throw EngineError("convolution run without an operand");
  // In bfloat16 precision the primitive's source is bf16, so float32 input is rounded first.
  // Otherwise the caller's buffer is read directly, and const_cast is there only because
  // set_data_handle takes void*.
  if (state_->spec.precision == ComputePrecision::BFloat16) {
    run(stagedSource(source), output, false, residual, multiplier);
  } else {
    run(const_cast<float*>(source), output, false, residual, multiplier);
  }
}

void Convolution2D::executeBFloat16Source(const uint16_t* source, float* output, const float* residual,
                                          const float* multiplier) {
  if (!state_->spec.takesBFloat16Source()) {
    throw EngineError("this convolution takes its source in float32: " + describe());
  }
  if (!source) throw EngineError("convolution run without an operand");
  run(const_cast<uint16_t*>(source), output, false, residual, multiplier);
}

// Always stages the source in bfloat16, in line with validate, which allows a bfloat16 output only
// in bfloat16 precision and without a residual.
void Convolution2D::execute(const float* source, uint16_t* output, const float* multiplier) {
  run(stagedSource(source), output, true, nullptr, multiplier);
}

void Convolution2D::executeBFloat16Source(const uint16_t* source, uint16_t* output, const float* multiplier) {
  if (!source) throw EngineError("convolution run without an operand");
  run(const_cast<uint16_t*>(source), output, true, nullptr, multiplier);
}

void Convolution2D::bindChannelAddend(const float* addend) {
  State& s = *state_;
  if (!s.spec.channelAddend) throw EngineError("this convolution adds no channel vector: " + describe());
  if (!addend) throw EngineError("convolution given no channel vector");
  // Only the pointer is kept, so the vector must stay alive for every later run.
  s.addendMemory.set_data_handle(const_cast<float*>(addend));
  s.addendBound = true;
}

void Convolution2D::run(void* source, void* output, bool bfloat16Output, const float* residual,
                        const float* multiplier) {
  State& s = *state_;
  if (!output) throw EngineError("convolution run without an operand");
  if (s.spec.channelAddend && !s.addendBound) throw EngineError("convolution with a channel vector run without it");
  // The overload the caller picks must match the destination type the primitive was built for.
  if (bfloat16Output != s.spec.bfloat16Output) {
    throw EngineError(std::string("this convolution writes ") + (s.spec.bfloat16Output ? "bfloat16" : "float32") +
                      ": " + describe());
  }
  if (s.spec.multiplier) {
    if (!multiplier) throw EngineError("convolution with a multiplier run without it");
    s.multiplierMemory.set_data_handle(const_cast<float*>(multiplier));
  }
  if (s.spec.residual) {
    if (!residual) throw EngineError("convolution with a residual run without it");
    float* out = static_cast<float*>(output);
    // When the residual is the output buffer itself, nothing is copied and the sum adds in place.
    if (residual != out) copyFloats(residual, out, s.outputCount);
  }
  s.source.set_data_handle(source);
  s.output.set_data_handle(output);
  // Every argument memory was already placed in args at construction, so setting the handles above
  // is all a run needs.
  runPrimitive(s.primitive, s.pd.scratchpad_desc(), s.args);
}

}  // namespace tavik::engine::kernels
