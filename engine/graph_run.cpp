// Graph lifetime, runs with a per-signature cache of executables, and compilation.
#include <atomic>
#include <map>
#include <mutex>

#include "engine/device.h"
#include "engine/graph.h"
#include "engine/compiler/ir.h"
#include "engine/compiler/program.h"

namespace tavik::engine {

// The executables are stored under a signature string, and the mutex guards that map. Because
// std::mutex cannot be moved, keeping it behind a unique_ptr lets Graph use defaulted moves.
struct Graph::RunCache {
  std::mutex lock;
  std::map<std::string, Executable> executables;
};

Graph::Graph() : ir_(std::make_unique<GraphIR>()), cache_(std::make_unique<RunCache>()) {
  // A process-wide atomic counter starting at 1 gives each Graph a distinct serial. Builder::get
  // checks every tensor against that serial.
  static std::atomic<uint64_t> nextSerial{1};
  ir_->serial = nextSerial++;
}
Graph::~Graph() = default;
Graph::Graph(Graph&&) noexcept = default;
Graph& Graph::operator=(Graph&&) noexcept = default;

const GraphIR& Graph::ir() const { return *ir_; }
uint64_t Graph::serial() const { return ir_->serial; }

std::vector<TensorData> Graph::run(CommandQueue& queue, const Feeds& feeds, std::span<const Tensor> targets) {
  FeedTypes types;
  std::string key;
  // The key lists each feed's graph serial, node, type and shape in feed order, then the targets.
  // The same feeds in another order therefore compile a separate executable.
  for (const auto& [tensor, data] : feeds) {
    if (!data.valid()) throw EngineError("run: feed %" + std::to_string(tensor.node().value) + " has no data");
    types.push_back({tensor, ShapedType{data.shape(), data.dataType()}});
    key += std::to_string(tensor.graph()) + ":" + std::to_string(tensor.node().value) + ":" +
           dataTypeName(data.dataType()) + shapeString(data.shape()) + ";";
  }
  key += "->";
  for (const Tensor& t : targets) key += std::to_string(t.graph()) + ":" + std::to_string(t.node().value) + ";";

  Executable executable;
  {
    // The lock is held while compiling, so concurrent first runs with one signature compile it
    // only once.
    std::lock_guard guard(cache_->lock);
    auto found = cache_->executables.find(key);
    if (found == cache_->executables.end()) {
      found = cache_->executables.emplace(key, compile(queue.device(), types, targets)).first;
    }
    // The executable is copied out so that run() happens outside the cache lock.
    executable = found->second;
  }
  std::vector<TensorData> inputs;
  for (const auto& feed : feeds) inputs.push_back(feed.second);
  return executable.run(queue, inputs);
}

Executable Graph::compile(Device& device, const FeedTypes& feeds, std::span<const Tensor> targets,
                          const CompileOptions& options) {
  return Executable(compileProgram(*ir_, device, feeds, targets, options));
}

}  // namespace tavik::engine
