/*
 * Runs a lowered plan and checks its structure. run takes memory from the shared arena and points
 * each buffer at its arena slot or its constant data. It then decodes the caller's inputs into the
 * feed buffers, runs the steps in order and converts each target view back to its tensor type.
 * verifyPlan checks the same order: constants and feeds are ready before any step.
 */
#include "engine/compiler/plan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/half.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"
#include "engine/compiler/memory_plan.h"
#include "engine/compiler/shared_arena.h"
#include "engine/compiler/shape_rules.h"
#include "engine/compiler/strided_copy.h"
#include "engine/compiler/value_decoding.h"

namespace tavik::engine {

// A view whose strides differ from the row-major ones of its shape, as with broadcast or
// transposed axes, is not dense; the offset plays no part.
bool View::isDense() const { return strides == denseStrides(shape); }

View denseView(int buffer, Shape shape, int64_t offset) {
  View v{buffer, offset, std::move(shape), {}};
  v.strides = denseStrides(v.shape);
  return v;
}

namespace {

// Kernel scratch a run may always leave held for the next one; more stays only while a live plan
// is known to need it (kernels::ScratchNeed), so a large decoder's does not outlive the decoder.
constexpr size_t kScratchKeptBetweenRuns = size_t(64) << 20;

// Boundary conversions, split over the threads in chunks of whole cache lines.
template <typename F>
void inChunks(size_t count, F&& convert) {
  kernels::parallelFor(static_cast<int64_t>(count), 1 << 16,
                       [&](int64_t begin, int64_t end) { convert(static_cast<size_t>(begin), static_cast<size_t>(end)); });
}

// Decodes the input into 4-byte plan values written contiguously from destination, so the feed
// view is taken as dense; each chunk converts the element range [b, e).
void writeInput(const TensorData& data, std::byte* destination) {
  inChunks(static_cast<size_t>(elementCount(data.shape())),
           [&](size_t b, size_t e) { decodeValues(data.dataType(), data.bytes(), destination, b, e); });
}

TensorData readOutput(const RunState& state, const View& view, DataType type) {
  const size_t count = static_cast<size_t>(view.elements());
  std::vector<uint32_t> gathered;
  // Every plan value is read as 4 raw bytes; float targets reinterpret them as float32 below, and
  // integer targets as 32-bit integers.
  const uint32_t* dense = state.at<uint32_t>(view);
  // Broadcast or strided targets are first gathered into a dense copy, so that each conversion can
  // index linearly.
  if (!view.isDense()) {
    gathered.resize(count);
    copyStrided(dense, view.shape, view.strides, gathered.data());
    dense = gathered.data();
  }
  TensorData result = TensorData::unwritten(view.shape, type);  // every byte is written below
  std::byte* bytes = result.mutableBytes();
  switch (type) {
    // Float16 tensors are held as float32 inside a plan, so they are narrowed here.
    case DataType::Float16:
      inChunks(count, [&](size_t b, size_t e) {
        floatToHalf(reinterpret_cast<const float*>(dense) + b, reinterpret_cast<uint16_t*>(bytes) + b, e - b);
      });
      break;
    case DataType::Float32:
    case DataType::Int32:
      inChunks(count, [&](size_t b, size_t e) { std::memcpy(bytes + 4 * b, dense + b, 4 * (e - b)); });
      break;
    // UInt8 values are held as 32-bit integers; the cast keeps the low byte of each.
    case DataType::UInt8: {
      auto* out = reinterpret_cast<uint8_t*>(bytes);
      inChunks(count, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = static_cast<uint8_t>(dense[i]);
      });
      break;
    }
  }
  return result;
}

}  // namespace

Plan::~Plan() {
  if (arena_) arena_->forget(arenaBytes);
}

// The old arena forgets arenaBytes before the new one reserves it, so each arena counts this plan
// once; arenaBytes has to stay unchanged while an arena is attached.
void Plan::useArena(std::shared_ptr<SharedArena> arena) {
  if (arena_) arena_->forget(arenaBytes);
  arena_ = std::move(arena);
  if (arena_) arena_->reserve(arenaBytes);
}

