/*
 * Builds the executable steps for matrix products, convolutions, normalisation, attention and
 * bfloat16 conversion. Each step records the buffers it reads and writes and calls a kernel at run
 * time. The product steps share a base that fills the kernel spec from the epilogue and adds the
 * epilogue's buffers after the step's own operands. That base keeps a constant operand only until
 * prepare builds the kernel and releases the source pages. prepareSteps runs every step's prepare
 * across worker threads before any run; run then reaches per-run buffers through RunState.
 */
#include "engine/compiler/kernel_steps.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "engine/kernels/attention.h"
#include "engine/kernels/convolution.h"
#include "engine/kernels/matmul.h"
#include "engine/kernels/normalization.h"
#include "engine/kernels/packing_worker.h"
#include "engine/kernels/parallel.h"

namespace tavik::engine {

namespace {

// The operand's bytes for packing, named so that equal views of one file share a packed copy.
kernels::ConstantData packingData(const ConstantOperand& c) {
  // The key comes from packingKey and is empty when the source has no identity.
  return kernels::ConstantData{c.data, c.type, c.packingKey()};
}

std::optional<kernels::ConstantData> biasOf(const Epilogue& e) {
  if (!e.bias) return std::nullopt;
  // No packing key is given, so a bias is never shared between kernels.
  return kernels::ConstantData{e.bias->data, e.bias->type};
}

// What a matrix product and a convolution step share: the epilogue in the kernel's spec, its
// operands among the step's buffers and found at run time, and a constant operand kept until
// the kernel holds its own packed copy.
template <class Spec, class Kernel>
class ProductStep : public Step {
 protected:
  ProductStep(const View& output, ComputePrecision precision, const Epilogue& epilogue,
              const std::optional<ConstantOperand>& constant, BFloat16Operands bfloat16)
      : output_(output), epilogue_(epilogue), constant_(constant), bfloat16_(bfloat16) {
    // The spec records which operands arrive per call (multiplier, residual). The bias is handed
    // to the kernel separately, as constant data.
    spec_.precision = precision;
    spec_.bfloat16Output = bfloat16.output;
    spec_.activation = kernelActivation(epilogue.activation);
    spec_.activationScale = epilogue.activationScale;
    spec_.multiplier = epilogue.multiplier.has_value();
    spec_.residual = epilogue.residual.has_value();
  }

  // After the step's own operands.
  void addEpilogueBuffers() {
    // The bias is absent here because it is constant data given to the kernel, not a buffer. The
    // reads follow the order channel addend, multiplier, residual, and the output is the only
    // write.
    if (epilogue_.channelAddend) reads.push_back(epilogue_.channelAddend->buffer);
    if (epilogue_.multiplier) reads.push_back(epilogue_.multiplier->buffer);
    if (epilogue_.residual) reads.push_back(epilogue_.residual->buffer);
    writes.push_back(output_.buffer);
  }

  const float* residual(const RunState& state) const {
    // A null pointer tells the kernel there is no term of that kind.
    return epilogue_.residual ? state.at<float>(*epilogue_.residual) : nullptr;
  }
  const float* multiplier(const RunState& state) const {
    return epilogue_.multiplier ? state.at<float>(*epilogue_.multiplier) : nullptr;
  }

  // The kernel's line and how the step hands its source in.
  std::string describeWith(const std::string& kernel) const {
    // Appends " in bf16" when the source is handed in as bfloat16.
    return bfloat16_.source ? kernel + " in bf16" : kernel;
  }
  StepSummary summaryAs(const char* kind, const kernels::EpilogueParts& parts) const {
    return {.kind = kind, .precision = spec_.precision, .epilogue = parts, .bfloat16Source = bfloat16_.source,
            .bfloat16Output = bfloat16_.output};
  }

  // The kernel on the constant operand's bytes (`data`, maybe a dense copy of them); the
  // source's pages are given back once it has packed them.
  void makeKernel(const kernels::ConstantData& data) {
    // Requires constant_ to be engaged; it is reset afterwards, so the source's pages are released
    // once.
    kernel_ = std::make_unique<Kernel>(spec_, data, biasOf(epilogue_));
    constant_->releaseSourcePages();
    constant_.reset();
  }

