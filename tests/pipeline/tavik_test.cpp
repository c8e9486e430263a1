/*
 * Checks Tavik's published fields and generation lifecycle without a model. A Harness supplies the
 * generation function and the upscaler through Options, and a Recorder subscribed to every
 * published field logs each announcement as text. Reports must publish image, progress and stage
 * in that order, each announced while the field still holds its old value, and the upscale must
 * run on the reporting thread. Generations run one at a time on a single thread of their own,
 * while the test pumps the main actor so posted reports get published.
 */
#include "pipeline/tavik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace tavik::pipeline {
namespace {

using namespace std::chrono_literals;
using platform::Image;
using testsupport::ScratchFolder;

constexpr auto kPatience = 60s;
constexpr uint64_t kGiB = uint64_t{1} << 30;

Image picture(int width, int height, uint8_t value = 7) {
  return Image::rgba8(width, height, std::vector<uint8_t>(size_t(width) * height * 4, value));
}

std::string describe(const std::optional<Image>& image) {
  return image ? std::to_string(image->width()) + "x" + std::to_string(image->height()) : "none";
}

// %g prints the shortest form, so 0.97 stays "0.97" and 1.0 becomes "1", as the expected logs
// spell them.
std::string describe(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
std::string describe(bool value) { return value ? "true" : "false"; }
std::string describe(const std::string& value) { return "\"" + value + "\""; }

// Every announcement of every published field as "field=new value", and those that came after
// the new value was already stored.
class Recorder {
 public:
  // Subscribes to all seven published fields, each using its name as the log prefix.
  explicit Recorder(Tavik& tavik) {
    watch(tavik.image, "image");
    watch(tavik.progress, "progress");
    watch(tavik.stage, "stage");
    watch(tavik.isRunning, "isRunning");
    watch(tavik.inputImage, "inputImage");
    watch(tavik.doesModelExist, "doesModelExist");
    watch(tavik.busy, "busy");
  }

  std::vector<std::string> log;
  std::vector<std::string> announcedAfterStore;
  // Called after each entry is logged, on the announcing thread; one test uses it to slow the main
  // actor.
  std::function<void(const std::string&)> onAnnounce;

 private:
  template <typename T>
  void watch(Published<T>& field, const std::string& name) {
    subscriptions_.push_back(field.observe([this, &field, name](const T& next) {
      const std::string entry = name + "=" + describe(next);
      log.push_back(entry);
      // The field must still hold what it held after the previous announcement.
      if (describe(field.value()) != last_[name]) announcedAfterStore.push_back(entry);
      last_[name] = describe(next);
      if (onAnnounce) onAnnounce(entry);
    }));
    // Seeds the baseline with the current value, so the first announcement is checked too.
    last_[name] = describe(field.value());
  }

  std::map<std::string, std::string> last_;
  std::vector<Subscription> subscriptions_;
};

struct Harness {
  ScratchFolder scratch{"tavik-pipeline"};
  platform::MainActor actor;
  std::atomic<int> upscales{0};
  std::atomic<bool> upscaledOnMainActor{false};

  Harness() { actor.bindToCurrentThread(); }

  // An empty generation is replaced by one that returns at once. The upscale counts calls, notes
  // whether it ran on the main actor, and returns a picture four times as wide and high, or
  // nothing when upscalerWorks is false.
  Tavik::Options options(Tavik::Generation generation = {}, bool upscalerWorks = true) {
    Tavik::Options o;
    o.folders.documents = scratch.root();
    o.physicalMemory = 16 * kGiB;
    o.mainActor = &actor;
    o.generation = generation ? std::move(generation)
                              : [](const GenerationRequest&, Tavik&, std::stop_token) {};
    o.upscale = [this, upscalerWorks](const Image& in) -> std::optional<Image> {
      ++upscales;
      upscaledOnMainActor = actor.isMainActor();
      if (!upscalerWorks) return std::nullopt;
      return picture(in.width() * 4, in.height() * 4);
    };
    return o;
  }

  bool wait(const std::shared_future<bool>& ended) {
    // Pumps the main actor until the generation ends, returning false after kPatience.
    return actor.runUntil([&] { return ended.wait_for(0s) == std::future_status::ready; }, kPatience);
  }
};

// --- Reports ---------------------------------------------------------------------------------

struct ReportCase {
  const char* name;
  std::optional<Image> image;
  double progress;
  bool upscalerWorks;
  std::vector<std::string> published;
  // upscales is how many times the upscaler should be called.
  int upscales;
};

enum class Form { OnMainActor, FromAWorker };

class Report : public ::testing::TestWithParam<std::tuple<ReportCase, Form>> {};

TEST_P(Report, PublishesWhatTheDecisionGivesInOrder) {
  const auto& [c, form] = GetParam();
  Harness h;
  Tavik tavik(h.options({}, c.upscalerWorks));
  Recorder recorder(tavik);
  if (form == Form::OnMainActor) {
    // On the main actor, the report and any upscale run synchronously on this thread.
    reportProgress(c.image, "Upscaling...", tavik, c.progress);
  } else {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      // From a worker, the returned future is waited on while the test thread pumps the main actor
      // below.
      reportProgressAsync(c.image, "Upscaling...", tavik, c.progress).wait();
      done = true;
    });
    ASSERT_TRUE(h.actor.runUntil([&] { return done.load(); }, kPatience));
    worker.join();
  }
  EXPECT_EQ(recorder.log, c.published);
  EXPECT_TRUE(recorder.announcedAfterStore.empty());
  EXPECT_EQ(h.upscales.load(), c.upscales);
  // From a worker the slow upscale stays on that worker: the main actor only publishes.
  if (c.upscales > 0) {
    EXPECT_EQ(h.upscaledOnMainActor.load(), form == Form::OnMainActor);
  }
}

