/*
 * Prepares and runs tiled attention. The constructor checks the operand shapes and picks the SIMD
 * loops for the processor and precision. It then works out where each batch index starts in every
 * operand and sizes the tiles and scratch, all stored in an AttentionPlan. Each run copies that
 * plan, fills in the operand pointers and splits work items (batch index times query tile) across
 * threads. Each thread either packs its own batch indices' K and V, or, with fewer batch indices
 * than threads, K and V are packed once per batch index into a shared buffer.
 */
#include "engine/kernels/attention.h"

#include <algorithm>

#include "engine/kernels/attention_plan.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"
#include "engine/kernels/simd_table.h"

namespace tavik::engine::kernels {
namespace {

// 64 queries (four vectors of lanes) by 128 keys: the scores, the probabilities and the slice
// of V they meet stay within the first-level cache.
constexpr int64_t queryTileRows = 64;
constexpr int64_t keyTileColumns = 128;

// Rounds x up to a multiple of m, e.g. roundUp(70, 16) = 80.
int64_t roundUp(int64_t x, int64_t m) { return (x + m - 1) / m * m; }

int vectorWidth(Isa isa) { return isa == Isa::Avx512 ? 16 : 8; }

// Per-axis strides of `view` against the batch axes `batch`, stride 0 where it broadcasts.
Strides batchStrides(const StridedShape& view, const Shape& batch, const char* what, const AttentionSpec& spec) {
  const Strides given = view.effectiveStrides();
  // How many leading batch axes the view lacks. For out [2, 8, T, dv] and a view [8, T, d], lead =
  // 2 + 2 - 3 = 1, so view axis 0 lines up with batch axis 1; the lacking axes keep stride 0 and
  // broadcast.
  const size_t lead = batch.size() + 2 - view.shape.size();
  Strides out(batch.size(), 0);
  if (view.shape.size() > batch.size() + 2) {
    throw EngineError(std::string("attention ") + what + " " + shapeString(view.shape) + " has more batch axes than out " +
                      shapeString(spec.out.shape));
  }
  for (size_t i = lead; i < batch.size(); ++i) {
    const int64_t size = view.shape[i - lead];
    if (size == batch[i]) {
      out[i] = given[i - lead];
    } else if (size != 1 && given[i - lead] != 0) {
      throw EngineError(std::string("attention ") + what + " " + shapeString(view.shape) +
                        " does not broadcast to out " + shapeString(spec.out.shape));
    }
  }
  return out;
}

bool bfloat16Operands(const AttentionSpec& s) { return s.qBFloat16 || s.kBFloat16 || s.vBFloat16; }
bool anyBFloat16(const AttentionSpec& s) { return bfloat16Operands(s) || s.outBFloat16; }

// The sizes every operand must agree on: T queries, S keys, heads of d, values of dv.
struct AttentionSizes {
  int64_t T = 0, S = 0, d = 0, dv = 0;
};

int64_t fromEnd(const StridedShape& v, int back) { return v.shape[v.shape.size() - back]; }

AttentionSizes checkedSizes(const AttentionSpec& spec) {
  const StridedShape* views[] = {&spec.q, &spec.k, &spec.v, &spec.out};
  const char* names[] = {"q", "k", "v", "out"};
  for (int i = 0; i < 4; ++i) {
    views[i]->validate(names[i]);
    if (views[i]->rank() < 2) throw EngineError(std::string("attention ") + names[i] + " needs rank 2 or more");
  }
  // T and dv come from out, S and d from k; q and v are then checked against them.
  const AttentionSizes z{fromEnd(spec.out, 2), fromEnd(spec.k, 2), fromEnd(spec.k, 1), fromEnd(spec.out, 1)};
  if (fromEnd(spec.q, 2) != z.T || fromEnd(spec.q, 1) != z.d || fromEnd(spec.v, 2) != z.S ||
      fromEnd(spec.v, 1) != z.dv) {
    throw EngineError("attention shapes do not fit: q " + shapeString(spec.q.shape) + ", k " + shapeString(spec.k.shape) +
                      ", v " + shapeString(spec.v.shape) + ", out " + shapeString(spec.out.shape));
  }
  // An empty axis is refused here, so the tile sizes and divisions in planTiles never see zero.
  if (z.T == 0 || z.S == 0 || z.d == 0 || z.dv == 0) throw EngineError("attention over an empty axis");
  return z;
}

// A view's strides along its matrix's rows and columns.
void rowCol(const StridedShape& v, int64_t& row, int64_t& col) {
  const Strides st = v.effectiveStrides();
  row = st[st.size() - 2];
  col = st[st.size() - 1];
}

}  // namespace

bool attentionTakesBFloat16(Isa isa) { return simdKernels(isa).attentionBFloat16 != nullptr; }

struct Attention::State {
  AttentionSpec spec;
  AttentionPlan plan{};
  int64_t batchCount = 1;
  std::vector<int64_t> qOffset, kOffset, vOffset, outOffset, maskOffset;
  const SimdKernels* kernels = nullptr;
  void (*loops)(const AttentionPlan&, int64_t, int64_t, int64_t*) = nullptr;
  void (*pack)(const AttentionPlan&, int64_t, int64_t, int64_t) = nullptr;