  View output_;
  Epilogue epilogue_;
  Spec spec_;
  // Engaged from construction until makeKernel.
  std::optional<ConstantOperand> constant_;  // until prepared
  std::unique_ptr<Kernel> kernel_;
  BFloat16Operands bfloat16_;
};

class MatMulStep : public ProductStep<kernels::MatMulSpec, kernels::MatMul> {
 public:
  MatMulStep(const View& a, const View& b, const std::optional<ConstantOperand>& constantB, const View& output,
             ComputePrecision precision, const Epilogue& epilogue, BFloat16Operands bfloat16)
      : ProductStep(output, precision, epilogue, constantB, bfloat16), a_(a), b_(b) {
    // The spec takes the view's strides, so a transposed or broadcast view is described without
    // being copied.
    spec_.a = kernels::StridedShape(a.shape, a.strides);
    // A constant B is described from the operand and never read as a buffer; a computed B is read
    // each run.
    if (constantB) {
      spec_.b = kernels::StridedShape(constantB->shape, constantB->strides);
    } else {
      spec_.b = kernels::StridedShape(b.shape, b.strides);
      reads.push_back(b.buffer);
    }
    // When B is computed, it is read before A.
    reads.push_back(a.buffer);
    addEpilogueBuffers();
  }

  void prepare() override {
    if (constant_) makeKernel(packingData(*constant_));
    else kernel_ = std::make_unique<kernels::MatMul>(spec_, biasOf(epilogue_));
    // A bfloat16 source the kernel cannot read is reported at prepare time, before any run.
    if (bfloat16_.source && !kernel_->acceptsBFloat16A())
      throw EngineError("compile: internal error, a bfloat16 source for " + kernel_->describe());
  }

  void run(const RunState& state) const override {
    // A negative buffer index gives a null B, for a kernel holding packed weights.
    const float* b = b_.buffer >= 0 ? state.at<float>(b_) : nullptr;
    if (bfloat16_.source && bfloat16_.output) {
      // The bfloat16-output calls take no residual argument, only the multiplier.
      kernel_->executeBFloat16A(state.at<uint16_t>(a_), b, state.at<uint16_t>(output_), multiplier(state));
    } else if (bfloat16_.source) {
      kernel_->executeBFloat16A(state.at<uint16_t>(a_), b, state.at<float>(output_), residual(state), multiplier(state));
    } else if (bfloat16_.output) {
      kernel_->execute(state.at<float>(a_), b, state.at<uint16_t>(output_), multiplier(state));
    } else {
      kernel_->execute(state.at<float>(a_), b, state.at<float>(output_), residual(state), multiplier(state));
    }
  }

  std::string describe() const override { return describeWith(kernel_->describe()); }
  StepSummary summary() const override { return summaryAs("matmul", spec_.epilogueParts(epilogue_.bias.has_value())); }

 private:
  View a_, b_;
};

class ConvolutionStep : public ProductStep<kernels::ConvolutionSpec, kernels::Convolution2D> {
 public:
  ConvolutionStep(const View& source, const View& weights, const std::optional<ConstantOperand>& constantWeights,
                  const Convolution2DDescriptor& d, const View& output, ComputePrecision precision,
                  const Epilogue& epilogue, BFloat16Operands bfloat16)
      : ProductStep(output, precision, epilogue, constantWeights, bfloat16), source_(source), weights_(weights) {
    // The source is read as [batch, height, width, channels].
    spec_.batch = source.shape[0], spec_.height = source.shape[1], spec_.width = source.shape[2];
    spec_.inputChannels = source.shape[3];
    const Shape& w = constantWeights ? constantWeights->shape : weights.shape;
    // Weights are read as [outputChannels, w[1], kernelHeight, kernelWidth]; w[1] is not used
    // here.
    spec_.outputChannels = w[0], spec_.kernelHeight = w[2], spec_.kernelWidth = w[3];
    spec_.strideY = d.strideY, spec_.strideX = d.strideX;
    spec_.dilationY = d.dilationY, spec_.dilationX = d.dilationX;
    spec_.padTop = d.paddingTop, spec_.padBottom = d.paddingBottom;
    spec_.padLeft = d.paddingLeft, spec_.padRight = d.paddingRight;
    spec_.groups = d.groups;
    spec_.channelAddend = epilogue.channelAddend.has_value();
    // Weights are a read buffer only when the graph computes them.
    if (!constantWeights) reads.push_back(weights.buffer);
    reads.push_back(source.buffer);
    addEpilogueBuffers();
  }

