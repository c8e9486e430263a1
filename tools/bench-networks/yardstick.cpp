/*
 * Times one fixed oneDNN matrix product on the CPU. The constructor sets the OpenMP thread count,
 * lets oneDNN pick the weights layout, and fills and reorders the inputs once, keeping everything
 * in State. sampleMs runs the same primitive repeatedly, and yardstickOf turns the samples into a
 * median time and a rate.
 */
#include "tools/bench-networks/yardstick.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>
#include <vector>

namespace tavik::bench {

struct Yardstick::State {
  int threads = 1;
  dnnl::engine cpu{dnnl::engine::kind::cpu, 0};
  dnnl::stream stream{cpu};
  dnnl::matmul product;
  dnnl::memory src, weights, dst;
};

Yardstick::Yardstick(engine::ComputePrecision precision, int threads) : state_(std::make_unique<State>()) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  // The product is m x k times k x n, which must match kYardstickFlops = 2 * m * k * n, about
  // 13.42e9 operations; changing either requires changing the other.
  const dnnl::memory::dim m = 8192, k = 320, n = 2560;
  State& s = *state_;
  s.threads = threads;
  omp_set_num_threads(threads);
  const dt input = precision == engine::ComputePrecision::BFloat16 ? dt::bf16 : dt::f32;

  const dnnl::memory::desc srcDesc({m, k}, input, tag::ab);
  // tag::any lets the primitive choose its preferred weights layout, which is why the weights
  // memory below comes from pd.weights_desc() and is filled by a reorder.
  const dnnl::memory::desc weightsAny({k, n}, input, tag::any);
  const dnnl::memory::desc dstDesc({m, n}, dt::f32, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(srcDesc, weightsAny, dstDesc), s.cpu);

  // Inputs filled in float32 and reordered into the product's formats once, outside the timing.
  std::vector<float> a(size_t(m * k)), b(size_t(k * n));
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i % 17) - 8) * 0.0625f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(int(i % 13) - 6) * 0.03125f;
  dnnl::memory aPlain({{m, k}, dt::f32, tag::ab}, s.cpu, a.data());
  dnnl::memory bPlain({{k, n}, dt::f32, tag::ab}, s.cpu, b.data());
  s.src = dnnl::memory(pd.src_desc(), s.cpu);
  s.weights = dnnl::memory(pd.weights_desc(), s.cpu);
  s.dst = dnnl::memory(pd.dst_desc(), s.cpu);
  dnnl::reorder(aPlain, s.src).execute(s.stream, aPlain, s.src);
  dnnl::reorder(bPlain, s.weights).execute(s.stream, bPlain, s.weights);
  s.stream.wait();
  s.product = dnnl::matmul(pd);
}

Yardstick::~Yardstick() = default;

std::vector<double> Yardstick::sampleMs(int runs) {
  State& s = *state_;
  // The thread count is set again before timing, since it may have been changed since
  // construction.
  omp_set_num_threads(s.threads);
  auto once = [&] {
    const auto start = std::chrono::steady_clock::now();
    s.product.execute(s.stream, {{DNNL_ARG_SRC, s.src}, {DNNL_ARG_WEIGHTS, s.weights}, {DNNL_ARG_DST, s.dst}});
    s.stream.wait();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  once();  // warm-up: kernel generation, first touch, caches after whatever ran before
  std::vector<double> times;
  // A runs of 0 or 1 still gives three samples.
  for (int i = 0; i < std::max(3, runs); ++i) times.push_back(once());
  return times;
}

YardstickResult yardstickOf(std::vector<double> samplesMs) {
  if (samplesMs.empty()) throw std::invalid_argument("a yardstick needs at least one sample");
  std::sort(samplesMs.begin(), samplesMs.end());
  YardstickResult result;
  // With an even count this takes the upper middle value: for four samples, index 2.
  result.ms = samplesMs[samplesMs.size() / 2];
  // Multiplying milliseconds by 1e6 turns flops per millisecond into GFLOP/s: at 10 ms, 13.42e9 /
  // 1e7 is about 1342.
  result.gflops = kYardstickFlops / (result.ms * 1e6);
  return result;
}

YardstickResult measureYardstick(engine::ComputePrecision precision, int threads, int runs) {
  return yardstickOf(Yardstick(precision, threads).sampleMs(runs));
}

}  // namespace tavik::bench
