// The reference interpreter's layer operations: reductions, normalisation, softmax, matrix
// products, convolution, resize and random tensors. Plain loops; the matrix product is blocked
// so that the networks run at small sizes in test time.
#include <algorithm>
#include <cmath>

#include "engine/half.h"
#include "engine/compiler/random.h"
#include "engine/compiler/reference.h"
#include "engine/compiler/shape_rules.h"

namespace tavik::engine {

namespace {

// Every layer op here writes floats; `assign` passes an explicit 0, so UnsetAllocator still sets
// each element.
ReferenceValue floatValue(const Node& node) {
  // Zeroed: the products accumulate into it.
  ReferenceValue v{node.shape, node.type, {}, {}};
  v.floats.assign(static_cast<size_t>(elementCount(node.shape)), 0.0f);
  return v;
}

template <typename F>
void parallelFor(int64_t n, int64_t costEach, int threads, F&& body) {
  // Dynamic scheduling with chunks of 1 balances items of unequal cost, such as the smaller edge
  // tiles of a matrix product; the threshold matches the one for element-wise rows.
  const bool worthIt = n > 1 && n * costEach > 32768 && threads > 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (worthIt)
  for (int64_t i = 0; i < n; ++i) body(i);
}

// Rows of R x C tiles: C = A B for R rows of A and 16 columns of B, accumulated over all of K.
template <int R>
void gemmTile(int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc) {
  // An R x 16 block of sums over all of k, added to C only at the end.
  float acc[R][16] = {};
  for (int64_t p = 0; p < k; ++p) {
    const float* bp = b + p * ldb;
    for (int r = 0; r < R; ++r) {
      const float ar = a[r * lda + p];
#pragma omp simd
      // The 16 columns of one B row are contiguous, which lets the inner loop vectorise.
      for (int j = 0; j < 16; ++j) acc[r][j] += ar * bp[j];
    }
  }
  // Results are added, not stored, so C must already hold its start values, the zeros from
  // floatValue.
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < 16; ++j) c[r * ldc + j] += acc[r][j];
}

}  // namespace

void referenceGemm(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
                   float* c, int64_t ldc) {
  // n rounded down to a multiple of 16; for n = 40 this gives 32, and the last 8 columns take the
  // scalar loop.
  const int64_t fullColumns = n / 16 * 16;
  int64_t i = 0;
  // Rows go four at a time and then one at a time; for m = 10 that is two 4-row tiles followed by
  // two single rows.
  for (; i + 4 <= m; i += 4)
    for (int64_t j = 0; j < fullColumns; j += 16) gemmTile<4>(k, a + i * lda, lda, b + j, ldb, c + i * ldc + j, ldc);
  for (; i < m; ++i)
    for (int64_t j = 0; j < fullColumns; j += 16) gemmTile<1>(k, a + i * lda, lda, b + j, ldb, c + i * ldc + j, ldc);
  // Columns past the last full block of 16.
  for (int64_t r = 0; r < m; ++r)
    for (int64_t j = fullColumns; j < n; ++j) {
      float sum = 0;
      // Edge columns are computed as plain dot products over k.
      for (int64_t p = 0; p < k; ++p) sum += a[r * lda + p] * b[p * ldb + j];
      c[r * ldc + j] += sum;
    }
}

ReferenceValue referenceReduction(const Node& node, const ReferenceValue& x, int threads) {
  const std::vector<int>& axes = node.as<AxesAttributes>().axes;
  std::vector<int> kept;
  for (int a = 0; a < static_cast<int>(x.shape.size()); ++a)
    if (!std::binary_search(axes.begin(), axes.end(), a)) kept.push_back(a);
  const std::vector<int64_t> strides = denseStrides(x.shape);
  const std::vector<int64_t> outer = offsetsOverAxes(x.shape, strides, kept);  // in output order
  const std::vector<int64_t> reduced = offsetsOverAxes(x.shape, strides, axes);
  ReferenceValue out = floatValue(node);
  const bool variance = node.kind == OpKind::Variance;
  // Sums run in double. Variance divides by the count, not by count minus one.
  const double count = static_cast<double>(reduced.size());
  parallelFor(static_cast<int64_t>(outer.size()), static_cast<int64_t>(reduced.size()), threads, [&](int64_t o) {
    const float* base = x.floats.data() + outer[o];
    double sum = 0;
    for (int64_t r : reduced) sum += base[r];
    double mean = sum / count;
    if (!variance) {
      out.floats[o] = static_cast<float>(mean);
      return;
    }
    double squares = 0;
    // A second pass subtracts the mean before squaring. For values 1, 2 and 3: mean 2, squares 2,
    // variance 2 / 3.
    for (int64_t r : reduced) squares += (base[r] - mean) * (base[r] - mean);
    out.floats[o] = static_cast<float>(squares / count);
  });
  return out;
}

