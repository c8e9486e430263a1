// The kernels at the sizes the networks run them, next to oneDNN called directly.
//   build/bin/bench-kernels [--threads N] [Google Benchmark flags]
// GFLOP/s counts 2 flops per multiply-add.
#include <benchmark/benchmark.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/kernels/attention.h"
#include "engine/kernels/convolution.h"
#include "engine/kernels/matmul.h"
#include "engine/kernels/normalization.h"
#include "engine/kernels/parallel.h"
#include "engine/kernels/vector_math.h"

namespace {

using namespace tavik::engine;
using namespace tavik::engine::kernels;
using dnnl::memory;
using Tag = memory::format_tag;

// The seed fixes the values, so each benchmark that uses the same seed and scale gets the same
// uniform data in [-scale, scale].
std::vector<float> values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = distribution(generator);
  return v;
}

ComputePrecision precisionArg(const benchmark::State& state) {
  return state.range(0) ? ComputePrecision::BFloat16 : ComputePrecision::Float32;
}

// Scaling by 1e-9 makes the rate read directly in GFLOP/s; the bf16 or f32 label follows the same
// argument as precisionArg.
void report(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["threads"] = threadCount();
  state.SetLabel(state.range(0) ? "bf16" : "f32");
}

// ---- oneDNN directly: the same primitives, operands already in the compute type ----

// Random operands as our kernels get (all-zero data would run cooler and faster).
void fillRandom(memory& m, uint32_t seed, float scale = 1.0f) {
  // The element count comes from the byte size of the chosen layout, so memory in a layout that
  // oneDNN picked is filled in full.
  const memory::desc desc = m.get_desc();
  const size_t bytes = desc.get_size();
  // bf16 keeps the top 16 bits of each float32 by truncation, not rounding: 1.0f, with bits
  // 0x3F800000, becomes 0x3F80.
  if (desc.data_type() == memory::data_type::bf16) {
    const std::vector<float> v = values(bytes / 2, seed, scale);
    auto* out = static_cast<uint16_t*>(m.get_data_handle());
    for (size_t i = 0; i < v.size(); ++i) {
      uint32_t bits;
      std::memcpy(&bits, &v[i], 4);
      out[i] = static_cast<uint16_t>(bits >> 16);
    }
  } else {
    // Every other type is filled as 4-byte float32.
    const std::vector<float> v = values(bytes / 4, seed, scale);
    std::memcpy(m.get_data_handle(), v.data(), bytes);
  }
}

// Builds the oneDNN engine, stream, primitive and operands once in its constructor; run() only
// executes.
struct DirectMatMul {
  dnnl::engine engine{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{engine};
  dnnl::matmul primitive;
  memory a, b, c;

  DirectMatMul(int64_t m, int64_t k, int64_t n, bool bf16) {
    const auto type = bf16 ? memory::data_type::bf16 : memory::data_type::f32;
    // A is row-major in the compute type; C is always f32, whatever the precision.
    const memory::desc aDesc({m, k}, type, Tag::ab), cDesc({m, n}, memory::data_type::f32, Tag::ab);
    // Tag::any lets oneDNN choose the weight layout; b is then allocated from pd.weights_desc(),
    // so it is filled directly in that layout and no reorder enters the timing.
    const memory::desc bAny({k, n}, type, Tag::any);
    dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(aDesc, bAny, cDesc), engine);
    primitive = dnnl::matmul(pd);
    a = memory(aDesc, engine);
    c = memory(cDesc, engine);
    b = memory(pd.weights_desc(), engine);
    fillRandom(a, 1);
    fillRandom(b, 2, 0.05f);
  }
  void run() {
    primitive.execute(stream, {{DNNL_ARG_SRC, a}, {DNNL_ARG_WEIGHTS, b}, {DNNL_ARG_DST, c}});
    // Waiting makes each timed run include the primitive's completion.
    stream.wait();
  }
};

void matmulDirect(benchmark::State& state, int64_t m, int64_t k, int64_t n) {
  applyThreadCount();
  DirectMatMul direct(m, k, n, state.range(0));
  direct.run();  // first run: kernel generation and page faults
  for (auto _ : state) direct.run();
  report(state, 2.0 * m * k * n);
}

void matmulOurs(benchmark::State& state, int64_t m, int64_t k, int64_t n) {
  // Uses the same seeds and the same 0.05 weight scale as DirectMatMul, so both see the same
  // distributions.
  const std::vector<float> a = values(m * k, 1), b = values(k * n, 2, 0.05f);
  std::vector<float> c(m * n);
  // The weights go in as a float32 constant; the argument picks only the compute precision.
  MatMul kernel(MatMulSpec{Shape{m, k}, Shape{k, n}, precisionArg(state)}, ConstantData{b.data(), DataType::Float32});
  // An untimed first run, like direct.run() in the oneDNN version.
  kernel.execute(a.data(), nullptr, c.data());
  for (auto _ : state) kernel.execute(a.data(), nullptr, c.data());
  report(state, 2.0 * m * k * n);
}

