/*
 * Normalises a dense [N, P, C] float32 tensor, writing float32 or bfloat16, through the vector
 * loops that simdKernels picks for an instruction set. The statistics come from per-channel sums
 * taken around a pilot, the batch item's first position row, and are turned by State::factors into
 * a per-channel mean and factor per group. run chooses one of three schedules: whole rows for
 * layer norm, one batch item per task, or position chunks whose sums are reduced before the apply
 * pass. Sums and factors live in per-thread scratch slots instead of fresh allocations.
 */
#include "engine/kernels/normalization.h"

#include <algorithm>
#include <cmath>

#include "engine/kernels/parallel.h"
#include "engine/kernels/scratch.h"
#include "engine/kernels/simd_table.h"

namespace tavik::engine::kernels {

NormalizationSpec NormalizationSpec::groupNorm(int64_t batch, int64_t positions, int64_t channels, int64_t groups,
                                               float epsilon, bool silu) {
  return NormalizationSpec{batch, positions, channels, groups, epsilon, silu};
}

NormalizationSpec NormalizationSpec::layerNorm(int64_t rows, int64_t channels, float epsilon, bool silu) {
  return NormalizationSpec{rows, 1, channels, 1, epsilon, silu};
}

struct Normalization::State {
  NormalizationSpec spec;
  std::vector<float> scale, shift;
  const SimdKernels* kernels = nullptr;

