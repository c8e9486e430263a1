// tavik-install [--base-url URL] [--ram-gib N] [--pause SECONDS]
// The first-launch installation without a window: downloads the archive parts into the documents
// folder ($TAVIK_HOME, else the usual place), unpacks them and fills its Weights folder. Every
// message of the overlay and the bytes of each transfer go to stderr. Exits 0 when the model
// counts as installed at the end, else 1 with the last message. Ctrl-C stops the transfer and
// exits without a model.
//   --base-url  where the parts are (default: $TAVIK_MODEL_URL, else the compiled address)
//   --ram-gib   the memory in whole GiB that chooses the set (default: this machine's)
//   --pause     seconds between parts (default 5)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "install/download_view.h"
#include "platform/main_actor.h"
#include "platform/physical_memory.h"

using namespace tavik;
using namespace std::chrono_literals;

namespace {

volatile std::sig_atomic_t interrupted = 0;

[[noreturn]] void usage(const std::string& problem) {
  throw std::invalid_argument(problem +
                              "\nusage: tavik-install [--base-url URL] [--ram-gib N] [--pause SECONDS]");
}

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
    for (int i = 1; i < argc; ++i) {
      std::string flag = argv[i];
      if (i + 1 >= argc) usage("missing value after " + flag);
      std::string value = argv[++i];
      if (flag == "--base-url") options.baseAddress = value;
      else if (flag == "--ram-gib") ram = std::stoull(value);
      else if (flag == "--pause") options.pause = std::chrono::milliseconds(static_cast<long>(std::stod(value) * 1000));
      else usage("unknown option " + flag);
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