// Reads five operands, x, mean, variance, gamma and beta, each broadcast to the output shape
// through its own strides.
ReferenceValue referenceNormalization(const Node& node, std::span<const ReferenceValue* const> in, int threads) {
  ReferenceValue out = floatValue(node);
  const float epsilon = node.as<NormalizationAttributes>().epsilon;
  std::vector<std::vector<int64_t>> strides;
  for (const ReferenceValue* v : in) strides.push_back(broadcastStrides(v->shape, node.shape));
  const int64_t count = elementCount(node.shape);
  const int rank = static_cast<int>(node.shape.size());
  const int64_t columns = rank ? node.shape.back() : 1;
  parallelFor(count / columns, columns, threads, [&](int64_t row) {
    for (int64_t c = 0; c < columns; ++c) {
      int64_t rest = row * columns + c;
      int64_t offset[5] = {};
      // Every element decodes its full index to find one offset per operand.
      for (int a = rank - 1; a >= 0; --a) {
        const int64_t index = rest % node.shape[a];
        rest /= node.shape[a];
        for (int o = 0; o < 5; ++o) offset[o] += index * strides[o][a];
      }
      const float x = in[0]->floats[offset[0]], mean = in[1]->floats[offset[1]];
      const float variance = in[2]->floats[offset[2]], gamma = in[3]->floats[offset[3]];
      const float beta = in[4]->floats[offset[4]];
      out.floats[row * columns + c] = (x - mean) / std::sqrt(variance + epsilon) * gamma + beta;
    }
  });
  return out;
}

ReferenceValue referenceSoftMax(const Node& node, const ReferenceValue& x, int threads) {
  ReferenceValue out = floatValue(node);
  const int axis = node.as<AxisAttributes>().axis;
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= node.shape[i];
  for (size_t i = axis + 1; i < node.shape.size(); ++i) inner *= node.shape[i];
  const int64_t extent = node.shape[axis];
  parallelFor(outer * inner, extent, threads, [&](int64_t line) {
    const int64_t base = (line / inner) * extent * inner + line % inner;
    // Subtracting the largest value keeps every exponential at or below 1, so none overflows.
    float largest = -INFINITY;
    for (int64_t i = 0; i < extent; ++i) largest = std::max(largest, x.floats[base + i * inner]);
    double sum = 0;
    for (int64_t i = 0; i < extent; ++i) {
      const float e = std::exp(x.floats[base + i * inner] - largest);
      out.floats[base + i * inner] = e;
      sum += e;
    }
    const float scale = static_cast<float>(1.0 / sum);
    for (int64_t i = 0; i < extent; ++i) out.floats[base + i * inner] *= scale;
  });
  return out;
}

ReferenceValue referenceMatrixMultiplication(const Node& node, const ReferenceValue& a, const ReferenceValue& b,
                                             int threads) {
  ReferenceValue out = floatValue(node);
  const int rank = static_cast<int>(node.shape.size());
  // m and n come from the output and k from A's last axis; batch axes broadcast between A and B.
  const int64_t m = node.shape[rank - 2], n = node.shape[rank - 1], k = a.shape.back();
  const Shape batch(node.shape.begin(), node.shape.end() - 2);
  const Shape batchA(a.shape.begin(), a.shape.end() - 2), batchB(b.shape.begin(), b.shape.end() - 2);
  const std::vector<int64_t> stridesA = broadcastStrides(batchA, batch), stridesB = broadcastStrides(batchB, batch);
  const int64_t batches = elementCount(batch);
  // Tiles of 32 rows by 256 columns, so even a single-row product spreads over the threads.
  const int64_t rowTiles = (m + 31) / 32, columnTiles = (n + 255) / 256;
  parallelFor(batches * rowTiles * columnTiles, 32 * 256 * k / 64, threads, [&](int64_t tile) {
    const int64_t bi = tile / (rowTiles * columnTiles);
    // A tile index splits into batch, then row tile, then column tile. For m = 1 and n = 1024
    // there are 1 row tile and 4 column tiles per batch.
    const int64_t row = (tile / columnTiles) % rowTiles * 32, column = tile % columnTiles * 256;
    int64_t offsetA = 0, offsetB = 0, rest = bi;
    for (int d = static_cast<int>(batch.size()) - 1; d >= 0; --d) {
      const int64_t index = rest % batch[d];
      rest /= batch[d];
      // Batch strides count whole matrices, so they are scaled by the matrix sizes m * k and k *
      // n.
      offsetA += index * stridesA[d] * m * k;
      offsetB += index * stridesB[d] * k * n;
    }
    // A rows step by k and B and C rows by n; the edge tiles are clipped to the rows and columns
    // that remain.
    referenceGemm(std::min<int64_t>(32, m - row), std::min<int64_t>(256, n - column), k,
                  a.floats.data() + offsetA + row * k, k, b.floats.data() + offsetB + column, n,
                  out.floats.data() + bi * m * n + row * n + column, n);
  });
  return out;
}