// Progress 0.97 is the threshold: below it, or without a picture, the upscaler is not called. At
// it, a failed upscale keeps the picture and text, while a working one gives 512 × 4 = 2048,
// progress 1 and "Done!".
INSTANTIATE_TEST_SUITE_P(
    Tavik, Report,
    ::testing::Combine(
        ::testing::Values(
            ReportCase{"FinalWithoutPictureSkipsTheUpscaler", std::nullopt, 0.97, true,
                       {"image=none", "progress=0.97", "stage=\"Upscaling...\""}, 0},
            ReportCase{"BelowTheThresholdKeepsThePicture", picture(512, 512), 0.96, true,
                       {"image=512x512", "progress=0.96", "stage=\"Upscaling...\""}, 0},
            ReportCase{"FinalWithoutUpscalerModelKeepsThePicture", picture(512, 512), 0.97, false,
                       {"image=512x512", "progress=0.97", "stage=\"Upscaling...\""}, 1},
            ReportCase{"FinalEnlargedBecomesDone", picture(512, 512), 0.97, true,
                       {"image=2048x2048", "progress=1", "stage=\"Done!\""}, 1}),
        ::testing::Values(Form::OnMainActor, Form::FromAWorker)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Form::OnMainActor ? "_OnMainActor" : "_FromAWorker");
    });

TEST(Tavik, TheMainActorFormRefusesOtherThreads) {
  Harness h;
  Tavik tavik(h.options());
  bool refused = false;
  std::thread worker([&] {
    try {
      // From a thread that is not the main actor, the synchronous form throws logic_error and
      // publishes nothing.
      reportProgress(std::nullopt, "x", tavik, 0.5);
    } catch (const std::logic_error&) {
      refused = true;
    }
  });
  worker.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(tavik.stage.value(), "");
}

TEST(Tavik, AnUnawaitedStepReportLandsBeforeTheFinalOneEvenWhenTheMainActorIsSlow) {
  Harness h;
  Tavik tavik(h.options([](const GenerationRequest&, Tavik& t, std::stop_token) {
    reportProgressAsync(picture(8, 8), "1st iteration (0.01s)", t, 0.5);  // not awaited
    reportProgressAsync(picture(512, 512), "Upscaling...", t, 0.97).wait();
  }));
  Recorder recorder(tavik);
  recorder.onAnnounce = [](const std::string& entry) {
    // Sleeping 200 ms on each image announcement slows the main actor, so the unawaited step
    // report would be overtaken unless reports are published in the order they were posted.
    if (entry.rfind("image=", 0) == 0) std::this_thread::sleep_for(200ms);
  };
  ASSERT_TRUE(h.wait(tavik.generate({})));
  // busy rises before isRunning at the start; after the final report, Tavik clears the input
  // picture, then lowers isRunning, then busy.
  const std::vector<std::string> expected = {
      "busy=true",       "isRunning=true",    "image=8x8",        "progress=0.5",      "stage=\"1st iteration (0.01s)\"",
      "image=2048x2048", "progress=1",        "stage=\"Done!\"", "inputImage=none",   "isRunning=false",
      "busy=false"};
  EXPECT_EQ(recorder.log, expected);
}

// --- Creation ---------------------------------------------------------------------------------

struct MemoryCase {
  const char* name;
  uint64_t bytes;
  bool lowMemory;
};

