#include "tools/bench-networks/yardstick.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <oneapi/dnnl/dnnl.hpp>
#include <vector>

namespace tavik::bench {

YardstickResult measureYardstick(engine::ComputePrecision precision, int threads, int runs) {
  using dt = dnnl::memory::data_type;
  using tag = dnnl::memory::format_tag;
  const dnnl::memory::dim m = 8192, k = 320, n = 2560;
  omp_set_num_threads(threads);
  dnnl::engine cpu(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(cpu);
  const dt input = precision == engine::ComputePrecision::BFloat16 ? dt::bf16 : dt::f32;

  const dnnl::memory::desc srcDesc({m, k}, input, tag::ab);
  const dnnl::memory::desc weightsAny({k, n}, input, tag::any);
  const dnnl::memory::desc dstDesc({m, n}, dt::f32, tag::ab);
  const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(srcDesc, weightsAny, dstDesc), cpu);

  // Inputs filled in float32 and reordered into the product's formats once, outside the timing.
  std::vector<float> a(size_t(m * k)), b(size_t(k * n));
  for (size_t i = 0; i < a.size(); ++i) a[i] = float(int(i % 17) - 8) * 0.0625f;
  for (size_t i = 0; i < b.size(); ++i) b[i] = float(int(i % 13) - 6) * 0.03125f;
  dnnl::memory aPlain({{m, k}, dt::f32, tag::ab}, cpu, a.data());
  dnnl::memory bPlain({{k, n}, dt::f32, tag::ab}, cpu, b.data());
  dnnl::memory src(pd.src_desc(), cpu), weights(pd.weights_desc(), cpu), dst(pd.dst_desc(), cpu);
  dnnl::reorder(aPlain, src).execute(stream, aPlain, src);
  dnnl::reorder(bPlain, weights).execute(stream, bPlain, weights);
  stream.wait();

  const dnnl::matmul product(pd);
  auto once = [&] {
    const auto start = std::chrono::steady_clock::now();
    product.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_DST, dst}});
    stream.wait();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  once();  // warm-up: kernel generation, first touch
  std::vector<double> times;
  for (int i = 0; i < std::max(3, runs); ++i) times.push_back(once());
  std::sort(times.begin(), times.end());
  YardstickResult result;
  result.ms = times[times.size() / 2];
  result.gflops = kYardstickFlops / (result.ms * 1e6);
  return result;
}

}  // namespace tavik::bench
