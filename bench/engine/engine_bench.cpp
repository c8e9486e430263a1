// The two heaviest layer shapes of the UNet through the engine (graph, compile, plan; float16
// tensors in and out, as the networks use it) next to the same work done directly on the oneDNN
// kernels with float32 arrays. Argument 0 is float32 compute, 1 is bfloat16.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/half.h"
#include "engine/kernels/convolution.h"
#include "engine/kernels/matmul.h"
#include "engine/kernels/parallel.h"

namespace tavik::engine {
namespace {

// Maps the benchmark's one argument to a precision: 0 gives Float32 and any other value gives
// BFloat16, so the Arg(0) and Arg(1) registrations below give one run of each.
ComputePrecision precisionOf(const benchmark::State& state) {
  return state.range(0) ? ComputePrecision::BFloat16 : ComputePrecision::Float32;
}

// Seed 1 makes every call with the same count and scale return the same float16 weights, so the
// engine and direct runs of a shape multiply by identical weights.
std::vector<uint16_t> halfWeights(int64_t n, float scale) {
  std::mt19937 random(1);
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<uint16_t> w(n);
  for (auto& h : w) h = floatToHalf(normal(random));
  return w;
}

// Seed 2 and a uniform spread over [-1, 1) make the activations the same on every run.
std::vector<float> activations(int64_t n) {
  std::mt19937 random(2);
  std::uniform_real_distribution<float> uniform(-1, 1);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

// Network tensors cross the engine's boundary as float16.
std::vector<uint16_t> halves(int64_t n) {
  // Uses the same float32 values the direct benchmarks feed, converted in bulk, so the engine sees
  // them only up to float16 rounding.
  std::vector<float> x = activations(n);
  std::vector<uint16_t> h(n);
  floatToHalf(x.data(), h.data(), n);
  return h;
}

// The returned span points into v's own storage; it does not copy the elements.
std::span<const std::byte> bytesOf(const auto& v) { return std::as_bytes(std::span(v)); }

// Convolution input is [2, 64, 64, 320], channels last, with 320 output channels.
constexpr int64_t kBatch = 2, kSide = 64, kChannels = 320;
// 8192 rows equal kBatch * kSide * kSide = 2 * 64 * 64, the same token count as the convolution.
constexpr int64_t kRows = 8192, kInner = 320, kColumns = 320;

// kIsIterationInvariantRate multiplies the per-run flops by the iteration count and divides by the
// elapsed time; kIs1000 makes the printed prefix 1000-based.
void setCounters(benchmark::State& state, double flops) {
  state.counters["GFLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
}

void EngineConvolution(benchmark::State& state) {
  Device device(0, precisionOf(state));
  CommandQueue queue(device);
  Graph g;
  const Shape shape{kBatch, kSide, kSide, kChannels};
  // The placeholder has no data in the graph; its shape and type are bound at compile time and its
  // data is given at run time.
  Tensor x = g.placeholder(shape, DataType::Float16);
  // 320 * 320 * 9 = 921,600 weights, laid out as [out, in, 3, 3] by the constant below.
  const std::vector<uint16_t> w = halfWeights(kChannels * kChannels * 9, 0.02f);
  Convolution2DDescriptor d;
  // Padding 1 on every side with a 3x3 kernel keeps the output at 64 x 64.
  d.paddingLeft = d.paddingRight = d.paddingTop = d.paddingBottom = 1;
  std::vector<Tensor> targets{
      g.convolution2D(x, g.constant(bytesOf(w), Shape{kChannels, kChannels, 3, 3}, DataType::Float16), d)};
  // Compiling and planning happen here, outside the timed loop, so only exe.run is measured.
  Executable exe = g.compile(device, {{x, {shape, DataType::Float16}}}, targets);
  // The input tensor is made once and reused by every iteration.
  std::vector<TensorData> inputs{TensorData(device, bytesOf(halves(elementCount(shape))), shape, DataType::Float16)};
  for (auto _ : state) benchmark::DoNotOptimize(exe.run(queue, inputs));
  // Two flops per multiply-add: 2 * 2 * 64 * 64 * 320 * 320 * 9 = 15,099,494,400, about 15.1 GFLOP
  // per run.
  setCounters(state, 2.0 * kBatch * kSide * kSide * kChannels * kChannels * 9);
  // The label is the first line of the plan dump.
  state.SetLabel(exe.dumpPlan().substr(0, exe.dumpPlan().find('\n')));
}

void DirectConvolution(benchmark::State& state) {
  // Gives the kernels the thread count of a Float32 device 0.
  kernels::setThreadCount(Device(0, ComputePrecision::Float32).threadCount());
  kernels::ConvolutionSpec spec;
  spec.batch = kBatch, spec.height = kSide, spec.width = kSide, spec.inputChannels = kChannels;
  spec.outputChannels = kChannels, spec.kernelHeight = 3, spec.kernelWidth = 3;
  spec.padTop = spec.padBottom = spec.padLeft = spec.padRight = 1;
  spec.precision = precisionOf(state);
  const std::vector<uint16_t> w = halfWeights(kChannels * kChannels * 9, 0.02f);
  // Takes the same float16 weights the engine gets as a constant.
  kernels::Convolution2D conv(spec, kernels::ConstantData{w.data(), DataType::Float16});
  // y has the same size as x because the channel counts match and the padding keeps the side at
  // 64.
  std::vector<float> x = activations(kBatch * kSide * kSide * kChannels), y(x.size());
  for (auto _ : state) {
    conv.execute(x.data(), y.data());
    // ClobberMemory makes the compiler treat the writes to y as observed, so the call is not
    // dropped.
    benchmark::ClobberMemory();
  }
  setCounters(state, 2.0 * kBatch * kSide * kSide * kChannels * kChannels * 9);
  state.SetLabel(conv.describe());
}

void EngineMatMul(benchmark::State& state) {
  Device device(0, precisionOf(state));
  CommandQueue queue(device);
  Graph g;
  Tensor a = g.placeholder({kRows, kInner}, DataType::Float16);
  const std::vector<uint16_t> w = halfWeights(kInner * kColumns, 0.05f);
  Tensor b = g.constant(bytesOf(w), Shape{kInner, kColumns}, DataType::Float16);
  std::vector<Tensor> targets{g.matrixMultiplication(a, b)};
  Executable exe = g.compile(device, {{a, {{kRows, kInner}, DataType::Float16}}}, targets);
  std::vector<TensorData> inputs{
      TensorData(device, bytesOf(halves(kRows * kInner)), Shape{kRows, kInner}, DataType::Float16)};
  for (auto _ : state) benchmark::DoNotOptimize(exe.run(queue, inputs));
  // 2 * 8192 * 320 * 320 = 1,677,721,600, about 1.68 GFLOP per run.
  setCounters(state, 2.0 * kRows * kInner * kColumns);
  state.SetLabel(exe.dumpPlan().substr(0, exe.dumpPlan().find('\n')));
}

void DirectMatMul(benchmark::State& state) {
  kernels::setThreadCount(Device(0, ComputePrecision::Float32).threadCount());
  kernels::MatMulSpec spec;
  spec.a = kernels::StridedShape(Shape{kRows, kInner});
  spec.b = kernels::StridedShape(Shape{kInner, kColumns});
  spec.precision = precisionOf(state);
  const std::vector<uint16_t> w = halfWeights(kInner * kColumns, 0.05f);
  kernels::MatMul matmul(spec, kernels::ConstantData{w.data(), DataType::Float16});
  std::vector<float> a = activations(kRows * kInner), c(kRows * kColumns);
  for (auto _ : state) {
    // The second operand is null because the weights were given at construction.
    matmul.execute(a.data(), nullptr, c.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, 2.0 * kRows * kInner * kColumns);
  state.SetLabel(matmul.describe());
}

// Each benchmark runs at both precisions and is timed by wall clock, since the kernels spread work
// over several threads.
BENCHMARK(EngineConvolution)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirectConvolution)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineMatMul)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DirectMatMul)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavik::engine

BENCHMARK_MAIN();
