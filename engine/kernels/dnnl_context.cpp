#include "engine/kernels/dnnl_context.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/kernels/packing_worker.h"
#include "engine/kernels/page_memory.h"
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

void appendActivation(dnnl::post_ops& ops, Activation activation, float scale) {
  if (activation == Activation::None) return;
  // The 1 / scale after f goes in f's own output factor: two linear steps in one chain would share
  // one factor in this oneDNN (2.6) and compute f(scale x) * scale.
  if (scale != 1.0f) ops.append_eltwise(1.0f, dnnl::algorithm::eltwise_linear, scale, 0.0f);
  const dnnl::algorithm f = activation == Activation::SiLU ? dnnl::algorithm::eltwise_swish
                                                            : dnnl::algorithm::eltwise_gelu_erf;
  ops.append_eltwise(1.0f / scale, f, activation == Activation::SiLU ? 1.0f : 0.0f, 0.0f);
}

int appendMultiplier(dnnl::post_ops& ops, const dnnl::memory::desc& multiplier) {
  ops.append_binary(dnnl::algorithm::binary_mul, multiplier);
  return DNNL_ARG_ATTR_MULTIPLE_POST_OP(ops.len() - 1) | DNNL_ARG_SRC_1;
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

namespace {

std::atomic<size_t> livePackedBytes{0};

// A packed constant in memory of its own (huge pages: gigabytes of weights are written once).
struct PackedMemory {
  PageBuffer buffer;
  dnnl::memory memory;
  explicit PackedMemory(const dnnl::memory::desc& target)
      : buffer(target.get_size()), memory(target, cpuEngine(), buffer.data()) {
    livePackedBytes += buffer.size();
  }
  ~PackedMemory() { livePackedBytes -= buffer.size(); }
};

struct PackedEntry {
  std::string key;
  DataType type;
  // The view matters too: one file read transposed and plain packs differently.
  Shape shape;
  Strides strides;
  dnnl::memory::desc target;
  std::weak_ptr<dnnl::memory> packed;
};

std::mutex packedLock;
std::vector<PackedEntry> packedEntries;

// Larger weights (a few of the UNet's) get a staging buffer of their own, given back at once, so
// that the workers together keep little more than they would use one weight at a time.
constexpr size_t kKeptStagingBytes = size_t(32) << 20;

struct PackingWorkerState {
  bool active = false;
  PageBuffer kept;
  // At least `bytes` to widen a weight into: the kept buffer, grown, or `fresh` for a large one.
  std::byte* staging(size_t bytes, PageBuffer& fresh) {
    if (bytes > kKeptStagingBytes) {
      fresh = PageBuffer(bytes);
      return fresh.data();
    }
    if (kept.size() < bytes) {
      kept = PageBuffer();  // the old buffer goes before the new one comes
      kept = PageBuffer(bytes);
    }
    return kept.data();
  }
};
thread_local PackingWorkerState packingWorker;

}  // namespace

PackingWorker::PackingWorker() { packingWorker.active = true; }

PackingWorker::~PackingWorker() {
  packingWorker.active = false;
  packingWorker.kept = PageBuffer();
}

namespace {

// A live packed copy of the same bytes into the same layout; called with packedLock held.
std::shared_ptr<dnnl::memory> findPacked(const ConstantData& constant, const StridedShape& layout,
                                         const dnnl::memory::desc& target) {
  for (auto it = packedEntries.begin(); it != packedEntries.end();) {
    if (it->packed.expired()) {
      it = packedEntries.erase(it);
      continue;
    }
    if (it->key == constant.key && it->type == constant.type && it->shape == layout.shape &&
        it->strides == layout.effectiveStrides() && it->target == target) {
      if (auto shared = it->packed.lock()) return shared;
    }
    ++it;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<dnnl::memory> packConstant(const ConstantData& constant, const StridedShape& layout,
                                           const dnnl::memory::desc& plain, const dnnl::memory::desc& target) {
  if (!constant.key.empty()) {
    std::lock_guard<std::mutex> lock(packedLock);
    if (auto shared = findPacked(constant, layout, target)) return shared;
  }
  // Packed without the lock: kernels are prepared on several threads at once.
  // The float32 copy is a temporary of up to tens of megabytes: kept out of the heap, which would
  // hold on to it after the compile.
  const size_t bytes = static_cast<size_t>(elementCount(layout.shape)) * sizeof(float);
  PageBuffer fresh;
  std::optional<ThreadCountScope> alone;
  std::byte* dense = nullptr;
  if (packingWorker.active) {
    alone.emplace(1);
    dense = packingWorker.staging(bytes, fresh);
  } else {
    fresh = PageBuffer(bytes);
    dense = fresh.data();
  }
  denseFloat32Into(constant, layout, reinterpret_cast<float*>(dense));
  dnnl::memory source(plain, cpuEngine(), dense);
  auto holder = std::make_shared<PackedMemory>(target);
  std::shared_ptr<dnnl::memory> packed(holder, &holder->memory);
  applyThreadCount();
  dnnl::stream& stream = cpuStream();
  dnnl::reorder(source, *packed).execute(stream, source, *packed);
  stream.wait();
  if (!constant.key.empty()) {
    std::lock_guard<std::mutex> lock(packedLock);
    // Another thread may have packed the same bytes meanwhile: keep one copy.
    if (auto shared = findPacked(constant, layout, target)) return shared;
    packedEntries.push_back({constant.key, constant.type, layout.shape, layout.effectiveStrides(), target, packed});
  }
  return packed;
}

size_t packedConstantBytes() { return livePackedBytes.load(); }

}  // namespace tavik::engine::kernels