void BM_MatMul_8192x320x320_Ours(benchmark::State& s) { matmulOurs(s, 8192, 320, 320); }
void BM_MatMul_8192x320x320_oneDNN(benchmark::State& s) { matmulDirect(s, 8192, 320, 320); }
// The wider yardstick: 2 * 8192 * 320 * 2560 = 13,421,772,800, about 13.4 GFLOP per run.
void BM_Yardstick_8192x320x2560_oneDNN(benchmark::State& s) { matmulDirect(s, 8192, 320, 2560); }
void BM_Yardstick_8192x320x2560_Ours(benchmark::State& s) { matmulOurs(s, 8192, 320, 2560); }

// 3x3 convolution [2, 64, 64, 320] -> 320, padding 1, with bias.
constexpr int64_t convBatch = 2, convSize = 64, convChannels = 320;
// 2 * 2 * 64 * 64 * 320 * 320 * 9, about 15.1 GFLOP per run.
const double convFlops = 2.0 * convBatch * convSize * convSize * convChannels * convChannels * 9;

ConvolutionSpec convSpec(ComputePrecision precision) {
  ConvolutionSpec s;
  s.batch = convBatch, s.height = s.width = convSize, s.inputChannels = s.outputChannels = convChannels;
  s.kernelHeight = s.kernelWidth = 3;
  s.padTop = s.padBottom = s.padLeft = s.padRight = 1;
  s.precision = precision;
  return s;
}

void BM_Conv3x3_2x64x64x320_Ours(benchmark::State& state) {
  const std::vector<float> x = values(convBatch * convSize * convSize * convChannels, 1);
  const std::vector<float> w = values(convChannels * convChannels * 9, 2, 0.02f), bias = values(convChannels, 3);
  std::vector<float> y(x.size());
  // This variant also takes a bias, like the oneDNN one below.
  Convolution2D kernel(convSpec(precisionArg(state)), ConstantData{w.data(), DataType::Float32},
                       ConstantData{bias.data(), DataType::Float32});
  kernel.execute(x.data(), y.data());
  for (auto _ : state) kernel.execute(x.data(), y.data());
  report(state, convFlops);
}

void BM_Conv3x3_2x64x64x320_oneDNN(benchmark::State& state) {
  applyThreadCount();
  dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const auto type = state.range(0) ? memory::data_type::bf16 : memory::data_type::f32;
  // oneDNN gives the dimensions in {N, C, H, W} order; Tag::nhwc stores them with channels last.
  const memory::desc src({convBatch, convChannels, convSize, convSize}, type, Tag::nhwc);
  const memory::desc dst({convBatch, convChannels, convSize, convSize}, memory::data_type::f32, Tag::nhwc);
  const memory::desc wAny({convChannels, convChannels, 3, 3}, type, Tag::any);
  const memory::desc bias({convChannels}, memory::data_type::f32, Tag::x);
  // The arguments after dst are strides {1, 1}, dilations {0, 0} (oneDNN counts dilation from
  // zero, so 0 means none), and padding {1, 1} on the left and {1, 1} on the right.
  dnnl::convolution_forward::primitive_desc pd(
      dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
                                      wAny, bias, dst, {1, 1}, {0, 0}, {1, 1}, {1, 1}),
      engine);
  dnnl::convolution_forward conv(pd);
  // The weights use the layout oneDNN chose through wAny; the other operands use their fixed
  // descriptors.
  memory s(src, engine), w(pd.weights_desc(), engine), b(bias, engine), d(dst, engine);
  fillRandom(s, 1);
  fillRandom(w, 2, 0.02f);
  fillRandom(b, 3);
  auto run = [&] {
    conv.execute(stream, {{DNNL_ARG_SRC, s}, {DNNL_ARG_WEIGHTS, w}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, d}});
    stream.wait();
  };
  run();
  for (auto _ : state) run();
  report(state, convFlops);
}

// Attention of 16 heads (batch 2 x 8) at 4096 queries, d = 40, over 4096 keys (self) or 77 (cross);
// the self-attention of the UNet's lower levels (1024 tokens, d = 80; 256 tokens, d = 160); and the
// autoencoder's single head of 512 channels over 4096 positions.
constexpr int64_t heads = 16, tokens = 4096, headSize = 40;

