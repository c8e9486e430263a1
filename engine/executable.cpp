// An executable: its feed order, checked runs on a queue, and views of its plan.
#include "engine/executable.h"

#include "engine/compiler/program.h"
#include "engine/device.h"

namespace tavik::engine {

Executable::Executable(std::shared_ptr<Program> program) : program_(std::move(program)) {}

// A default-constructed Executable has no program, so this returns a function-local static empty
// vector instead of dereferencing null. The reference stays valid for the life of the process.
const std::vector<Tensor>& Executable::feedTensors() const {
  static const std::vector<Tensor> none;
  return program_ ? program_->feedTensors : none;
}

const std::vector<Tensor>& Executable::targetTensors() const {
  static const std::vector<Tensor> none;
  return program_ ? program_->targetTensors : none;
}

// Nothing runs until the input count and then every input are checked against the compiled feed
// types.
std::vector<TensorData> Executable::run(CommandQueue& queue, std::span<const TensorData> inputs) const {
  if (!program_) throw EngineError("run: the executable was never compiled");
  const Program& p = *program_;
  if (inputs.size() != p.feedTypes.size()) {
    throw EngineError("run: the executable takes " + std::to_string(p.feedTypes.size()) + " inputs, got " +
                      std::to_string(inputs.size()));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const ShapedType& want = p.feedTypes[i];
    // valid() is tested first, so shape() and dataType() are never read from empty data. The
    // message indexes feedTensors with the same i as feedTypes, so the two lists must stay
    // parallel.
    if (!inputs[i].valid() || inputs[i].shape() != want.shape || inputs[i].dataType() != want.dataType) {
      const Tensor& t = p.feedTensors[i];
      throw EngineError("run: input " + std::to_string(i) + " (placeholder %" + std::to_string(t.node().value) +
                        ") must be " + dataTypeName(want.dataType) + " " + shapeString(want.shape) + ", got " +
                        (inputs[i].valid() ? std::string(dataTypeName(inputs[i].dataType())) + " " +
                                                 shapeString(inputs[i].shape())
                                           : std::string("no data")));
    }
  }
  // Runs on one queue are serialised by its lock. Validation happens before the lock is taken, so
  // bad inputs fail without waiting.
  std::lock_guard guard(queue.runLock());
  return p.run(inputs);
}

std::string Executable::dumpPlan() const { return program_ ? program_->dump() : std::string(); }

ArenaLayout Executable::arenaLayout() const {
  ArenaLayout layout;
  if (!program_ || !program_->plan) return layout;
  layout.arenaBytes = program_->plan->arenaBytes;
  // Each slot's offset comes from the plan buffer it names, and its size and step range come from
  // its lifetime.
  for (const ArenaSlot& s : program_->plan->arenaSlots)
    layout.slots.push_back({program_->plan->buffers[s.buffer].arenaOffset, s.lifetime.bytes, s.lifetime.first,
                            s.lifetime.last});
  return layout;
}

}  // namespace tavik::engine
