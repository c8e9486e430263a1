#pragma once
// A graph compiled for fixed feed shapes: run it many times with inputs in feedTensors() order.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/tensor.h"
#include "engine/tensor_data.h"

namespace tavik::engine {

class CommandQueue;
class Program;  // the compiled plan, internal to the engine

// Which executor runs a compiled graph.
enum class Executor {
  Optimised,  // the compiled plan: fused kernels, oneDNN, arena memory
  Reference,  // the plain interpreter: op by op in float32; the semantics the plan must keep
};

struct CompileOptions {
  Executor executor = Executor::Optimised;
};

// Where a compiled plan keeps its intermediate tensors during a run: arena slots and the steps
// between which each is live (first write to last read). For checks and measurements.
struct ArenaLayout {
  struct Slot {
    size_t offset = 0, bytes = 0;
    int firstStep = 0, lastStep = 0;
  };
  size_t arenaBytes = 0;
  std::vector<Slot> slots;
};

class Executable {
 public:
  Executable() = default;
  explicit Executable(std::shared_ptr<Program> program);

  bool valid() const { return program_ != nullptr; }
  // The placeholders this executable takes, in the order run() expects their data.
  const std::vector<Tensor>& feedTensors() const;
  const std::vector<Tensor>& targetTensors() const;
  // Inputs in feedTensors() order, each of the compiled shape and type; results in target order.
  std::vector<TensorData> run(CommandQueue& queue, std::span<const TensorData> inputs) const;
  // One line per kernel: shapes, precision, fused operations.
  std::string dumpPlan() const;
  // Empty for the reference executor, which keeps no arena.
  ArenaLayout arenaLayout() const;

 private:
  std::shared_ptr<Program> program_;
};

}  // namespace tavik::engine
