// bench-ui [--runs N] [--reports N]
// 1. Start-up: build/bin/tavik --screenshot --after 0 on the offscreen platform with a model
//    present, timed from the spawn to its exit (start, first frame, grab, quit); the first frame
//    comes before all of that.
// 2. One report: the UI thread's time for a progress report with a 512 x 512 and a 2048 x 2048
//    picture, from the report to its last binding (the Image items fetch their picture inside);
//    the texture upload of the render loop is not in it.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pipeline/tavik.h"
#include "platform/main_actor.h"
#include "tests/support/scratch_folder.h"
#include "ui/application_setup.h"
#include "ui/main_actor_binding.h"
#include "ui/tavik_bridge.h"

Q_IMPORT_QML_PLUGIN(TavikPlugin)

extern char** environ;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double threadMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Milliseconds from the spawn of the application to its exit, or a negative number on failure.
double timedStart(const std::filesystem::path& application, const std::filesystem::path& home) {
  const std::string shot = (home / "shot.png").string();
  std::vector<std::string> args = {application.string(), "--screenshot", shot, "--after", "0"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "TAVIK_HOME=" + home.string()};
  for (char** e = environ; *e; ++e) {
    if (!std::strncmp(*e, "QT_QPA_PLATFORM=", 16) || !std::strncmp(*e, "TAVIK_HOME=", 11)) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

tavik::platform::Image testPicture(int side, int variant) {
  std::vector<uint8_t> bytes(static_cast<size_t>(side) * side * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + variant * 31);
  return tavik::platform::Image::rgba8(side, side, std::move(bytes));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5, reports = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--reports")) reports = std::max(1, std::atoi(argv[i + 1]));
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A home with the model's marker, so the window starts without the download overlay.
  const tavik::testsupport::ScratchFolder scratch("tavik-bench-ui");
  const std::filesystem::path& home = scratch.root();
  std::filesystem::create_directories(home / "Weights");
  std::ofstream(home / "Weights" / "betas.bin") << "marker";
  const std::filesystem::path application =
      std::filesystem::canonical("/proc/self/exe").parent_path() / "tavik";

  std::vector<double> starts;
  for (int run = 0; run < runs; ++run) {
    const double ms = timedStart(application, home);
    if (ms < 0) {
      std::fprintf(stderr, "bench-ui: %s did not start and quit cleanly\n", application.c_str());
      return 1;
    }
    starts.push_back(ms);
  }
  std::printf("start to first frame, grab and exit: median %.0f ms, min %.0f ms, max %.0f ms (%d runs)\n",
              median(starts), *std::min_element(starts.begin(), starts.end()),
              *std::max_element(starts.begin(), starts.end()), runs);

  qputenv("TAVIK_HOME", QByteArray::fromStdString(home.string()));
  QGuiApplication app(argc, argv);
  tavik::ui::useApplicationStyle();
  tavik::ui::MainActorBinding mainActor(tavik::platform::MainActor::shared());
  tavik::pipeline::Tavik::Options options;
  options.folders.documents = home;
  options.generation = [](const auto&, auto&, std::stop_token) {};
  options.upscale = [](const tavik::platform::Image&) { return std::optional<tavik::platform::Image>(); };
  tavik::pipeline::Tavik tavik(std::move(options));
  tavik::ui::TavikBridge bridge(tavik);
  {
    QQmlApplicationEngine engine;
    tavik::ui::prepareEngine(engine, bridge);
    engine.load(tavik::ui::applicationWindowUrl());
    if (engine.rootObjects().isEmpty()) return 1;
    QCoreApplication::processEvents();

    for (int side : {512, 2048}) {
      std::vector<tavik::platform::Image> pictures;
      for (int variant = 0; variant < 4; ++variant) pictures.push_back(testPicture(side, variant));
      // The first report after none makes the panel's picture branch, once per generation.
      tavik::pipeline::reportProgress(std::nullopt, "Tokenising...", tavik, 0);
      QCoreApplication::processEvents();
      double first = 0;
      std::vector<double> costs;
      for (int i = 0; i <= reports; ++i) {
        const double before = threadMs();
        tavik::pipeline::reportProgress(pictures[i % pictures.size()], "3rd iteration (0.85s)",
                                        tavik, 0.1 + 0.8 * i / reports);
        (i == 0 ? first : costs.emplace_back()) = threadMs() - before;
        // Lets the window draw (and upload) the picture, outside the figure.
        QCoreApplication::processEvents();
      }
      std::printf("one report with a %dx%d picture: median %.3f ms, max %.3f ms of UI-thread time "
                  "(%d reports; the first, which makes the picture branch, %.1f ms)\n",
                  side, side, median(costs), *std::max_element(costs.begin(), costs.end()), reports,
                  first);
    }
  }
  return 0;
}
