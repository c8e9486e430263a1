#pragma once
// The graph builder: operations appended one by one with shapes and types known at build time.
// Every misuse (shapes that do not fit, tensors of another graph, bad axes) is an EngineError
// whose message names the operation and the shapes involved.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/blob.h"
#include "engine/executable.h"
#include "engine/tensor.h"
#include "engine/tensor_data.h"
#include "engine/types.h"

namespace tavik::engine {

class CommandQueue;
class Device;
struct GraphIR;  // the dense node arrays the compiler works on

struct Convolution2DDescriptor {
  int strideX = 1, strideY = 1;
  int dilationX = 1, dilationY = 1;
  int groups = 1;
  int paddingLeft = 0, paddingRight = 0, paddingTop = 0, paddingBottom = 0;
  // Data NHWC, weights OIHW: the only layouts this engine takes.
  bool operator==(const Convolution2DDescriptor&) const = default;
};

struct RandomDescriptor {
  DataType dataType = DataType::Float16;
  float mean = 0.0f;
  float standardDeviation = 1.0f;
  bool operator==(const RandomDescriptor&) const = default;
};

using Feeds = std::vector<std::pair<Tensor, TensorData>>;
using FeedTypes = std::vector<std::pair<Tensor, ShapedType>>;

class Graph {
 public:
  Graph();
  ~Graph();
  Graph(Graph&&) noexcept;
  Graph& operator=(Graph&&) noexcept;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  // --- inputs and constants
  Tensor placeholder(Shape shape, DataType type, std::string name = {});
  // Packed row-major little-endian bytes; exactly elementCount(shape) * elementSize(type).
  Tensor constant(std::shared_ptr<const Blob> bytes, Shape shape, DataType type);
  Tensor constant(std::span<const std::byte> bytes, Shape shape, DataType type);
  // A double converted to the type (float16 constants hold the float16-rounded value); the
  // first form is a rank-0 scalar.
  Tensor constant(double scalar, DataType type);
  Tensor constant(double scalar, Shape shape, DataType type);

  // --- element-wise; two-operand forms broadcast size-1 and missing leading axes
  Tensor addition(Tensor primary, Tensor secondary, std::string name = {});
  Tensor subtraction(Tensor primary, Tensor secondary, std::string name = {});
  Tensor multiplication(Tensor primary, Tensor secondary, std::string name = {});
  Tensor division(Tensor primary, Tensor secondary, std::string name = {});
  Tensor maximum(Tensor primary, Tensor secondary, std::string name = {});
  Tensor squareRoot(Tensor x, std::string name = {});
  Tensor exponent(Tensor x, std::string name = {});
  Tensor sigmoid(Tensor x, std::string name = {});
  Tensor tanh(Tensor x, std::string name = {});
  Tensor erf(Tensor x, std::string name = {});
  Tensor sin(Tensor x, std::string name = {});
  Tensor cos(Tensor x, std::string name = {});
  // Nearest integer, halves away from zero.
  Tensor round(Tensor x, std::string name = {});
  Tensor clamp(Tensor x, Tensor min, Tensor max, std::string name = {});
  Tensor cast(Tensor x, DataType type, std::string name = {});

  // --- shape; negative axes count from the end
  Tensor reshape(Tensor x, Shape shape, std::string name = {});
  // Swaps two axes.
  Tensor transpose(Tensor x, int dimension, int withDimension, std::string name = {});
  Tensor expandDims(Tensor x, int axis, std::string name = {});
  Tensor broadcast(Tensor x, Shape shape, std::string name = {});
  Tensor concat(std::span<const Tensor> tensors, int axis, std::string name = {});
  // Equal parts.
  std::vector<Tensor> split(Tensor x, int numSplits, int axis, std::string name = {});
  Tensor slice(Tensor x, int axis, int64_t start, int64_t length, std::string name = {});
  // Result has the indices' shape; element i takes updates at index indices[i] along the axis
  // and the same position on every other axis.
  Tensor gatherAlongAxis(int axis, Tensor updates, Tensor indices, std::string name = {});

  // --- layers
  // Reduced axes stay with size 1. Variance is the population variance.
  Tensor mean(Tensor x, std::vector<int> axes, std::string name = {});
  Tensor variance(Tensor x, std::vector<int> axes, std::string name = {});
  // (x - mean) / sqrt(variance + epsilon) * gamma + beta, all broadcast.
  Tensor normalization(Tensor x, Tensor mean, Tensor variance, Tensor gamma, Tensor beta,
                       float epsilon, std::string name = {});
  // Over the last two axes; leading axes are batched (and broadcast).
  Tensor matrixMultiplication(Tensor primary, Tensor secondary, std::string name = {});
  Tensor softMax(Tensor x, int axis, std::string name = {});
  // NHWC source, OIHW weights ([out, in / groups, kh, kw]).
  Tensor convolution2D(Tensor source, Tensor weights, const Convolution2DDescriptor& descriptor,
                       std::string name = {});
  // Nearest resize of an NHWC tensor to [N, height, width, C]. With centerResult output pixel i
  // samples the input at (i + 0.5) * in / out - 0.5, without it at i * in / out; the sample
  // position is then rounded to the nearest pixel, exact halves upwards. alignCorners maps the
  // corner pixels onto each other instead.
  Tensor resizeNearest(Tensor x, int64_t height, int64_t width, bool centerResult,
                       bool alignCorners, std::string name = {});
  // Normal random values; equal seeds give equal values whatever the thread count.
  Tensor randomTensor(Shape shape, const RandomDescriptor& descriptor, uint64_t seed,
                      std::string name = {});

  // --- runs (synchronous)
  // Compiles once per feed signature and caches the executable. Results in target order.
  std::vector<TensorData> run(CommandQueue& queue, const Feeds& feeds,
                              std::span<const Tensor> targets);
  Executable compile(Device& device, const FeedTypes& feeds, std::span<const Tensor> targets,
                     const CompileOptions& options = {});

  // The IR, for the compiler and for tests that inspect what was built.
  const GraphIR& ir() const;
  uint64_t serial() const;

 private:
  std::unique_ptr<GraphIR> ir_;
  struct RunCache;
  std::unique_ptr<RunCache> cache_;
};

}  // namespace tavik::engine