  // Fewer batch indices than threads: pack each one once, shared, rather than on every thread.
  bool sharesPacking() const { return batchCount < threadCount(); }
  // Compares the chosen loop pointer, so it is meaningful only after chooseLoops.
  bool bfloat16() const { return loops == kernels->attentionBFloat16; }

  void chooseLoops(Isa isa);
  // Where each batch index starts in every operand, and the mask's strides.
  void placeBatches(const AttentionSizes& z);
  // The tiles and the packed and per-thread scratch they need.
  void planTiles(const AttentionSizes& z);
};

void Attention::State::chooseLoops(Isa isa) {
  kernels = &simdKernels(isa);
  // BFloat16 precision falls back to the float32 loops on a processor without bfloat16 attention
  // kernels.
  const bool inBFloat16 = spec.precision == ComputePrecision::BFloat16 && kernels->attentionBFloat16;
  loops = inBFloat16 ? kernels->attentionBFloat16 : kernels->attention;
  pack = inBFloat16 ? kernels->attentionPackBFloat16 : kernels->attentionPack;
  if (!inBFloat16 && anyBFloat16(spec)) {
    throw EngineError("attention takes bfloat16 operands only with bfloat16 loops (bfloat16 precision on a processor "
                      "with bfloat16 dot products)");
  }
}

void Attention::State::placeBatches(const AttentionSizes& z) {
  const Shape batch(spec.out.shape.begin(), spec.out.shape.end() - 2);
  // With no batch axes the product stays 1: a single batch index.
  for (int64_t x : batch) batchCount *= x;
  const Strides qs = batchStrides(spec.q, batch, "q", spec), ks = batchStrides(spec.k, batch, "k", spec),
                vs = batchStrides(spec.v, batch, "v", spec), os = batchStrides(spec.out, batch, "out", spec);
  Strides ms(batch.size(), 0);
  AttentionPlan& p = plan;
  if (spec.mask) {
    spec.mask->validate("mask");
    const StridedShape& m = *spec.mask;
    if (m.rank() < 2 || (fromEnd(m, 2) != z.T && fromEnd(m, 2) != 1) || (fromEnd(m, 1) != z.S && fromEnd(m, 1) != 1)) {
      throw EngineError("attention mask " + shapeString(m.shape) + " does not broadcast to [" + std::to_string(z.T) +
                        ", " + std::to_string(z.S) + "]");
    }
    ms = batchStrides(m, batch, "mask", spec);
    const Strides given = m.effectiveStrides();
    // A mask axis of size 1 gets stride 0, so one row or column serves every query or key.
    p.maskRow = fromEnd(m, 2) == 1 ? 0 : given[given.size() - 2];
    p.maskCol = fromEnd(m, 1) == 1 ? 0 : given[given.size() - 1];
  }
  // Splits flat batch index b into one index per batch axis, last axis fastest, and sums index
  // times stride. With batch [2, 3], b = 4 gives indices (1, 1), so offset = strides[1] +
  // strides[0].
  auto offsets = [&](const Strides& strides) {
    std::vector<int64_t> out(static_cast<size_t>(batchCount));
    for (int64_t b = 0; b < batchCount; ++b) {
      int64_t rest = b, offset = 0;
      for (size_t i = batch.size(); i-- > 0;) {
        offset += (rest % batch[i]) * strides[i];
        rest /= batch[i];
      }
      out[static_cast<size_t>(b)] = offset;
    }
    return out;
  };
  qOffset = offsets(qs);
  kOffset = offsets(ks);
  vOffset = offsets(vs);
  outOffset = offsets(os);
  maskOffset = offsets(ms);
  rowCol(spec.q, p.qRow, p.qCol);
  rowCol(spec.k, p.kRow, p.kCol);
  rowCol(spec.v, p.vRow, p.vCol);
  rowCol(spec.out, p.outRow, p.outCol);
  // The plan keeps raw pointers into these vectors. They stay valid in every per-run copy only
  // while the vectors are not resized or reassigned.
  p.qOffset = qOffset.data();
  p.kOffset = kOffset.data();
  p.vOffset = vOffset.data();
  p.outOffset = outOffset.data();
  p.maskOffset = maskOffset.data();
}

void Attention::State::planTiles(const AttentionSizes& z) {
  AttentionPlan& p = plan;
  const bool inBFloat16 = bfloat16();
  p.queries = z.T;
  p.keys = z.S;
  p.headSize = z.d;
  p.valueSize = z.dv;
  // Queries carry log2 e as well, so that scores come out as powers of two.
  p.scale = spec.scale * 1.44269504088896341f;
  // With T = 70: queryTile 64, queryLanes 64 and queryTiles 2, the last tile holding 6 queries.
  // With T = 5 on AVX-512, queryLanes is 16 and lanes 5 to 15 are zero.
  p.queryTile = std::min(queryTileRows, z.T);
  p.queryLanes = roundUp(p.queryTile, vectorWidth(kernels->isa));
  // Kept even so that bfloat16 key pairs never straddle two key tiles; S = 5 gives keyTile 6.
  p.keyTile = std::min(keyTileColumns, roundUp(z.S, 2));
  p.queryTiles = (z.T + p.queryTile - 1) / p.queryTile;
  // Words of two bfloat16 pair neighbours along each product's reduction axis.
  p.headWords = inBFloat16 ? (z.d + 1) / 2 : z.d;
  p.keyTileWords = inBFloat16 ? p.keyTile / 2 : p.keyTile;
  p.valueBlockWords = z.dv * p.keyTileWords;
  const int64_t keyTiles = (z.S + p.keyTile - 1) / p.keyTile;
  // K takes S * headWords words, and V one block of dv * keyTileWords per key tile. With S = 300
  // in float32, that is 3 blocks of dv * 128, and the total is rounded up to a multiple of 16
  // floats.
  p.packedFloats = roundUp(z.S * p.headWords + keyTiles * p.valueBlockWords, 16);
  // Queries, scores, output, five per-query rows and, with bfloat16, the probabilities apart
  // from their scores: the order the loops carve them in.
  p.tileFloats = p.queryLanes * (p.headWords + p.keyTile + z.dv + 5 + (inBFloat16 ? p.keyTile / 2 : 0) +
                                 (spec.outBFloat16 ? z.dv : 0));
  p.qBFloat16 = spec.qBFloat16;
  p.kBFloat16 = spec.kBFloat16;
  p.vBFloat16 = spec.vBFloat16;
  p.outBFloat16 = spec.outBFloat16;
}

Attention::Attention(const AttentionSpec& spec, Isa isa) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.spec = spec;
  // Must come before planTiles, which reads bfloat16() and kernels->isa.
  s.chooseLoops(isa);
  const AttentionSizes sizes = checkedSizes(spec);
  s.placeBatches(sizes);
  s.planTiles(sizes);
}