// Counts two matrix products, QK^T and PV, each at 2 flops per multiply-add; softmax is not
// counted. With the defaults, 4 * 16 * 4096 * 4096 * 40 = 42,949,672,960, about 42.9 GFLOP.
double attentionFlops(int64_t keys, int64_t heads = ::heads, int64_t headSize = ::headSize,
                      int64_t queries = tokens) {
  return 4.0 * heads * queries * keys * headSize;
}

// One head 512 wide: 4 * 1 * 4096 * 4096 * 512 is about 34.4 GFLOP per run.
void BM_Attention_1x4096x512_Flash(benchmark::State& state) {
  const Shape shape{1, tokens, 512};
  const std::vector<float> q = values(tokens * 512, 1), k = values(tokens * 512, 2), v = values(tokens * 512, 3);
  std::vector<float> out(q.size());
  AttentionSpec spec{shape, shape, shape, shape};
  spec.scale = 1.0f / std::sqrt(512.0f);
  spec.precision = precisionArg(state);
  Attention kernel(spec);
  kernel.execute(q.data(), k.data(), v.data(), out.data());
  for (auto _ : state) kernel.execute(q.data(), k.data(), v.data(), out.data());
  report(state, attentionFlops(tokens, 1, 512));
  // Reports the kernel's own scratch in MiB, to compare with the score matrix the unfused path
  // holds.
  state.counters["scratch_MiB"] = static_cast<double>(kernel.scratchBytes()) / (1 << 20);
}

void attentionFlash(benchmark::State& state, int64_t keys, int64_t queries = tokens, int64_t headSize = ::headSize) {
  // Queries are [heads, queries, d] and keys and values are [heads, keys, d]; keys = 77 gives
  // cross-attention.
  const Shape q{heads, queries, headSize}, kv{heads, keys, headSize};
  const std::vector<float> qd = values(heads * queries * headSize, 1), kd = values(heads * keys * headSize, 2),
                           vd = values(heads * keys * headSize, 3);
  std::vector<float> out(qd.size());
  AttentionSpec spec{q, kv, kv, q};
  spec.scale = 1.0f / std::sqrt(static_cast<float>(headSize));
  spec.precision = precisionArg(state);
  Attention kernel(spec);
  kernel.execute(qd.data(), kd.data(), vd.data(), out.data());
  for (auto _ : state) kernel.execute(qd.data(), kd.data(), vd.data(), out.data());
  report(state, attentionFlops(keys, heads, headSize, queries));
  state.counters["scratch_MiB"] = static_cast<double>(kernel.scratchBytes()) / (1 << 20);
}

// The unfused path: scores = scale * q k^T as a matrix, softmax over it, then scores x v.
void attentionScoreMatrix(benchmark::State& state, int64_t keys) {
  const ComputePrecision precision = precisionArg(state);
  const std::vector<float> qd = values(heads * tokens * headSize, 1), kd = values(heads * keys * headSize, 2),
                           vd = values(heads * keys * headSize, 3);
  // The full score matrix: at 4096 keys it holds 16 * 4096 * 4096 floats, 1,073,741,824 bytes =
  // 1024 MiB.
  std::vector<float> scores(heads * tokens * keys), out(qd.size());
  // Views K as [heads, d, keys] with strides {keys * d, 1, d}: element (h, j, t) sits at h * keys
  // * d + t * d + j, which is K transposed without a copy.
  MatMulSpec first{Shape{heads, tokens, headSize},
                   StridedShape({heads, headSize, keys}, {keys * headSize, 1, headSize}), precision};
  // The 1/sqrt(d) scale is folded into the first product, so softmax receives scaled scores.
  first.scale = 1.0f / std::sqrt(static_cast<float>(headSize));
  MatMul qk(first);
  MatMul pv(MatMulSpec{Shape{heads, tokens, keys}, Shape{heads, keys, headSize}, precision});
  auto run = [&] {
    qk.execute(qd.data(), kd.data(), scores.data());
    // Softmax runs in place over heads * tokens rows of length keys.
    softmax(scores.data(), scores.data(), heads * tokens, keys);
    pv.execute(scores.data(), vd.data(), out.data());
  };
  run();
  for (auto _ : state) run();
  // The defaults of attentionFlops (16 heads, d = 40, 4096 queries) match this path's fixed
  // shapes.
  report(state, attentionFlops(keys));
  state.counters["scratch_MiB"] = static_cast<double>(scores.size() * sizeof(float)) / (1 << 20);
}