  void prepare() override {
    if (!constant_) {
      // Weights computed by the graph: the kernel is made on every run, long after the graph's
      // constant bytes are released, so the fused bias keeps a copy of its own.
      if (epilogue_.bias) {
        perRunBias_ = kernels::denseFloat32(*biasOf(epilogue_), kernels::StridedShape({spec_.outputChannels}));
        // Points the bias at the owned copy, typed Float32 because denseFloat32 produced floats.
        epilogue_.bias->data = reinterpret_cast<const std::byte*>(perRunBias_.data());
        epilogue_.bias->type = DataType::Float32;
      }
      return;
    }
    const ConstantOperand& w = *constant_;
    // Dense weights are packed straight from the constant's bytes under its sharing key.
    if (w.strides == kernels::denseStrides(w.shape)) {
      makeKernel(packingData(w));
      return;
    }
    // Weights seen through a transpose or broadcast: packed from a dense copy, once (not
    // shared: the copy's layout is not the view's).
    const std::vector<float> dense = kernels::denseFloat32(packingData(w), kernels::StridedShape(w.shape, w.strides));
    // `dense` lives only in this scope, so makeKernel must finish using the bytes before it
    // returns.
    makeKernel(kernels::ConstantData{dense.data(), DataType::Float32});
  }

  void run(const RunState& state) const override {
    if (kernel_) {
      // kernel_ exists only when prepare built it from constant weights.
      execute(*kernel_, state);
      return;
    }
    // Weights computed by the graph: the primitive is prepared for each run's values.
    kernels::Convolution2D perRun(spec_, kernels::ConstantData{state.at<float>(weights_), DataType::Float32},
                                  biasOf(epilogue_));
    execute(perRun, state);
  }

  StepSummary summary() const override {
    // The summary names which path the step takes.
    return summaryAs(kernel_ ? "conv2d" : "conv2d (weights per run)", spec_.epilogueParts(epilogue_.bias.has_value()));
  }
  std::string describe() const override {
    if (kernel_) return describeWith(kernel_->describe());
    return describeWith(std::string("convolution2D (weights per run) ") + precisionName(spec_.precision) +
                        (bfloat16_.output ? " out bf16" : "") +
                        kernels::describeEpilogue(spec_.epilogueParts(epilogue_.bias.has_value())));
  }

 private:
  void execute(kernels::Convolution2D& kernel, const RunState& state) const {
    // The channel addend's address comes from this run's state, so it is bound before each
    // execution.
    if (epilogue_.channelAddend) kernel.bindChannelAddend(state.at<float>(*epilogue_.channelAddend));
    if (bfloat16_.source && bfloat16_.output) {
      kernel.executeBFloat16Source(state.at<uint16_t>(source_), state.at<uint16_t>(output_), multiplier(state));
    } else if (bfloat16_.source) {
      kernel.executeBFloat16Source(state.at<uint16_t>(source_), state.at<float>(output_), residual(state),
                                   multiplier(state));
    } else if (bfloat16_.output) {
      kernel.execute(state.at<float>(source_), state.at<uint16_t>(output_), multiplier(state));
    } else {
      kernel.execute(state.at<float>(source_), state.at<float>(output_), residual(state), multiplier(state));
    }
  }