std::vector<TensorData> Plan::run(std::span<const TensorData> inputs) const {
  if (!arena_) throw EngineError("run: internal error, the plan has no arena");
  // The Use is held until run returns, so arena.base() stays valid through the steps and the reads
  // of the results.
  const SharedArena::Use arena = arena_->acquire(arenaBytes);
  const kernels::ThreadCountScope team(threads);  // the device's, for this run only
  scratchNeed_.beginRun();
  RunState state;
  state.bases.resize(buffers.size());
  for (size_t b = 0; b < buffers.size(); ++b) {
    const PlanBuffer& buffer = buffers[b];
    // Arena buffers sit at their planned byte offset from this run's base; constant buffers point
    // at the plan's own 4-byte data.
    state.bases[b] = buffer.kind == BufferKind::Arena
                         ? arena.base() + buffer.arenaOffset
                         : reinterpret_cast<std::byte*>(const_cast<uint32_t*>(buffer.constant.data()));
  }
  for (size_t f = 0; f < feedViews.size(); ++f) {
    // Feeds that no target needs have buffer -1 and are skipped; inputs are indexed in feed order.
    if (feedViews[f].buffer >= 0) writeInput(inputs[f], reinterpret_cast<std::byte*>(state.at<uint32_t>(feedViews[f])));
  }
  // Static, so TAVIK_PROFILE_PLAN is read once per process, at the first run; only the value 1
  // turns profiling on.
  static const bool profile = [] {
    const char* env = std::getenv("TAVIK_PROFILE_PLAN");
    return env && std::string(env) == "1";
  }();
  if (!profile) {
    for (const auto& step : steps) step->run(state);
  } else {
    // Time per step on stderr, to see where a plan spends its run.
    for (const auto& step : steps) {
      const auto start = std::chrono::steady_clock::now();
      step->run(state);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "%9.3f ms  %s\n", ms, step->describe().c_str());
    }
  }
  const auto readStart = std::chrono::steady_clock::now();
  std::vector<TensorData> results;
  for (size_t t = 0; t < targetViews.size(); ++t) results.push_back(readOutput(state, targetViews[t], targetTypes[t]));
  if (profile) {
    // New result memory is faulted in here, so it shows beside the steps.
    size_t bytes = 0;
    for (const TensorData& result : results) bytes += result.byteCount();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - readStart).count();
    std::fprintf(stderr, "%9.3f ms  results: %zu, %zu bytes\n", ms, results.size(), bytes);
  }
  // Pairs with beginRun; scratch above 64 MiB stays held only while a live plan needs it.
  scratchNeed_.endRun(kScratchKeptBetweenRuns);
  return results;
}

void verifyPlan(const Plan& plan) {
  auto inside = [&](const View& v, const char* what) {
    if (v.buffer < 0 || v.buffer >= static_cast<int>(plan.buffers.size())) {
      throw EngineError(std::string("compile: internal error, ") + what + " view of no buffer");
    }
    // Index of the view's farthest element: shape {2, 3}, strides {3, 1} and offset 4 give 4 + 3 +
    // 2 = 9, so the buffer needs at least 10 elements.
    int64_t last = v.offset;
    for (size_t a = 0; a < v.shape.size(); ++a) last += (v.shape[a] - 1) * v.strides[a];
    if (v.offset < 0 || last >= plan.buffers[v.buffer].elements) {
      throw EngineError(std::string("compile: internal error, ") + what + " view " + shapeString(v.shape) +
                        " leaves its buffer");
    }
  };
  std::vector<char> ready(plan.buffers.size(), 0);
  // Constant buffers count as written from the start, and feeds count once their view is checked.
  for (size_t b = 0; b < plan.buffers.size(); ++b) ready[b] = plan.buffers[b].kind == BufferKind::Constant;
  for (const View& v : plan.feedViews) {
    if (v.buffer < 0) continue;
    inside(v, "feed");
    ready[v.buffer] = 1;
  }
  for (const auto& step : plan.steps) {
    // Reads are checked before the step's own writes are marked, so a step cannot supply a buffer
    // it reads.
    for (int b : step->reads) {
      if (!ready[b]) throw EngineError("compile: internal error, " + step->describe() + " reads an unwritten buffer");
    }
    for (int b : step->writes) ready[b] = 1;
  }
  for (const View& v : plan.targetViews) {
    inside(v, "target");
    if (!ready[v.buffer]) throw EngineError("compile: internal error, a target is never written");
  }
}

std::string Plan::dump() const {
  std::string text;
  for (size_t s = 0; s < steps.size(); ++s) text += std::to_string(s) + ": " + steps[s]->describe() + "\n";
  size_t constantBytes = 0;
  for (const PlanBuffer& b : buffers) constantBytes += b.constant.size() * sizeof(uint32_t);
  text += "arena " + std::to_string(arenaBytes) + " bytes, constants " + std::to_string(constantBytes) + " bytes\n";
  return text;
}

}  // namespace tavik::engine