void BM_Attention_4096x4096_Flash(benchmark::State& s) { attentionFlash(s, tokens); }
void BM_Attention_4096x4096_ScoreMatrix(benchmark::State& s) { attentionScoreMatrix(s, tokens); }
void BM_Attention_4096x77_Flash(benchmark::State& s) { attentionFlash(s, 77); }
void BM_Attention_1024x1024x80_Flash(benchmark::State& s) { attentionFlash(s, 1024, 1024, 80); }
void BM_Attention_256x256x160_Flash(benchmark::State& s) { attentionFlash(s, 256, 256, 160); }
void BM_Attention_4096x77_ScoreMatrix(benchmark::State& s) { attentionScoreMatrix(s, 77); }

// Group norm (32 groups) + SiLU on [2, 64, 64, 320], and layer norm of [8192, 320].
void BM_GroupNormSiLU_2x64x64x320(benchmark::State& state) {
  std::vector<float> x = values(2 * 64 * 64 * 320, 1), y(x.size());
  // 32 groups over 320 channels gives 10 channels per group; 64 * 64 is the spatial size of each
  // image.
  Normalization kernel(NormalizationSpec::groupNorm(2, 64 * 64, 320, 32, 1e-5f, true));
  kernel.execute(x.data(), y.data());
  for (auto _ : state) kernel.execute(x.data(), y.data());
  // Counts 8 bytes per element: 4 read and 4 written.
  state.SetBytesProcessed(state.iterations() * x.size() * 8);
  state.counters["threads"] = threadCount();
}

void BM_LayerNorm_8192x320(benchmark::State& state) {
  std::vector<float> x = values(8192 * 320, 1), y(x.size());
  Normalization kernel(NormalizationSpec::layerNorm(8192, 320, 1e-5f));
  kernel.execute(x.data(), y.data());
  for (auto _ : state) kernel.execute(x.data(), y.data());
  state.SetBytesProcessed(state.iterations() * x.size() * 8);
  state.counters["threads"] = threadCount();
}

void BM_GeluErf_2x4096x1280(benchmark::State& state) {
  std::vector<float> x = values(2 * 4096 * 1280, 1, 4.0f), y(x.size());
  // Inputs are spread over [-4, 4]; there is no untimed first run here.
  for (auto _ : state) applyUnary(UnaryFunction::GeluErf, x.data(), y.data(), static_cast<int64_t>(x.size()));
  state.SetBytesProcessed(state.iterations() * x.size() * 8);
  state.counters["threads"] = threadCount();
}

// Appended to each registration: an argument named bf16 that takes the values 0 and 1, timed in
// milliseconds by wall clock.
#define PRECISIONS ->ArgName("bf16")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Conv3x3_2x64x64x320_Ours) PRECISIONS;
BENCHMARK(BM_Conv3x3_2x64x64x320_oneDNN) PRECISIONS;
BENCHMARK(BM_MatMul_8192x320x320_Ours) PRECISIONS;
BENCHMARK(BM_MatMul_8192x320x320_oneDNN) PRECISIONS;
BENCHMARK(BM_Yardstick_8192x320x2560_Ours) PRECISIONS;
BENCHMARK(BM_Yardstick_8192x320x2560_oneDNN) PRECISIONS;
BENCHMARK(BM_Attention_4096x4096_Flash) PRECISIONS;
BENCHMARK(BM_Attention_4096x4096_ScoreMatrix) PRECISIONS;
BENCHMARK(BM_Attention_4096x77_Flash) PRECISIONS;
BENCHMARK(BM_Attention_4096x77_ScoreMatrix) PRECISIONS;
BENCHMARK(BM_Attention_1024x1024x80_Flash) PRECISIONS;
BENCHMARK(BM_Attention_256x256x160_Flash) PRECISIONS;
BENCHMARK(BM_Attention_1x4096x512_Flash) PRECISIONS;
// These take no argument, so they call no report() and set only a throughput and a thread counter.
BENCHMARK(BM_GroupNormSiLU_2x64x64x320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LayerNorm_8192x320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GeluErf_2x4096x1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --threads N (or TAVIK_THREADS) sizes the shared pool before anything is prepared.
  int threads = 0;
  // The environment is read first, so a --threads flag on the command line overrides it.
  if (const char* env = std::getenv("TAVIK_THREADS")) threads = std::atoi(env);
  std::vector<char*> rest;
  // Starts at 0 so the program name stays first in what Google Benchmark receives.
  for (int i = 0; i < argc; ++i) {
    // A --threads flag with no value after it goes to the else branch and is passed on unchanged.
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else {
      rest.push_back(argv[i]);
    }
  }
  // A count of zero, which is also what atoi gives for text it cannot parse, leaves the pool's
  // default.
  if (threads > 0) setThreadCount(threads);
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