  View source_, weights_;
  std::vector<float> perRunBias_;  // the fused bias, when the kernel is made per run
};

class NormalizationStep : public Step {
 public:
  // The kernel is built in the constructor from spec, scale and shift; this step has no prepare
  // override.
  NormalizationStep(const View& input, const kernels::NormalizationSpec& spec, const std::vector<float>& scale,
                    const std::vector<float>& shift, const View& output, bool bfloat16Output)
      : input_(input), output_(output), bfloat16Output_(bfloat16Output),
        kernel_(spec, kernels::ConstantData{scale.data(), DataType::Float32},
                kernels::ConstantData{shift.data(), DataType::Float32}) {
    reads.push_back(input.buffer);
    writes.push_back(output.buffer);
  }
  void run(const RunState& state) const override {
    // Converts the result to bfloat16 when the output buffer holds bfloat16.
    if (bfloat16Output_) kernel_.executeToBFloat16(state.at<float>(input_), state.at<uint16_t>(output_));
    else kernel_.execute(state.at<float>(input_), state.at<float>(output_));
  }
  std::string describe() const override { return kernel_.describe() + (bfloat16Output_ ? " out bf16" : ""); }
  StepSummary summary() const override { return {.kind = "normalization", .bfloat16Output = bfloat16Output_}; }

 private:
  View input_, output_;
  bool bfloat16Output_;
  mutable kernels::Normalization kernel_;
};

class BFloat16ConversionStep : public Step {
 public:
  BFloat16ConversionStep(const View& input, const View& output) : input_(input), output_(output) {
    reads.push_back(input.buffer);
    writes.push_back(output.buffer);
  }
  void run(const RunState& state) const override {
    // The element count comes from the output view, and the input is read for that many floats.
    kernels::toBFloat16(state.at<float>(input_), state.at<uint16_t>(output_), output_.elements());
  }
  std::string describe() const override { return "convert to bf16 " + shapeString(output_.shape); }
  StepSummary summary() const override { return {.kind = "convert to bf16", .bfloat16Output = true}; }

 private:
  View input_, output_;
};

class AttentionStep : public Step {
 public:
  AttentionStep(const View& q, const View& k, const View& v, float scale, const std::optional<View>& mask,
                const View& output, ComputePrecision precision, AttentionBFloat16 handed)
      : q_(q), k_(k), v_(v), mask_(mask), output_(output), handed_(handed), precision_(precision), kernel_([&] {
          kernels::AttentionSpec spec;
          spec.q = kernels::StridedShape(q.shape, q.strides);
          spec.k = kernels::StridedShape(k.shape, k.strides);
          spec.v = kernels::StridedShape(v.shape, v.strides);
          spec.out = kernels::StridedShape(output.shape, output.strides);
          spec.scale = scale;
          spec.precision = precision;
          spec.qBFloat16 = handed.q;
          spec.kBFloat16 = handed.k;
          spec.vBFloat16 = handed.v;
          spec.outBFloat16 = handed.out;
          if (mask) spec.mask = kernels::StridedShape(mask->shape, mask->strides);
          return spec;
        }()) {
    // The reads are q, k, v, then the mask when there is one.
    reads = {q.buffer, k.buffer, v.buffer};
    if (mask) reads.push_back(mask->buffer);
    writes.push_back(output.buffer);
  }
  void run(const RunState& state) const override {
    // Each operand's pointer type follows its own flag, so one call can mix float and bfloat16
    // operands.
    auto at = [&](const View& view, bool bfloat16) -> void* {
      return bfloat16 ? static_cast<void*>(state.at<uint16_t>(view)) : static_cast<void*>(state.at<float>(view));
    };
    kernel_.executeMixed(at(q_, handed_.q), at(k_, handed_.k), at(v_, handed_.v), at(output_, handed_.out),
                         mask_ ? state.at<float>(*mask_) : nullptr);
  }
  std::string describe() const override { return kernel_.describe(); }
  StepSummary summary() const override {
    // The source counts as bfloat16 if any of q, k or v is handed in that way.
    return {.kind = "attention", .precision = precision_, .bfloat16Source = handed_.q || handed_.k || handed_.v,
            .bfloat16Output = handed_.out};
  }