ReferenceValue referenceConvolution(const Node& node, const ReferenceValue& x, const ReferenceValue& w, int threads) {
  const Convolution2DDescriptor& d = node.as<ConvolutionAttributes>().descriptor;
  // The input and output are read as NHWC and the weights as [out channels, in channels per group,
  // kh, kw].
  const int64_t batch = x.shape[0], height = x.shape[1], width = x.shape[2], channels = x.shape[3];
  const int64_t outH = node.shape[1], outW = node.shape[2], outC = node.shape[3];
  const int64_t kh = w.shape[2], kw = w.shape[3], groupIn = w.shape[1];
  const int64_t groups = d.groups, groupOut = outC / groups;
  const int64_t patch = kh * kw * groupIn;
  // Weights per group as a [kh * kw * in, out] matrix, so a pixel's patch times it is the output.
  std::vector<float> matrix(static_cast<size_t>(groups * patch * groupOut));
  for (int64_t o = 0; o < outC; ++o)
    for (int64_t i = 0; i < groupIn; ++i)
      for (int64_t y = 0; y < kh; ++y)
        for (int64_t xx = 0; xx < kw; ++xx) {
          const int64_t g = o / groupOut;
          // A weight's row is its tap (y, xx) times groupIn plus its input channel, and its column
          // is its output channel within the group.
          matrix[g * patch * groupOut + ((y * kw + xx) * groupIn + i) * groupOut + o % groupOut] =
              w.floats[((o * groupIn + i) * kh + y) * kw + xx];
        }
  ReferenceValue out = floatValue(node);
  // Each item makes one output row of one image, copying every pixel's patch into `columns` and
  // multiplying that by the group's matrix.
  parallelFor(batch * outH, outW * patch * outC, threads, [&](int64_t line) {
    const int64_t n = line / outH, oy = line % outH;
    std::vector<float> columns(static_cast<size_t>(outW * patch));
    for (int64_t g = 0; g < groups; ++g) {
      // Zeroed per group, so taps that fall in the padding add nothing.
      std::fill(columns.begin(), columns.end(), 0.0f);
      for (int64_t ox = 0; ox < outW; ++ox)
        for (int64_t y = 0; y < kh; ++y) {
          // The input row of tap y: stride times output row, less the top padding, plus the
          // dilated tap offset.
          const int64_t iy = oy * d.strideY - d.paddingTop + y * d.dilationY;
          if (iy < 0 || iy >= height) continue;
          for (int64_t xx = 0; xx < kw; ++xx) {
            const int64_t ix = ox * d.strideX - d.paddingLeft + xx * d.dilationX;
            if (ix < 0 || ix >= width) continue;
            const float* source = x.floats.data() + ((n * height + iy) * width + ix) * channels + g * groupIn;
            std::copy_n(source, groupIn, columns.data() + ox * patch + (y * kw + xx) * groupIn);
          }
        }
      // The product writes the group's groupOut channels of each pixel, with a row step of outC
      // between pixels.
      referenceGemm(outW, groupOut, patch, columns.data(), patch, matrix.data() + g * patch * groupOut, groupOut,
                    out.floats.data() + (n * outH + oy) * outW * outC + g * groupOut, outC);
    }
  });
  return out;
}

ReferenceValue referenceResize(const Node& node, const ReferenceValue& x, int threads) {
  const auto& r = node.as<ResizeAttributes>();
  ReferenceValue out{node.shape, node.type, {}, {}};
  const int64_t count = elementCount(node.shape);
  // Not zeroed, because every output pixel copies all of its channels.
  if (isFloatingPoint(node.type)) out.floats.resize(count); else out.ints.resize(count);
  const int64_t inH = x.shape[1], inW = x.shape[2], c = x.shape[3];
  const int64_t outH = node.shape[1], outW = node.shape[2];
  parallelFor(node.shape[0] * outH, outW * c, threads, [&](int64_t line) {
    const int64_t n = line / outH, y = line % outH;
    // The source row is computed once per output row and reused for every column in it.
    const int64_t sy = nearestSourcePixel(y, inH, outH, r.centerResult, r.alignCorners);
    for (int64_t xx = 0; xx < outW; ++xx) {
      const int64_t sx = nearestSourcePixel(xx, inW, outW, r.centerResult, r.alignCorners);
      const int64_t from = ((n * inH + sy) * inW + sx) * c, to = ((n * outH + y) * outW + xx) * c;
      if (isFloatingPoint(node.type)) std::copy_n(x.floats.begin() + from, c, out.floats.begin() + to);
      else std::copy_n(x.ints.begin() + from, c, out.ints.begin() + to);
    }
  });
  return out;
}

ReferenceValue referenceRandom(const Node& node, int threads) {
  const auto& r = node.as<RandomAttributes>();
  ReferenceValue out = floatValue(node);
  const int64_t count = elementCount(node.shape);
  constexpr int64_t chunk = 4096;
  // Each chunk passes its absolute begin to normalValues, so the tensor does not depend on how the
  // chunks are spread over threads.
  parallelFor((count + chunk - 1) / chunk, chunk * 8, threads, [&](int64_t block) {
    const int64_t begin = block * chunk, end = std::min(count, begin + chunk);
    normalValues(r.seed, r.mean, r.standardDeviation, begin, end, out.floats.data() + begin);
    // Float16 tensors are rounded per element after generation.
    if (node.type == DataType::Float16)
      for (int64_t i = begin; i < end; ++i) out.floats[i] = roundToHalf(out.floats[i]);
  });
  return out;
}

}  // namespace tavik::engine
