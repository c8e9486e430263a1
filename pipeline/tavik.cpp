/*
 * The app model: observable fields set on the main actor, one worker thread that runs generations
 * one at a time, and the report path that publishes on the main actor. generate accepts a request
 * on the main actor, starts the worker on first use and hands the request over under workerMutex_.
 * The worker runs the request, then posts the cleanup that fulfils the returned future. shutdown
 * requests the stop, wakes and joins the worker, and while it waits keeps main-actor jobs running
 * when it is called on the main actor.
 */
#include "pipeline/tavik.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "pipeline/tavik_defaults.h"
#include "platform/physical_memory.h"

namespace tavik::pipeline {
namespace {

// Reports at or above this progress carry the finished picture.
constexpr double kUpscaleProgress = 0.97;

}  // namespace

Tavik& Tavik::shared() {
  // A function-local static, constructed on the first call.
  static Tavik tavik;
  return tavik;
}

Tavik::Tavik() : Tavik(Options{}) {}

Tavik::Tavik(Options options)
    : doesModelExist(platform::hasModelMarker(options.folders.weightsOrDefault())),
      model(options.folders.weightsOrDefault()),
      resources(options.folders.resourcesOrDefault()),
      physicalMemory(options.physicalMemory ? *options.physicalMemory : platform::physicalMemory()),
      lowMemory((physicalMemory >> 33) == 0),
      mainActor_(options.mainActor != nullptr ? options.mainActor : &platform::MainActor::shared()),
      generation_(options.generation ? std::move(options.generation) : makeGeneration(model, lowMemory)),
      upscale_(options.upscale ? std::move(options.upscale) : makeUpscale(resources)) {}

// Destruction always goes through shutdown, so the worker is joined before the fields go.
Tavik::~Tavik() { shutdown(); }

void Tavik::requireMainActor(const char* what) const {
  if (!mainActor_->isMainActor()) throw std::logic_error(std::string(what) + " off the main actor");
}

void Tavik::setIsRunning(bool running) {
  requireMainActor("isRunning set");
  isRunning.set(running);
}

void Tavik::setInputImage(std::optional<platform::Image> picture) {
  requireMainActor("inputImage set");
  inputImage.set(std::move(picture));
}

void Tavik::setDoesModelExist(bool exists) {
  requireMainActor("doesModelExist set");
  doesModelExist.set(exists);
}

void Tavik::publish(GeneratorResult result) {
  image.set(std::move(result.image));
  progress.set(result.progress);
  stage.set(std::move(result.stage));
}

std::shared_future<bool> Tavik::generate(GenerationRequest request) {
  const bool accepted = mainActor_->postAndWait([this] {
    // Refused while busy or once shutdown has begun. busy is changed only by jobs on the main
    // actor, so this test and the set that follows cannot interleave with another caller's.
    if (busy.value() || stop_.stop_requested()) return false;
    busy.set(true);
    isRunning.set(true);
    return true;
  });
  // The promise is shared, so the cleanup job posted later can fulfil it after this call has
  // returned.
  auto ended = std::make_shared<std::promise<bool>>();
  std::shared_future<bool> result = ended->get_future().share();
  if (!accepted) {
    ended->set_value(false);
    return result;
  }

  {
    std::lock_guard lock(workerMutex_);
    if (!closing_) {
      // The worker starts on the first accepted request and serves all later ones.
      if (!worker_.joinable()) worker_ = std::thread([this] { runGenerations(); });
      // Remembered so that shutdown can wait for the generation in progress.
      ended_ = result;
      // next_ holds at most one request; because busy refuses new requests until the cleanup runs,
      // a pending request is never overwritten.
      next_ = Handover{std::move(request), ended};
      handedOver_.notify_one();
      return result;
    }
  }
  // Shut down between the acceptance and the handover: refused after all. The object may be gone
  // before a main-actor job could run, so its fields stay as the shutdown left them.
  ended->set_value(false);
  return result;
}

void Tavik::runGenerations() {
  for (;;) {
    std::optional<Handover> job;
    {
      std::unique_lock lock(workerMutex_);
      handedOver_.wait(lock, [this] { return next_.has_value() || closing_; });
      // Woken by closing with no request pending, the worker exits; a pending request still runs
      // first, even when closing.
      if (!next_) return;
      job = std::exchange(next_, std::nullopt);
    }
    // Every exception is caught and logged, so the worker survives and the cleanup below always
    // runs.
    try {
      generation_(job->request, *this, stop_.get_token());
    } catch (const std::exception& error) {
      std::cerr << "generation failed: " << error.what() << "\n";
    } catch (...) {
      std::cerr << "generation failed\n";
    }
    // The cleanup resets the input picture and the flags before fulfilling the future, so anyone
    // waiting sees them already reset.
    mainActor_->post([this, ended = std::move(job->ended)] {
      inputImage.set(std::nullopt);
      isRunning.set(false);
      busy.set(false);
      ended->set_value(true);
    });
  }
}

void Tavik::shutdown() {
  // Requested before the lock is taken, so a running generation sees the stop as soon as possible.
  stop_.request_stop();
  std::thread worker;
  std::shared_future<bool> ended;
  {
    std::lock_guard lock(workerMutex_);
    // Set under the lock, so generate cannot hand over a request after this point.
    closing_ = true;
    worker = std::move(worker_);
    ended = ended_;
  }
  handedOver_.notify_all();
  // No worker was ever started, so there is nothing to join.
  if (!worker.joinable()) return;
  // The generation may await main-actor jobs: keep them running meanwhile.
  if (ended.valid()) {
    if (mainActor_->isMainActor()) {
      // The generation awaits its reports, which run on the main actor, so blocking here would
      // deadlock; instead main-actor jobs keep running until the future is ready.
      mainActor_->runUntil([&] { return ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    } else {
      ended.wait();
    }
  }
  worker.join();
}

GeneratorResult decideReport(std::optional<platform::Image> image, std::string stage, double progress,
                             const Tavik::Upscale& upscale) {
  // Only a final report that carries a picture is enlarged, and only when an upscaler exists; if
  // upscaling gives none, the report passes unchanged.
  if (progress >= kUpscaleProgress && image && upscale) {
    if (std::optional<platform::Image> enlarged = upscale(*image)) return {std::move(enlarged), 1.0, "Done!"};
  }
  return {std::move(image), progress, std::move(stage)};
}

void reportProgress(std::optional<platform::Image> image, std::string stage, Tavik& tavik, double progress) {
  tavik.requireMainActor("reportProgress");
  // The synchronous path: the caller is already on the main actor, checked above, so it publishes
  // directly.
  tavik.publish(decideReport(std::move(image), std::move(stage), progress, tavik.upscale()));
}

std::future<void> reportProgressAsync(std::optional<platform::Image> image, std::string stage, Tavik& tavik,
                                      double progress) {
  auto publish = std::make_shared<std::packaged_task<void()>>(
      [&tavik, result = decideReport(std::move(image), std::move(stage), progress, tavik.upscale())]() mutable {
        tavik.publish(std::move(result));
      });
  std::future<void> done = publish->get_future();
  // The returned future becomes ready once the main actor has published the result.
  tavik.mainActor().post([publish] { (*publish)(); });
  return done;
}

}  // namespace tavik::pipeline
