#pragma once
// What a runner throws when one of its stages cannot be built, compiled or run: the message
// names the runner and the stage, and the original error stays nested in it.

#include <stdexcept>
#include <string>

namespace tavik::pipeline {

class RunnerError : public std::runtime_error {
 public:
  RunnerError(std::string runner, std::string stage, const std::string& problem);
  const std::string& runner() const { return runner_; }
  const std::string& stage() const { return stage_; }

 private:
  std::string runner_, stage_;
};

// Runs `work`; anything it throws is rethrown as a RunnerError (with the original nested) that
// names the runner and the stage. A RunnerError passes unchanged.
template <typename Work>
auto asStage(const char* runner, const char* stage, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const RunnerError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(RunnerError(runner, stage, e.what()));
  }
}

}  // namespace tavik::pipeline
