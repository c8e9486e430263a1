// tavik-install [--base-url URL] [--ram-gib N] [--pause SECONDS]
// The first-launch installation without a window: downloads the archive parts into the documents
// folder ($TAVIK_HOME, else the usual place), unpacks them and fills its Weights folder. Every
// message of the overlay and the bytes of each transfer go to stderr. Exits 0 when the model
// counts as installed at the end, else 1 with the last message. A model already installed is left
// alone (exit 0 at once). Ctrl-C or SIGTERM stops the transfer and exits without a model.
//   --base-url  where the parts are (default: $TAVIK_MODEL_URL, else the compiled address)
//   --ram-gib   the memory in whole GiB that chooses the set (default: this machine's)
//   --pause     seconds between parts (default 5)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "install/download_view.h"
#include "install/model_folder.h"
#include "platform/main_actor.h"
#include "platform/physical_memory.h"
#include "tools/option-parser/option_parser.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

volatile std::sig_atomic_t interrupted = 0;

constexpr const char* kUsage = "usage: tavik-install [--base-url URL] [--ram-gib N] [--pause SECONDS]";
// Seconds a stopped flow may take to end before the process leaves without it.
constexpr auto kStopGrace = 5s;

std::string megabytes(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    install::DownloadView::Options options;
    uint64_t ram = platform::ramGiB(platform::physicalMemory());
    tools::OptionParser parser;
    parser.text("--base-url", options.baseAddress)
        .integer("--ram-gib", "a whole number of GiB", 0, std::numeric_limits<long long>::max(), ram)
        .value("--pause", "a number of seconds", [&](const std::string& text) {
          double seconds = 0;
          // A day at most: beyond that the milliseconds would not be a pause anyone means.
          if (!tools::parseNumber(text, seconds) || !(seconds >= 0 && seconds <= 86400)) return false;
          options.pause = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
          return true;
        });
    std::string problem;
    if (!parser.usage(kUsage).parse(argc, argv, problem)) {
      std::fprintf(stderr, "tavik-install: %s\n", problem.c_str());
      return 1;
    }

    const std::filesystem::path weights = options.folders.weightsOrDefault();
    if (install::isModelInstalled(weights)) {
      std::fprintf(stderr, "tavik-install: the model is installed in %s\n", weights.c_str());
      return 0;
    }

    platform::MainActor mainActor;
    mainActor.bindToCurrentThread();
    bool installed = false;
    options.mainActor = &mainActor;
    options.onMessage = [](const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); };
    options.onModelChecked = [&](bool present) { installed = present; };
    std::signal(SIGINT, [](int) { interrupted = 1; });
    std::signal(SIGTERM, [](int) { interrupted = 1; });

    install::DownloadView view(install::kDownloadingMessage, 0, ram, options);
    view.downloadTaskAction();
    uint64_t shown = 0;
    while (!mainActor.runUntil([&] { return view.hasEnded() || interrupted != 0; }, 1s)) {
      uint64_t received = view.transfer().received.load(), total = view.transfer().total.load();
      if (received == shown) continue;
      shown = received;
      std::fprintf(stderr, "  %s%s\n", megabytes(received).c_str(),
                   total > 0 ? (" of " + megabytes(total)).c_str() : "");
    }
    if (interrupted != 0) {
      // The flow ends its transfer at once; should some step not, the process does not wait on it.
      std::thread([] {
        std::this_thread::sleep_for(kStopGrace);
        std::fprintf(stderr, "tavik-install: stopped without waiting for the installation to end\n");
        std::_Exit(1);
      }).detach();
      view.stop();
      std::fprintf(stderr, "tavik-install: stopped\n");
      return 1;
    }
    if (!installed) {
      std::fprintf(stderr, "tavik-install: %s\n", view.message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavik-install: %s\n", e.what());
    return 1;
  }
}
