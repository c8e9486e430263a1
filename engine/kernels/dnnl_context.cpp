#include "engine/kernels/dnnl_context.h"

#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"

namespace tavik::engine::kernels {

dnnl::engine& cpuEngine() {
  static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& cpuStream() {
  thread_local dnnl::stream stream(cpuEngine());
  return stream;
}

dnnl::memory::data_type computeType(ComputePrecision precision) {
  return precision == ComputePrecision::BFloat16 ? dnnl::memory::data_type::bf16
                                                 : dnnl::memory::data_type::f32;
}

void appendActivation(dnnl::post_ops& ops, Activation activation) {
  switch (activation) {
    case Activation::None:
      break;
    case Activation::SiLU:
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_swish, 1.0f, 0.0f);
      break;
    case Activation::GeluErf:
      ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
      break;
  }
}

void runPrimitive(const dnnl::primitive& primitive, const dnnl::memory::desc& scratchpad,
                  std::unordered_map<int, dnnl::memory>& args) {
  applyThreadCount();
  const size_t bytes = scratchpad.get_size();
  if (bytes > 0) {
    args[DNNL_ARG_SCRATCHPAD] =
        dnnl::memory(scratchpad, cpuEngine(), scratch(ScratchSlot::Library, bytes));
  }
  dnnl::stream& stream = cpuStream();
  primitive.execute(stream, args);
  stream.wait();
}

dnnl::memory packConstant(const float* data, const dnnl::memory::desc& plain,
                          const dnnl::memory::desc& target) {
  dnnl::memory source(plain, cpuEngine(), const_cast<float*>(data));
  dnnl::memory packed(target, cpuEngine());
  applyThreadCount();
  dnnl::stream& stream = cpuStream();
  dnnl::reorder(source, packed).execute(stream, source, packed);
  stream.wait();
  return packed;
}

}  // namespace tavik::engine::kernels