  // From shifted per-channel sums of one batch item to the per-channel mean and factor.
  void factors(const double* s1, const double* s2, const float* pilot, float* m, float* a) const {
    const int64_t perGroup = spec.channels / spec.groups;
    const double count = static_cast<double>(spec.positions) * static_cast<double>(perGroup);
    const double positions = static_cast<double>(spec.positions);
    for (int64_t g = 0; g < spec.groups; ++g) {
      const int64_t c0 = g * perGroup, c1 = c0 + perGroup;
      double total = 0;
      for (int64_t c = c0; c < c1; ++c) total += s1[c] + positions * pilot[c];
      const double mean = total / count;
      double squares = 0;
      for (int64_t c = c0; c < c1; ++c) {
        const double offset = mean - pilot[c];
        squares += s2[c] - 2.0 * offset * s1[c] + positions * offset * offset;
      }
      // Rounding can leave a slightly negative variance, so it is clamped at zero before the
      // square root.
      const double variance = std::max(0.0, squares / count);
      const double inverse = 1.0 / std::sqrt(variance + spec.epsilon);
      for (int64_t c = c0; c < c1; ++c) {
        m[c] = static_cast<float>(mean);
        // The scale is folded into the factor, so apply needs only (x - m) * a + shift.
        a[c] = static_cast<float>(inverse * scale[c]);
      }
    }
  }
};

Normalization::Normalization(const NormalizationSpec& spec, std::optional<ConstantData> scale,
                             std::optional<ConstantData> shift, Isa isa)
    : state_(std::make_unique<State>()) {
  // Group statistics assume equal groups, so channels must divide evenly, e.g. 320 channels in 32
  // groups gives 10 per group.
  if (spec.batch <= 0 || spec.positions <= 0 || spec.channels <= 0 || spec.groups <= 0 ||
      spec.channels % spec.groups != 0) {
    throw EngineError("normalisation of [" + std::to_string(spec.batch) + ", " + std::to_string(spec.positions) +
                      ", " + std::to_string(spec.channels) + "] in " + std::to_string(spec.groups) +
                      " groups is not possible");
  }
  // Written as a negated comparison so a NaN epsilon is rejected too.
  if (!(spec.epsilon >= 0)) throw EngineError("normalisation epsilon must not be negative");
  State& s = *state_;
  s.spec = spec;
  s.kernels = &simdKernels(isa);
  const StridedShape perChannel({spec.channels});
  s.scale = scale ? denseFloat32(*scale, perChannel) : std::vector<float>(spec.channels, 1.0f);
  s.shift = shift ? denseFloat32(*shift, perChannel) : std::vector<float>(spec.channels, 0.0f);
}

Normalization::~Normalization() = default;

std::string Normalization::describe() const {
  const NormalizationSpec& s = state_->spec;
  return "normalization [" + std::to_string(s.batch) + ", " + std::to_string(s.positions) + ", " +
         std::to_string(s.channels) + "] groups " + std::to_string(s.groups) + (s.silu ? " +silu" : "");
}

void Normalization::execute(const float* in, float* out) { run(in, out); }

void Normalization::executeToBFloat16(const float* in, uint16_t* out) { run(in, out); }

template <class Out>
void Normalization::run(const float* in, Out* out) {
  const State& s = *state_;
  const NormalizationSpec& spec = s.spec;
  if (!in || !out) throw EngineError("normalisation run without an operand");
  const int64_t C = spec.channels, P = spec.positions, N = spec.batch;
  const SimdKernels& k = *s.kernels;
  const auto apply = [&] {
    // A two-byte Out selects the bfloat16-storing loops.
    if constexpr (sizeof(Out) == 2) {
      return k.normApplyBFloat16;
    } else {
      return k.normApply;
    }
  }();
  const int threads = threadCount();

  // Layer norm: each row is its own group, normalised whole by the row kernel. For C = 1024 the
  // grain is 16 rows per task.
  if (P == 1 && spec.groups == 1) {
    const auto rows = [&] {
      if constexpr (sizeof(Out) == 2) {
        return k.normRowsBFloat16;
      } else {
        return k.normRows;
      }
    }();
    const int64_t grain = std::max<int64_t>(1, 16384 / C);
    parallelFor(N, grain, [&](int64_t begin, int64_t end) {
      rows(in + begin * C, out + begin * C, end - begin, C, s.scale.data(), s.shift.data(), spec.epsilon, spec.silu);
    });
    return;
  }

  if (N >= 2 * threads || P < 256) {
    // Enough batch items: each is normalised whole by one thread, both passes back to back
    // while its data is in cache.
    parallelFor(N, 1, [&](int64_t begin, int64_t end) {
      // 24 bytes per channel: s1 and s2 as doubles (16), then m and a as floats (8).
      auto* sums = reinterpret_cast<double*>(scratch(ScratchSlot::Tile, static_cast<size_t>(C) * 24));
      double* s1 = sums;
      double* s2 = sums + C;
      float* m = reinterpret_cast<float*>(sums + 2 * C);
      float* a = m + C;
      for (int64_t n = begin; n < end; ++n) {
        const float* x = in + n * P * C;
        // normAccumulate adds into the sums, so they are cleared for every item.
        std::fill(sums, sums + 2 * C, 0.0);
        // The item's first row serves as the shift, which keeps a large mean from cancelling
        // digits. Every read of the item comes before apply writes, so in == out works.
        k.normAccumulate(x, P, C, x, s1, s2);
        s.factors(s1, s2, x, m, a);
        apply(x, out + n * P * C, P, C, m, a, s.shift.data(), spec.silu);
      }
    });
    return;
  }

  // Few large items: split positions into chunks, sum per chunk, reduce, then apply.
  const int64_t chunks = std::min<int64_t>(P, (4 * threads + N - 1) / N);
  const int64_t perChunk = (P + chunks - 1) / chunks;
  // Sums and factors in the calling thread's scratch, not new memory (page faults) every run.
  const size_t partials = static_cast<size_t>(N * chunks * 2 * C);
  double* partial = reinterpret_cast<double*>(scratch(ScratchSlot::OperandA, partials * sizeof(double)));
  // Zeroed because each chunk's sums are added into its slot, not assigned.
  std::fill_n(partial, partials, 0.0);
  parallelFor(N * chunks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t n = item / chunks, p0 = (item % chunks) * perChunk;
      const int64_t count = std::min(perChunk, P - p0);
      // Rounding perChunk up can push the last chunks past P. With P = 257 and 200 chunks,
      // perChunk is 2 and chunk 129 starts at 258, so it is skipped.
      if (count <= 0) continue;
      double* s1 = partial + item * 2 * C;
      // Each chunk is shifted by its item's first row, not its own, so the partial sums share one
      // pilot and can simply be added.
      k.normAccumulate(in + (n * P + p0) * C, count, C, in + n * P * C, s1, s1 + C);
    }
  });
  auto* factors =
      reinterpret_cast<float*>(scratch(ScratchSlot::OperandB, static_cast<size_t>(N * 2 * C) * sizeof(float)));
  // Chunk sums are reduced serially in the calling thread, one item at a time. factors reads the
  // pilot row before the apply pass below can overwrite it in place.
  std::vector<double> total(static_cast<size_t>(2 * C));
  for (int64_t n = 0; n < N; ++n) {
    std::fill(total.begin(), total.end(), 0.0);
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const double* part = partial + (n * chunks + chunk) * 2 * C;
      for (int64_t c = 0; c < 2 * C; ++c) total[c] += part[c];
    }
    s.factors(total.data(), total.data() + C, in + n * P * C, factors + n * 2 * C, factors + n * 2 * C + C);
  }
  parallelFor(N * chunks, 1, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t n = item / chunks, p0 = (item % chunks) * perChunk;
      const int64_t count = std::min(perChunk, P - p0);
      if (count <= 0) continue;
      const float* m = factors + n * 2 * C;
      apply(in + (n * P + p0) * C, out + (n * P + p0) * C, count, C, m, m + C, s.shift.data(), spec.silu);
    }
  });
}

}  // namespace tavik::engine::kernels
