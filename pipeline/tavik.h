#pragma once
// The one model object of the application: what the screens show of a generation and of the
// model's presence, the generation itself, and the target of every progress report. Its
// published fields change only on the main actor (platform::MainActor); observers are told the
// new value before it is stored.
//
// How a caller learns that a generation ended:
//   std::shared_future<bool> ended = tavik.generate(request);
// The future holds true once the generation has run and `inputImage` has become none and
// `isRunning` and `busy` false on the main actor; false at once when the request was refused
// (another generation was still under way, or the object is shutting down). Those last changes
// are main-actor jobs, so a caller on the main actor must not block on the future: it keeps
// the main actor running until the future is ready (`runUntil`), or observes `busy` instead.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pipeline/generation_request.h"
#include "pipeline/published.h"
#include "platform/folders.h"
#include "platform/image.h"
#include "platform/main_actor.h"

namespace tavik::pipeline {

class Tavik {
 public:
  // One generation, run on a worker thread: reports through reportProgressAsync on `tavik`,
  // returns after its last report, and checks `shutdown` between steps, returning early once a
  // stop is requested. Errors it throws are logged, never shown.
  using Generation =
      std::function<void(const GenerationRequest& request, Tavik& tavik, std::stop_token shutdown)>;
  // Enlarges a finished picture; none when it cannot (no model, a failed run). Called from the
  // main actor or from the generation's thread.
  using Upscale = std::function<std::optional<platform::Image>(const platform::Image& picture)>;

  struct Options {
    platform::Folders folders;               // the model and resource folders
    std::optional<uint64_t> physicalMemory;  // default: platform::physicalMemory()
    Generation generation;                   // default: makeGeneration(model, lowMemory)
    Upscale upscale;                         // default: makeUpscale(resources)
    platform::MainActor* mainActor = nullptr;  // default: platform::MainActor::shared()
  };

  // The process's instance with the default options, made once even when several threads ask
  // at the same moment.
  static Tavik& shared();

  Tavik();
  explicit Tavik(Options options);
  // Shuts down: see shutdown().
  ~Tavik();
  Tavik(const Tavik&) = delete;
  Tavik& operator=(const Tavik&) = delete;

  Published<std::optional<platform::Image>> image{std::nullopt};
  Published<double> progress{0.0};
  Published<std::string> stage{""};
  Published<bool> isRunning{false};
  Published<std::optional<platform::Image>> inputImage{std::nullopt};
  Published<bool> doesModelExist;
  // True from the start of an accepted generate to its end: one generation at a time.
  Published<bool> busy{false};

  const std::filesystem::path model;
  const std::filesystem::path resources;
  const uint64_t physicalMemory;
  // Below 8 GiB of memory.
  const bool lowMemory;

  // Runs one generation on a copy of `request` (see the top of this file). Any thread.
  std::shared_future<bool> generate(GenerationRequest request);

  // Main actor only (std::logic_error otherwise).
  void setIsRunning(bool running);  // Stop clears it; the generation runs on regardless
  void setInputImage(std::optional<platform::Image> picture);
  void setDoesModelExist(bool exists);

  // Asks the running generation to stop at its next step, refuses later generations and
  // returns once the generation has ended and the generation thread is gone. On the main actor it keeps running main-actor jobs
  // meanwhile (the generation waits for some of them); elsewhere the main actor must be running.
  void shutdown();

  platform::MainActor& mainActor() const { return *mainActor_; }
  const Upscale& upscale() const { return upscale_; }

 private:
  friend void reportProgress(std::optional<platform::Image> image, std::string stage, Tavik& tavik,
                             double progress);
  friend std::future<void> reportProgressAsync(std::optional<platform::Image> image, std::string stage,
                                               Tavik& tavik, double progress);

  void requireMainActor(const char* what) const;
  // The generation thread: runs each handed-over request in turn until shutdown. One thread for
  // every generation, so the engine's worker threads stay those of one caller: a second caller's
  // team makes every team's waiting far slower, and a new caller starts its team again.
  void runGenerations();
  // image, then progress, then stage.
  void publish(GeneratorResult result);

  platform::MainActor* mainActor_;
  Generation generation_;
  Upscale upscale_;
  struct Handover {
    GenerationRequest request;
    std::shared_ptr<std::promise<bool>> ended;
  };
  std::stop_source stop_;
  std::mutex workerMutex_;
  std::condition_variable handedOver_;
  std::optional<Handover> next_;
  bool closing_ = false;
  std::thread worker_;
  std::shared_future<bool> ended_;
};

// Publishes one report on `tavik`; on the main actor only (std::logic_error otherwise). A picture
// at progress 0.97 or more is enlarged first: when the upscale gives a picture, the enlarged
// picture, 1.0 and "Done!" are published instead of the given values. Otherwise the given picture
// (none clears the shown one), progress and stage, in that order.
void reportProgress(std::optional<platform::Image> image, std::string stage, Tavik& tavik, double progress);

// The same report from any thread. The upscale, when there is one, runs on the calling thread,
// so the main actor never waits for it; the publishing is a main-actor job, queued behind every
// report made before, and the future is ready once it has run. Dropping the future leaves the
// report to land on its own, still in order. Never block on the future on the main actor.
std::future<void> reportProgressAsync(std::optional<platform::Image> image, std::string stage, Tavik& tavik,
                                      double progress);

// What a report publishes.
GeneratorResult decideReport(std::optional<platform::Image> image, std::string stage, double progress,
                             const Tavik::Upscale& upscale);

}  // namespace tavik::pipeline