Attention::~Attention() = default;

size_t Attention::scratchBytes() const {
  const State& s = *state_;
  const AttentionPlan& p = s.plan;
  // No more threads are counted than there are work items.
  const int64_t threads = std::min<int64_t>(threadCount(), s.batchCount * p.queryTiles);
  const int64_t floats =
      s.sharesPacking() ? p.packedFloats + threads * p.tileFloats : threads * (p.packedFloats + p.tileFloats);
  return static_cast<size_t>(floats) * sizeof(float);
}

std::string Attention::describe() const {
  const State& s = *state_;
  return "attention q " + shapeString(s.spec.q.shape) + " k " + shapeString(s.spec.k.shape) + " v " +
         shapeString(s.spec.v.shape) + " -> " + shapeString(s.spec.out.shape) + (s.spec.mask ? " +mask" : "") +
         " scale " + std::to_string(s.spec.scale) + " tiles " + std::to_string(s.plan.queryTile) + "x" +
         std::to_string(s.plan.keyTile) + " " + isaName(s.kernels->isa) +
         " " + precisionName(s.bfloat16() ? ComputePrecision::BFloat16 : ComputePrecision::Float32) +
         (bfloat16Operands(s.spec) ? " in bf16" : "") +
         (s.spec.outBFloat16 ? " out bf16" : "");
}