 private:
  View q_, k_, v_;
  std::optional<View> mask_;
  View output_;
  AttentionBFloat16 handed_;
  ComputePrecision precision_;
  mutable kernels::Attention kernel_;
};

}  // namespace

std::string ConstantOperand::packingKey() const {
  // The key combines the source identity, the byte offset of `data` within the source and the
  // type, so equal views of one file map to one key. Without a source identity the key is empty.
  if (!source || source->identity().empty()) return {};
  return source->identity() + "@" + std::to_string(data - source->data()) + "/" + dataTypeName(type);
}

void ConstantOperand::releaseSourcePages() const {
  // Does nothing when there is no source.
  if (source) source->releaseResidentPages();
}

std::unique_ptr<Step> makeAttentionStep(const View& q, const View& keys, const View& v, float scale,
                                        const std::optional<View>& mask, const View& output,
                                        ComputePrecision precision, AttentionBFloat16 handed) {
  return std::make_unique<AttentionStep>(q, keys, v, scale, mask, output, precision, handed);
}

std::unique_ptr<Step> makeNormalizationStep(const View& input, int64_t batch, int64_t positions, int64_t channels,
                                            bool grouped, int64_t groups, float epsilon, bool silu,
                                            const std::vector<float>& scale, const std::vector<float>& shift,
                                            const View& output, bool bfloat16Output) {
  // Layer normalisation treats batch × positions as rows: batch 2 and positions 77 give 154 rows
  // of `channels`.
  const kernels::NormalizationSpec spec =
      grouped ? kernels::NormalizationSpec::groupNorm(batch, positions, channels, groups, epsilon, silu)
                 : kernels::NormalizationSpec::layerNorm(batch * positions, channels, epsilon, silu);
  return std::make_unique<NormalizationStep>(input, spec, scale, shift, output, bfloat16Output);
}

std::unique_ptr<Step> makeBFloat16ConversionStep(const View& input, const View& output) {
  return std::make_unique<BFloat16ConversionStep>(input, output);
}

void prepareSteps(std::span<const std::unique_ptr<Step>> steps, int threads) {
  // Preparing a oneDNN primitive takes tens of milliseconds and each step's is independent (primitive
  // creation is thread-safe), so the steps are shared out over worker threads.
  std::atomic<size_t> next{0};
  // One slot per step, so each failure is kept at its step's index.
  std::vector<std::exception_ptr> errors(steps.size());
  auto work = [&] {
    const kernels::ThreadCountScope team(threads);  // primitives are sized for the team that will run them
    // Every worker, including the calling thread, sets up its own team scope and packing worker.
    const kernels::PackingWorker packing;
    // fetch_add hands each index to exactly one worker, and a worker stops once all indices are
    // taken.
    for (size_t i; (i = next.fetch_add(1)) < steps.size();) {
      try {
        steps[i]->prepare();
      } catch (...) {
        // Caught so that one failure neither stops the other steps nor escapes a std::thread,
        // which would call std::terminate.
        errors[i] = std::current_exception();
      }
    }
  };
  // Thread count clamped to between 1 and the number of steps: 8 threads and 3 steps give 3
  // workers, 0 threads give 1, and no steps give 1.
  const size_t workers = std::clamp<size_t>(static_cast<size_t>(std::max(threads, 1)), 1, std::max<size_t>(steps.size(), 1));
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is itself the first worker.
  for (size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  work();
  // All workers are joined before the error slots are read.
  for (std::thread& t : pool) t.join();
  // The first failing step in plan order, as if they had been prepared one after another.
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

std::unique_ptr<Step> makeMatMulStep(const View& a, const View& b, const std::optional<ConstantOperand>& constantB,
                                     const View& output, ComputePrecision precision, const Epilogue& epilogue,
                                     BFloat16Operands bfloat16) {
  return std::make_unique<MatMulStep>(a, b, constantB, output, precision, epilogue, bfloat16);
}

std::unique_ptr<Step> makeConvolutionStep(const View& source, const View& weights,
                                          const std::optional<ConstantOperand>& constantWeights,
                                          const Convolution2DDescriptor& descriptor, const View& output,
                                          ComputePrecision precision, const Epilogue& epilogue,
                                          BFloat16Operands bfloat16) {
  return std::make_unique<ConvolutionStep>(source, weights, constantWeights, descriptor, output, precision, epilogue,
                                           bfloat16);
}

}  // namespace tavik::engine