class Memory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, ChoosesLowMemoryBelowEightGiB) {
  Harness h;
  Tavik::Options options = h.options();
  options.physicalMemory = GetParam().bytes;
  Tavik tavik(std::move(options));
  // Low memory applies only below 8 GiB: exactly 8 GiB is not low, one byte less is.
  EXPECT_EQ(tavik.lowMemory, GetParam().lowMemory);
}

INSTANTIATE_TEST_SUITE_P(Tavik, Memory,
                         ::testing::Values(MemoryCase{"ExactlyEightGiB", 8 * kGiB, false},
                                           MemoryCase{"OneByteLess", 8 * kGiB - 1, true},
                                           MemoryCase{"SixGiB", 6 * kGiB, true},
                                           MemoryCase{"SixteenGiB", 16 * kGiB, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tavik, StartsEmptyAndFindsTheMarkerInItsModelFolder) {
  Harness h;
  {
    Tavik tavik(h.options());
    // The model folder is Weights inside the documents folder.
    EXPECT_EQ(tavik.model, h.scratch.root() / "Weights");
    EXPECT_FALSE(tavik.doesModelExist.value());
    EXPECT_FALSE(tavik.image.value().has_value());
    EXPECT_EQ(tavik.progress.value(), 0.0);
    EXPECT_EQ(tavik.stage.value(), "");
    EXPECT_FALSE(tavik.isRunning.value());
    EXPECT_FALSE(tavik.inputImage.value().has_value());
  }
  // betas.bin is made as a directory, and the next Tavik still finds the model, so a path that
  // exists is enough, whatever its type.
  std::filesystem::create_directories(h.scratch / "Weights/betas.bin");
  Tavik tavik(h.options());
  EXPECT_TRUE(tavik.doesModelExist.value());
}

TEST(Tavik, SharedIsMadeOnceUnderConcurrentFirstUse) {
  // Its folders come from the environment the test main sets.
  std::vector<std::thread> threads;
  std::vector<Tavik*> seen(8);
  // Eight threads race on the first call to shared(), and all must get the same instance.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &Tavik::shared(); });
  for (auto& t : threads) t.join();
  for (Tavik* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_EQ(seen[0]->model, platform::weightsFolder());
}

TEST(Tavik, SettersBelongToTheMainActor) {
  Harness h;
  Tavik tavik(h.options());
  Recorder recorder(tavik);
  tavik.setInputImage(picture(3, 5));
  tavik.setDoesModelExist(true);
  tavik.setIsRunning(false);
  EXPECT_EQ(recorder.log, (std::vector<std::string>{"inputImage=3x5", "doesModelExist=true", "isRunning=false"}));
  // From another thread, a setter throws logic_error and leaves the value unchanged.
  std::thread worker([&] { EXPECT_THROW(tavik.setDoesModelExist(false), std::logic_error); });
  worker.join();
  EXPECT_TRUE(tavik.doesModelExist.value());
}

// --- Generation -------------------------------------------------------------------------------

TEST(Tavik, GenerateRunsOffTheMainActorAndClearsTheInputPictureBeforeTheRunningFlag) {
  Harness h;
  std::atomic<bool> ranOnMainActor{true};
  GenerationRequest seen;
  Tavik tavik(h.options([&](const GenerationRequest& request, Tavik& t, std::stop_token) {
    ranOnMainActor = t.mainActor().isMainActor();
    seen = request;
    // The request's input picture comes back as the first report's 2x2 image.
    reportProgressAsync(request.inputImage, "Tokenising...", t, 0.0).wait();
    reportProgressAsync(std::nullopt, "Generating noise...", t, 0.05).wait();
  }));
  tavik.setInputImage(picture(2, 2));
  Recorder recorder(tavik);
  GenerationRequest request{.prompt = "a cat", .antiPrompt = "a dog", .inputImage = tavik.inputImage.value(),
                            .strength = std::nullopt, .seed = 5, .steps = 3, .guidance = 7.5f};
  std::shared_future<bool> ended = tavik.generate(request);
  // Changing the caller's request after generate must not reach the generation, as seen.prompt
  // shows below.
  request.prompt = "changed after the call";
  ASSERT_TRUE(h.wait(ended));
  EXPECT_TRUE(ended.get());
  EXPECT_FALSE(ranOnMainActor.load());
  EXPECT_EQ(seen.prompt, "a cat");
  EXPECT_EQ(seen.seed, 5);
  const std::vector<std::string> expected = {
      "busy=true",  "isRunning=true",          "image=2x2",       "progress=0",      "stage=\"Tokenising...\"",
      "image=none", "progress=0.05",          "stage=\"Generating noise...\"",      "inputImage=none",
      "isRunning=false", "busy=false"};
  EXPECT_EQ(recorder.log, expected);
  // No final report was made, so the stage keeps the last text published.
  EXPECT_EQ(tavik.stage.value(), "Generating noise...");
}

// The engine's worker threads belong to the thread that calls it: a new caller per generation
// would start them again, and two callers' teams slow each other down.
TEST(Tavik, EveryGenerationRunsOnTheOneGenerationThread) {
  Harness h;
  std::vector<std::thread::id> callers;
  Tavik tavik(h.options([&](const GenerationRequest&, Tavik&, std::stop_token) {
    callers.push_back(std::this_thread::get_id());
  }));
  for (int i = 0; i < 3; ++i) {
    // Each generation is awaited before the next starts, so they never overlap.
    std::shared_future<bool> ended = tavik.generate({});
    ASSERT_TRUE(h.wait(ended));
    EXPECT_TRUE(ended.get());
  }
  ASSERT_EQ(callers.size(), 3u);
  // The first caller is not the test thread, and the next two are the same thread as the first.
  EXPECT_NE(callers[0], std::this_thread::get_id());
  EXPECT_EQ(callers[1], callers[0]);
  EXPECT_EQ(callers[2], callers[0]);
}

TEST(Tavik, RefusesAGenerationWhileOneIsUnderWayEvenAfterStop) {
  Harness h;
  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  Tavik tavik(h.options([&](const GenerationRequest&, Tavik& t, std::stop_token) {
    ++runs;
    reportProgressAsync(std::nullopt, "1st iteration (0.10s)", t, 0.2).wait();
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  std::shared_future<bool> first = tavik.generate({});
  ASSERT_TRUE(h.actor.runUntil([&] { return tavik.stage.value() == "1st iteration (0.10s)"; }, kPatience));
  tavik.setIsRunning(false);  // Stop

  Recorder recorder(tavik);
  // The first generation is still inside its function, so this one is refused at once with a ready
  // future holding false and no announcement.
  std::shared_future<bool> second = tavik.generate({});
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  EXPECT_TRUE(recorder.log.empty());

  release = true;
  ASSERT_TRUE(h.wait(first));
  EXPECT_TRUE(first.get());
  // Once the first has ended, a new generation is accepted, making two runs in all.
  std::shared_future<bool> third = tavik.generate({});
  ASSERT_TRUE(h.wait(third));
  EXPECT_TRUE(third.get());
  EXPECT_EQ(runs.load(), 2);
}

TEST(Tavik, ShutdownEndsARunningGenerationWithinAStep) {
  Harness h;
  std::atomic<int> steps{0};
  constexpr int kSteps = 100000;
  auto tavik = std::make_unique<Tavik>(h.options([&](const GenerationRequest&, Tavik& t, std::stop_token shutdown) {
    // The loop checks the stop token before each 2 ms step, so shutdown can end it within one
    // step.
    for (int i = 0; i < kSteps && !shutdown.stop_requested(); ++i) {
      std::this_thread::sleep_for(2ms);
      ++steps;
      reportProgressAsync(std::nullopt, "step", t, 0.1 + 0.8 * i / kSteps);  // not awaited
    }
  }));
  std::shared_future<bool> ended = tavik->generate({});
  ASSERT_TRUE(h.actor.runUntil([&] { return steps.load() >= 3; }, kPatience));
  // shutdown returns only after the generation has ended, as the ready future just after it shows.
  tavik->shutdown();
  EXPECT_EQ(ended.wait_for(0s), std::future_status::ready);
  EXPECT_LT(steps.load(), kSteps);
  const int stepsAtShutdown = steps.load();
  EXPECT_FALSE(tavik->busy.value());
  EXPECT_FALSE(tavik->isRunning.value());
  // After shutdown, generate refuses at once with false.
  EXPECT_FALSE(tavik->generate({}).get());  // refused once shut down
  tavik.reset();
  // Destroying Tavik after shutdown runs no further steps.
  EXPECT_EQ(steps.load(), stepsAtShutdown);
}

TEST(Tavik, DestroyingItOnTheMainActorWaitsForTheGenerationsAwaitedReports) {
  Harness h;
  std::atomic<bool> finished{false};
  {
    Tavik tavik(h.options([&](const GenerationRequest&, Tavik& t, std::stop_token) {
      // Awaits the main actor, which is inside the destructor by then.
      std::this_thread::sleep_for(20ms);
      reportProgressAsync(std::nullopt, "late", t, 0.5).wait();
      finished = true;
    }));
    // The future is dropped, and leaving the scope runs the destructor on the main actor while the
    // generation still has an awaited report to post.
    tavik.generate({});
  }
  // finished is true, so the destructor served the awaited report before the generation thread
  // ended.
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace tavik::pipeline