void Attention::execute(const float* q, const float* k, const float* v, float* out, const float* mask) {
  // The float32 entry point cannot serve a spec that reads or writes bfloat16.
  if (anyBFloat16(state_->spec)) {
    throw EngineError("attention prepared for bfloat16 operands run with float32 ones");
  }
  executeMixed(q, k, v, out, mask);
}

void Attention::executeMixed(const void* q, const void* k, const void* v, void* out, const float* mask) {
  State& s = *state_;
  if (!q || !k || !v || !out) throw EngineError("attention run without an operand");
  // A run must agree with the spec on whether there is a mask, since the plan's mask strides were
  // set only for it.
  if (s.spec.mask.has_value() != (mask != nullptr)) {
    throw EngineError(s.spec.mask ? "attention prepared with a mask run without it"
                                  : "attention prepared without a mask run with one");
  }
  // Operand pointers go into a copy, so the stored plan is unchanged between runs.
  AttentionPlan plan = s.plan;
  plan.q = q;
  plan.k = k;
  plan.v = v;
  plan.out = out;
  plan.mask = mask;
  const auto run = s.loops;
  if (!s.sharesPacking()) {
    plan.sharedPacked = nullptr;
    // Each thread packs its own batch indices' K and V, then helps with what the others have left
    // when enough is left to pay for packing theirs. Items over few keys are short: claimed a few
    // at a time.
    const int64_t chunk = std::clamp<int64_t>(512 / plan.keys, 1, 8);
    // One packed-batch slot per worker, -1 while empty. It persists across that worker's calls, so
    // K and V are repacked only when the worker moves to another batch index.
    std::vector<int64_t> packed(static_cast<size_t>(groupWorkers(s.batchCount)), -1);
    parallelForGroups(s.batchCount, plan.queryTiles, chunk, 4 * chunk,
                      [&](int64_t worker, int64_t b, int64_t begin, int64_t end) {
                        // Work items are numbered batch index times queryTiles plus query tile,
                        // which run decodes again.
                        run(plan, b * plan.queryTiles + begin, b * plan.queryTiles + end,
                            &packed[static_cast<size_t>(worker)]);
                      });
    return;
  }
  // The shared copy lives in the OperandB scratch slot; the threads' tiles use the Tile slot
  // inside run.
  plan.sharedPacked = reinterpret_cast<float*>(
      scratch(ScratchSlot::OperandB, static_cast<size_t>(plan.packedFloats) * sizeof(float)));
  // Packing is split in key pairs so every range starts on an even key, as the bfloat16 pack
  // needs. 7 keys give 4 pairs, and the last range ends at min(7, 8) = 7.
  const int64_t keyPairs = (plan.keys + 1) / 2;
  // Batch indices are handled one after another, so the shared buffer holds a single batch index's
  // K and V while its query tiles run.
  for (int64_t b = 0; b < s.batchCount; ++b) {
    parallelFor(keyPairs, 32, [&](int64_t begin, int64_t end) {
      s.pack(plan, b, 2 * begin, std::min(plan.keys, 2 * end));
    });
    parallelFor(plan.queryTiles, 1, [&](int64_t begin, int64_t end) {
      int64_t none = -1;  // K and V are shared: nothing to pack
      run(plan, b * plan.queryTiles + begin, b * plan.queryTiles + end, &none);
    });
  }
}

}  // namespace tavik::engine::kernels
