// bench-install --parts DIR [--runs N] [--work DIR] [--json]
// Times the installation over loopback: the parts of DIR (Major_Part_0..4.tzst, else
// Minor_Part_0..2.tzst, as pack-model names them) served by the test server, downloaded,
// unpacked and moved into a model folder by the flow itself, with no pause between parts. Beside
// it, in the same process, the unpacking alone on the same parts, so the ratio shows what the
// transfer and the moves cost. Rates are bytes of the installed model per second, medians over the
// runs; the ratio is the median of each run's own. Peak memory is the flow's resident peak, next to
// the largest part's compressed plus decompressed size that one unpacking holds. Each timed phase
// starts with the work folder's file system synced, so neither pays for the other's writes, and
// the two phases swap places from run to run. Work folders go under --work (default: the system's
// temporary folder) and are removed afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/download_view.h"
#include "install/unpack_archive.h"
#include "platform/main_actor.h"
#include "tests/support/http_server.h"
#include "tests/support/scratch_folder.h"
#include "tools/bench-networks/process_memory.h"
#include "tools/option-parser/option_parser.h"

namespace fs = std::filesystem;
using namespace tavik;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  fs::path parts, work = fs::temp_directory_path();
  int runs = 3;
  bool json = false;
};

constexpr const char* kUsage = "usage: bench-install --parts DIR [--runs N] [--work DIR] [--json]";

[[noreturn]] void usage(const std::string& problem) { throw std::invalid_argument(problem + "; " + kUsage); }

Options parse(int argc, char** argv) {
  Options options;
  tools::OptionParser parser;
  parser.text("--parts", options.parts)
      .text("--work", options.work)
      .integer("--runs", "a whole number of runs", 1, 1 << 20, options.runs)
      .flag("--json", options.json);
  std::string problem;
  if (!parser.usage(kUsage).parse(argc, argv, problem)) throw std::invalid_argument(problem);
  if (options.parts.empty()) usage("--parts is required");
  return options;
}

uint64_t treeBytes(const fs::path& folder) {
  uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// Writes out what earlier phases left dirty, so the next one starts from a quiet disk.
void settle(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct FlowRun {
  double seconds;
  uint64_t modelBytes;
  double peakMiB;
};

FlowRun installOnce(const Options& options, const std::string& base, uint64_t ram) {
  const testsupport::ScratchFolder work("tavik-bench-install", options.work);
  platform::MainActor mainActor;
  mainActor.bindToCurrentThread();
  bool installed = false;
  install::DownloadView::Options flow;
  flow.folders.documents = work.root();
  flow.baseAddress = base;
  flow.pause = std::chrono::milliseconds(0);
  flow.mainActor = &mainActor;
  flow.onModelChecked = [&](bool present) { installed = present; };
  settle(work.root());
  bench::resetPeakResident();
  auto start = Clock::now();
  install::DownloadView view(install::kDownloadingMessage, 0, ram, flow);
  view.downloadTaskAction();
  mainActor.runUntil([&] { return view.hasEnded(); });
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double peak = bench::peakResidentMiB();
  if (!installed) throw std::runtime_error("the installation failed: " + view.message());
  return {seconds, treeBytes(work.root() / "Weights"), peak};
}

// The unpacking alone, part after part; returns seconds, and the largest part's compressed plus
// extracted bytes.
std::pair<double, uint64_t> unpackOnce(const Options& options, const std::vector<fs::path>& parts) {
  const testsupport::ScratchFolder work("tavik-bench-install", options.work);
  double seconds = 0;
  uint64_t largest = 0;
  for (size_t n = 0; n < parts.size(); ++n) {
    fs::path local = work.root() / ("Part_" + std::to_string(n) + ".tzst");
    fs::copy_file(parts[n], local);
    uint64_t compressed = fs::file_size(local);
    settle(work.root());
    auto start = Clock::now();
    install::unpackArchive(local, work.root());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    largest = std::max(largest, compressed + treeBytes(work.root() / ("Part_" + std::to_string(n))));
  }
  return {seconds, largest};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse(argc, argv);
    bool major = fs::exists(options.parts / "Major_Part_0.tzst");
    const std::vector<std::string>& names = major ? install::kMajorSet : install::kMinorSet;
    std::vector<fs::path> parts;
    for (const std::string& name : names) {
      if (!fs::exists(options.parts / name)) throw std::runtime_error("no " + name + " in " + options.parts.string());
      parts.push_back(options.parts / name);
    }

    testsupport::HttpServer server({.folder = options.parts, .maxRequests = 1 << 30,
                                    .lifetime = std::chrono::seconds(0)});
    std::vector<double> flowRates, unpackRates, ratios, peaks;
    uint64_t modelBytes = 0, largestPart = 0;
    for (int run = 0; run < options.runs; ++run) {
      auto unpack = [&] {
        auto [seconds, largest] = unpackOnce(options, parts);
        largestPart = largest;
        return seconds;
      };
      double unpackSeconds = run % 2 == 1 ? unpack() : 0;
      FlowRun flow = installOnce(options, server.baseAddress(), major ? 8 : 6);
      if (run % 2 == 0) unpackSeconds = unpack();
      modelBytes = flow.modelBytes;
      flowRates.push_back(flow.modelBytes / flow.seconds / 1e6);
      unpackRates.push_back(flow.modelBytes / unpackSeconds / 1e6);
      ratios.push_back(unpackSeconds / flow.seconds);
      peaks.push_back(flow.peakMiB);
    }
    double flowRate = median(flowRates), unpackRate = median(unpackRates), ratio = median(ratios);
    double peak = *std::max_element(peaks.begin(), peaks.end());
    double expected = static_cast<double>(largestPart) / (1 << 20);
    if (options.json) {
      std::printf("{\"parts\": %zu, \"model_MB\": %.1f, \"runs\": %d, \"install_MBps\": %.1f, "
                  "\"unpack_MBps\": %.1f, \"ratio\": %.3f, \"peak_rss_MiB\": %.1f, "
                  "\"largest_part_compressed_plus_tar_MiB\": %.1f}\n",
                  parts.size(), modelBytes / 1e6, options.runs, flowRate, unpackRate, ratio, peak,
                  expected);
    } else {
      std::printf("%zu parts, %.1f MB of model, %d runs (medians)\n", parts.size(), modelBytes / 1e6, options.runs);
      std::printf("  install over loopback  %8.1f MB/s\n", flowRate);
      std::printf("  unpacking alone        %8.1f MB/s\n", unpackRate);
      std::printf("  ratio (per run)        %8.3f\n", ratio);
      std::printf("  peak resident          %8.1f MiB (largest part compressed + tar: %.1f MiB)\n", peak, expected);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-install: %s\n", e.what());
    return 1;
  }
}
