// check-goldens --model DIR --goldens DIR [--precision f32|bf16] [--executor optimised|reference]
//               [--threads N] [--networks a,b,...]
// Runs every call of a golden folder with our engine and compares the outputs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/device.h"
#include "tools/check-goldens/golden_calls.h"
#include "tools/check-goldens/golden_folder.h"
#include "tools/option-parser/option_parser.h"

namespace {

using namespace tavik;

// Exit status 2 marks bad arguments, apart from status 1 for failures.
int usage() {
  std::cerr << "usage: check-goldens --model DIR --goldens DIR [--precision f32|bf16] "
               "[--executor optimised|reference] [--threads N] [--networks a,b,...]\n";
  return 2;
}

std::string describe(const goldens::OutputError& e) {
  // Lines longer than the 160-byte buffer are cut short by snprintf; a problem text replaces the
  // numbers.
  char line[160];
  if (!e.problem.empty()) {
    std::snprintf(line, sizeof line, "%s %s", e.output.c_str(), e.problem.c_str());
  } else if (e.isBytes) {
    std::snprintf(line, sizeof line, "%s max %g mean %.3g", e.output.c_str(), e.maxAbs, e.meanAbs);
  } else {
    std::snprintf(line, sizeof line, "%s max %.3g rel_rms %.3g", e.output.c_str(), e.maxAbs, e.relRms);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, goldenDir, precision = "f32";
  engine::CompileOptions options;
  int threads = 0;
  std::set<std::string> only;
  std::string executor;
  tools::OptionParser parser;
  parser.text("--model", model)
      .text("--goldens", goldenDir)
      .choice("--precision", {"f32", "bf16"}, precision)
      .choice("--executor", {"optimised", "reference"}, executor)
      .count("--threads", threads)
      .value("--networks", [&](const std::string& value) {
        std::stringstream list(value);
        // The network list is split on commas into a filter; an empty filter lets every call run.
        for (std::string name; std::getline(list, name, ',');) only.insert(name);
        return true;
      });
  if (!parser.parse(argc, argv)) return usage();
  // Without --executor the default compile options are kept.
  if (!executor.empty())
    options.executor = executor == "reference" ? engine::Executor::Reference : engine::Executor::Optimised;
  if (model.empty() || goldenDir.empty()) return usage();

  try {
    const goldens::GoldenFolder folder(goldenDir);
    // The tolerance is read before the device is made, so a folder lacking this precision fails
    // before any engine setup.
    const goldens::Tolerance tolerance = folder.tolerance(precision);
    engine::Device device(threads, precision == "bf16" ? engine::ComputePrecision::BFloat16
                                                       : engine::ComputePrecision::Float32);
    goldens::CallRunner runner(device, model, options);
    int passed = 0, failed = 0;
    for (const goldens::GoldenCall& call : folder.calls()) {
      // Calls of networks outside a non-empty filter are skipped and counted neither as passed nor
      // as failed.
      if (!only.empty() && !only.count(call.network)) continue;
      const auto start = std::chrono::steady_clock::now();
      std::string line;
      bool pass = false;
      // An exception in one call fails only that call and is printed on its line; the loop goes on
      // with the next call.
      try {
        const goldens::CallVerdict verdict = goldens::judgeCall(runner.run(call, folder), folder.outputSets(call), tolerance);
        pass = verdict.pass;
        for (const auto& e : verdict.errors) line += "  " + describe(e);
        if (verdict.pass && verdict.matchedSet > 0) line += "  (alternative " + std::to_string(verdict.matchedSet) + ")";
      } catch (const std::exception& e) {
        line = std::string("  error: ") + e.what();
      }
      // The time covers running the network, loading the golden outputs and comparing them.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%-18s%s  %s (%.1f s)\n", call.network.c_str(), line.c_str(), pass ? "pass" : "FAIL", seconds);
      // Flushed after each call so progress appears as each call finishes.
      std::fflush(stdout);
      (pass ? passed : failed)++;
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // Exit 0 only when no selected call failed; setup errors caught below also give 1.
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "check-goldens: " << e.what() << "\n";
    return 1;
  }
}
