// Whole generations through Tavik::generate on the generated model folder (8x8 latents, 64x64
// pictures), with the identity upscaler or none.

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/ordinal.h"
#include "pipeline/stable_diffusion.h"
#include "pipeline/tavik.h"
#include "pipeline/tavik_defaults.h"
#include "pipeline/upscaler.h"
#include "tests/pipeline/runner_test_support.h"
#include "tests/support/scratch_folder.h"
#include "tools/upscaler-model/sample_upscalers.h"
#include "tools/upscaler-model/upscaler_writer.h"

namespace tavik::pipeline {
namespace {

using namespace std::chrono_literals;
using platform::Image;
using testsupport::ScratchFolder;

// One published state, read when its stage text is announced (the picture and the progress are
// stored before it).
struct Shown {
  std::optional<Image> image;
  double progress = 0;
  std::string stage;
};

// Formats a picture as "WIDTHxHEIGHT", such as "64x64", or "none" when there is none, so
// expectations compare sizes as text and failures print readably.
std::string size(const std::optional<Image>& image) {
  return image ? std::to_string(image->width()) + "x" + std::to_string(image->height()) : "none";
}

// The resource folder holding the identity upscaler, written once per binary.
const std::filesystem::path& identityResources() {
  // These are function-local statics: the folder lives until the binary exits, and the lambda runs
  // only on the first call, so the upscaler model is written once however many tests ask for the
  // folder.
  static ScratchFolder folder("tavik-identity-upscaler");
  static const bool written = [] {
    const auto identity = upscalermodel::identityUpscaler();
    upscalermodel::writeUpscalerModel(folder / kUpscalerResource, identity.model, identity.weights);
    return true;
  }();
  (void)written;
  return folder.root();
}

// One pipeline per mode for the whole binary, so each compiles its networks once.
std::shared_ptr<StableDiffusion> sharedPipeline(bool slow) {
  // Slot 0 holds the normal pipeline and slot 1 the low-memory one. Each is made on first request
  // and then shared by every later test, which is why Modes compares build counts as differences.
  static std::shared_ptr<StableDiffusion> pipelines[2];
  auto& p = pipelines[slow ? 1 : 0];
  // Options{8, {}} suits the generated model's 8x8 latents; StableDiffusionOptions below shows
  // this first option must be a multiple of eight.
  if (!p) p = std::make_shared<StableDiffusion>(testing::testModel(), slow, StableDiffusion::Options{8, {}});
  return p;
}

class Generation : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the body, so every test derived from Generation needs
    // TAVIK_TEST_MODEL naming a folder that holds betas.bin.
    if (testing::testModel().empty()) GTEST_SKIP() << "no generated model folder (TAVIK_TEST_MODEL)";
    // Makes the test thread the main actor; run() pumps it with runUntil, and that pumping is
    // where reports posted by the generation get published.
    actor_.bindToCurrentThread();
  }

  // Runs one request on a fresh Tavik and returns every published state.
  std::vector<Shown> run(const GenerationRequest& request, bool slow = false, bool upscaler = true,
                         std::shared_ptr<StableDiffusion> pipeline = {}) {
    Tavik::Options options;
    options.folders.documents = scratch_.root();
    // Without an upscaler, the resources name a path in the scratch folder that nothing here
    // creates, so makeUpscale finds no upscaler model and the last report stays at "Upscaling...".
    options.folders.resources = upscaler ? identityResources() : scratch_ / "no-resources";
    // 16 GiB is at or above the 8 GiB threshold that tavik_test's Memory cases pin, so
    // tavik.lowMemory stays false; the slow flag reaches the pipeline only through sharedPipeline.
    options.physicalMemory = uint64_t(16) << 30;
    options.mainActor = &actor_;
    // An explicit pipeline, as in the damaged-model tests and Modes, takes the place of the shared
    // one for the mode.
    options.generation = generationOn(pipeline ? pipeline : sharedPipeline(slow));
    options.upscale = makeUpscale(options.folders.resources);
    Tavik tavik(std::move(options));
    std::vector<Shown> shown;
    // Records one entry per stage announcement and reads image and progress at that moment. This
    // relies on both being stored before the stage is announced, so each entry pairs a stage with
    // the picture and progress published with it.
    Subscription watch = tavik.stage.observe([&](const std::string& stage) {
      shown.push_back({tavik.image.value(), tavik.progress.value(), stage});
    });
    const std::shared_future<bool> ended = tavik.generate(request);
    // Pumps the main actor until the generation's future is ready, for up to 1500 s to allow the
    // 150-step run; without pumping, posted reports would not be published.
    EXPECT_TRUE(actor_.runUntil([&] { return ended.wait_for(0s) == std::future_status::ready; }, 1500s));
    // Every run, whether it succeeded or failed, must end with the running flag down and the input
    // picture cleared.
    EXPECT_FALSE(tavik.isRunning.value());
    EXPECT_FALSE(tavik.inputImage.value().has_value());
    return shown;
  }

  // Fixed prompt, negative prompt, guidance 11 and seed 3, so two runs with the same step count
  // are expected to give identical pictures, as Modes checks.
  static GenerationRequest request(int64_t steps, int64_t seed = 3) {
    GenerationRequest r;
    r.prompt = "a lighthouse at dusk";
    r.antiPrompt = "blurry";
    r.seed = seed;
    r.steps = steps;
    r.guidance = 11;
    return r;
  }

  ScratchFolder scratch_{"tavik-generation"};
  platform::MainActor actor_;
};

// Gives the progress expected for step report i of n, scaled into [0.1, 0.9). With n = 29, report
// 0 ("Decoding...") gives 0.1 and report 28 gives 28/29*0.8+0.1 ≈ 0.872.
double stepProgress(int i, int n) { return double(i) / double(n) * 0.8 + 0.1; }

TEST_F(Generation, TwentyEightStepsPublishEveryStageThenTheEnlargedPicture) {
  const std::vector<Shown> shown = run(request(28));
  // 28 steps make 29 time steps (see scheduler_test). That gives 3 setup reports, 29 step reports
  // (first "Decoding...", then iterations 1 to 28) and one final report: 33 entries.
  ASSERT_EQ(shown.size(), 3u + 29u + 1u);
  EXPECT_EQ(shown[0].stage, "Tokenising...");
  EXPECT_EQ(shown[0].progress, 0.0);
  EXPECT_FALSE(shown[0].image) << "the previous result disappears when a generation starts";
  EXPECT_EQ(shown[1].stage, "Generating noise...");
  EXPECT_EQ(shown[1].progress, 0.05);
  EXPECT_EQ(shown[2].stage, "Starting diffusion...");
  EXPECT_EQ(shown[2].progress, 0.1);
  // The starting report already carries the decoded starting noise at picture size, the 8x8 latent
  // decoding to 64x64.
  EXPECT_EQ(size(shown[2].image), "64x64") << "the decoded starting noise";
  EXPECT_EQ(shown[3].stage, "Decoding...");
  // The first step report keeps progress 0.1, which is stepProgress(0, 29).
  EXPECT_EQ(shown[3].progress, 0.1);
  for (int i = 1; i < 29; ++i) {
    const Shown& s = shown[size_t(3 + i)];
    // rfind(prefix, 0) == 0 tests that the stage starts with, for example, "5th iteration ("; the
    // seconds inside the parentheses vary between runs.
    EXPECT_EQ(s.stage.rfind(ordinal(i) + " iteration (", 0), 0u) << s.stage;
    EXPECT_EQ(s.stage.back(), ')');
    // The comparison is exact, so the reported progress must be computed as i/n*0.8+0.1 for the
    // bits to match.
    EXPECT_EQ(s.progress, stepProgress(i, 29));
    EXPECT_EQ(size(s.image), "64x64");
  }
  EXPECT_EQ(shown.back().stage, "Done!");
  EXPECT_EQ(shown.back().progress, 1.0);
  // The identity upscaler quadruples each side, so 64x64 becomes 256x256, and the final report
  // turns into "Done!" at 1.0.
  EXPECT_EQ(size(shown.back().image), "256x256");
  // With a working upscaler, the "Upscaling..." text is replaced before it is published.
  for (const Shown& s : shown) EXPECT_NE(s.stage, "Upscaling...");
}

TEST_F(Generation, WithoutAnUpscalerTheDecodedPictureStaysAtUpscaling) {
  const std::vector<Shown> shown = run(request(3), false, /*upscaler=*/false);
  ASSERT_FALSE(shown.empty());
  // With no upscaler model, the final report keeps the threshold text, progress 0.97 and the
  // decoded 64x64 picture.
  EXPECT_EQ(shown.back().stage, "Upscaling...");
  EXPECT_EQ(shown.back().progress, 0.97);
  EXPECT_EQ(size(shown.back().image), "64x64");
}

// iterations is the number of time steps the count produces, which can differ from the count: 150
// steps run 167 iterations.
struct StepCountCase {
  const char* name;
  int64_t steps;
  size_t iterations;
  std::string lastStage;  // how the last step's text begins
};

class StepCounts : public Generation, public ::testing::WithParamInterface<StepCountCase> {};

TEST_P(StepCounts, RunOneIterationPerTimeStep) {
  const std::vector<Shown> shown = run(request(GetParam().steps), false, false);
  ASSERT_EQ(shown.size(), 3 + GetParam().iterations + 1);
  // The entry before the final report is the last step report.
  const Shown& last = shown[shown.size() - 2];
  EXPECT_EQ(last.stage.rfind(GetParam().lastStage, 0), 0u) << last.stage;
  // For one step this is stepProgress(0, 1) = 0.1; for 150 steps it is stepProgress(166, 167) ≈
  // 0.895.
  EXPECT_EQ(last.progress, stepProgress(int(GetParam().iterations) - 1, int(GetParam().iterations)));
}

INSTANTIATE_TEST_SUITE_P(Counts, StepCounts,
                         ::testing::Values(StepCountCase{"One", 1, 1, "Decoding..."},
                                           StepCountCase{"OneHundredFifty", 150, 167, "166th iteration ("}),
                         [](const auto& info) { return std::string(info.param.name); });

// Teens (11, 12, 13, 111, 112) take "th" although their last digit alone would give st, nd or rd;
// 0 takes "th".
TEST(Ordinal, SuffixFollowsTheLastDigitsButTeensTakeTh) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0th"},   {1, "1st"},   {2, "2nd"},   {3, "3rd"},   {4, "4th"},     {10, "10th"},  {11, "11th"},
      {12, "12th"}, {13, "13th"}, {21, "21st"}, {22, "22nd"}, {23, "23rd"},   {100, "100th"}, {101, "101st"},
      {103, "103rd"}, {111, "111th"}, {112, "112th"}, {166, "166th"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(ordinal(n), text) << n;
}

// A locale whose decimal point is a comma, as the window's toolkit sets it for a German user;
// made from a definition of its own, so no locale needs installing.
class CommaLocale {
 public:
  // Writes an LC_NUMERIC-only definition whose decimal point is U+002C, a comma. localedef -c
  // compiles it into scratch/comma, and LOCPATH lets newlocale find it there.
  CommaLocale() {
    std::ofstream(scratch_ / "comma.src") << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
                                             "END LC_NUMERIC\n";
    // localedef says that the other categories are missing (status 1) and writes the locale anyway.
    const std::string command = "localedef -c -i '" + (scratch_ / "comma.src").string() + "' '" +
                                (scratch_ / "comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    ::setenv("LOCPATH", scratch_.root().c_str(), 1);
    // Only the numeric category of a copy of the global locale is replaced. LOCPATH is set just
    // around this lookup, and if newlocale fails, locale_ stays 0, which the test asserts against.
    locale_ = ::newlocale(LC_NUMERIC_MASK, "comma", ::duplocale(LC_GLOBAL_LOCALE));
    ::unsetenv("LOCPATH");
  }
  ~CommaLocale() {
    if (locale_ != locale_t(0)) ::freelocale(locale_);
  }
  // Copying is deleted because two copies would free the same locale_t.
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  locale_t get() const { return locale_; }

 private:
  ScratchFolder scratch_{"tavik-comma-locale"};
  locale_t locale_ = locale_t(0);
};

TEST(IterationStage, KeepsItsDecimalPointUnderACommaLocale) {
  const CommaLocale comma;
  ASSERT_NE(comma.get(), locale_t(0)) << "localedef (package locales) could not make the test locale";
  // uselocale switches only this thread's locale and returns the previous one, which is restored
  // below.
  const locale_t previous = ::uselocale(comma.get());
  char probe[16];
  // The probe must print "0,85", proving the comma is in effect, so the expectations below show
  // iterationStage ignores the thread locale.
  std::snprintf(probe, sizeof probe, "%.2f", 0.85);
  const std::string stage = iterationStage(1, 0.8512);
  const std::string late = iterationStage(112, 12.0);
  ::uselocale(previous);
  ASSERT_STREQ(probe, "0,85") << "the test locale is not in effect";
  // 0.8512 s prints with two decimals and a point as 0.85, and 12.0 prints as 12.00.
  EXPECT_EQ(stage, "1st iteration (0.85s)");
  EXPECT_EQ(late, "112th iteration (12.00s)");
}

// Returns the report's raw RGBA bytes, empty when it has no picture, so pictures compare byte for
// byte and two absent ones are equal.
std::vector<uint8_t> pixels(const Shown& s) { return s.image ? s.image->packedRGBA8() : std::vector<uint8_t>{}; }

class Modes : public Generation, public ::testing::WithParamInterface<bool> {};

// The same request twice gives the same pictures; a normal pipeline keeps its runners, a
// low-memory one builds text guidance, UNet and decoder again; both keep the sampler step.
TEST_P(Modes, SameRequestTwiceGivesTheSamePicturesAndBuildsWhatTheModeSays) {
  const bool slow = GetParam();
  // Both runs use the same pipeline, so its build counts before and after the second run can be
  // compared.
  auto pipeline = sharedPipeline(slow);
  const std::vector<Shown> first = run(request(2), slow, false, pipeline);
  const StableDiffusion::Builds afterFirst = pipeline->builds();
  const std::vector<Shown> second = run(request(2), slow, false, pipeline);
  const StableDiffusion::Builds afterSecond = pipeline->builds();
  ASSERT_EQ(first.size(), second.size());
  // Every report is compared, including the starting noise and the intermediate decodes, not only
  // the result.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(pixels(first[i]), pixels(second[i])) << first[i].stage;
  // Low-memory mode is expected to build each of these three runners once more per generation, and
  // normal mode to keep them: a difference of 1 or 0.
  const int again = slow ? 1 : 0;
  EXPECT_EQ(afterSecond.textGuidance - afterFirst.textGuidance, again);
  EXPECT_EQ(afterSecond.unet - afterFirst.unet, again);
  EXPECT_EQ(afterSecond.decoder - afterFirst.decoder, again);
  // This is an absolute count: the diffuser is built once over the shared pipeline's life,
  // whatever earlier tests ran on it.
  EXPECT_EQ(afterSecond.diffuser, 1) << "the sampler step is built once in both modes";
  // After a run, the low-memory pipeline holds none of the three runners and the normal one holds
  // all three.
  EXPECT_EQ(pipeline->hasUNet(), !slow);
  EXPECT_EQ(pipeline->hasTextGuidance(), !slow);
  EXPECT_EQ(pipeline->hasDecoder(), !slow);
  // The starting report: decoded noise, or in low-memory mode the (absent) input picture.
  EXPECT_EQ(first[2].stage, "Starting diffusion...");
  EXPECT_EQ(size(first[2].image), slow ? "none" : "64x64");
}

INSTANTIATE_TEST_SUITE_P(Memory, Modes, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "LowMemory" : "Normal"); });

// Makes a repeatable RGBA picture with alpha 255 and colour bytes (i*7) % 200, so the first pixel
// is 0,7,14,255.
Image grey(int width, int height) {
  std::vector<uint8_t> bytes(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 4 == 3 ? 255 : (i * 7) % 200);
  return Image::rgba8(width, height, std::move(bytes));
}

TEST_F(Generation, ImageToImageWithStrengthZeroMakesNoStepReport) {
  GenerationRequest r = request(10);
  r.inputImage = grey(64, 64);
  r.strength = 0.0f;
  const std::vector<Shown> shown = run(r, false, false);
  // Strength 0 runs no time step, leaving two setup reports, "Starting diffusion..." and the final
  // "Upscaling..." (no upscaler here).
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(size(shown[0].image), "64x64") << "the input picture is shown first";
  EXPECT_EQ(shown[2].stage, "Starting diffusion...");
  EXPECT_EQ(shown[3].stage, "Upscaling...");
  EXPECT_EQ(pixels(shown[3]), pixels(shown[2])) << "the result is the decoded starting latent";
}

TEST_F(Generation, ImageToImageStretchesAPictureOfAnotherSize) {
  GenerationRequest r = request(4);
  // The 100x60 input is stretched to 64x64, and the result keeps that size.
  r.inputImage = grey(100, 60);
  r.strength = 0.5f;
  const std::vector<Shown> shown = run(r, false, false);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().stage, "Upscaling...");
  EXPECT_EQ(size(shown.back().image), "64x64");
}

struct FailureCase {
  const char* name;
  int64_t steps;
  std::optional<float> strength;
  // guidance defaults to the 11 used by request(), so only the two guidance cases change it.
  float guidance = 11;
};

class Failures : public Generation, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, EndWithOneErrorReportAndNothingPassedOffAsTheResult) {
  GenerationRequest r = request(GetParam().steps);
  r.guidance = GetParam().guidance;
  // A strength makes the case image-to-image with a 64x64 grey input; without one, it stays
  // text-to-image.
  if (GetParam().strength) {
    r.inputImage = grey(64, 64);
    r.strength = GetParam().strength;
  }
  // The upscaler is present, so a run that went through would reach "Done!", which the final loop
  // rules out.
  const std::vector<Shown> shown = run(r, false, true);
  ASSERT_FALSE(shown.empty());
  const Shown& last = shown.back();
  // The error takes the final report's place: the text starts with "Error: ", is no iteration
  // text, and keeps the progress of the report before it.
  EXPECT_EQ(last.stage.rfind("Error: ", 0), 0u) << last.stage;
  EXPECT_EQ(last.stage.find("iteration"), std::string::npos);
  EXPECT_EQ(last.progress, shown[shown.size() - 2].progress) << "the progress reached";
  for (const Shown& s : shown) EXPECT_NE(s.stage, "Done!");
}

// 0 and 1001 lie outside the 1..1000 step counts the Scheduler accepts, NaN and 1.5 lie outside
// strengths in [0, 1], and the last two make guidance non-finite.
INSTANTIATE_TEST_SUITE_P(Requests, Failures,
                         ::testing::Values(FailureCase{"NoSteps", 0, std::nullopt},
                                           FailureCase{"TooManySteps", 1001, std::nullopt},
                                           FailureCase{"StrengthNaN", 10, std::numeric_limits<float>::quiet_NaN()},
                                           FailureCase{"StrengthAboveOne", 10, 1.5f},
                                           FailureCase{"GuidanceNaN", 2, std::nullopt,
                                                       std::numeric_limits<float>::quiet_NaN()},
                                           FailureCase{"GuidanceInfinite", 2, std::nullopt,
                                                       std::numeric_limits<float>::infinity()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A model folder of links to the generated one, but the victim file a copy changed by `damage`.
void damagedModel(const ScratchFolder& damaged, const std::string& victim,
                  const std::function<void(const std::filesystem::path&)>& damage) {
  // Every entry of the generated folder becomes a symbolic link, except the victim, which is
  // copied so the damage leaves the shared model untouched.
  for (const auto& entry : std::filesystem::directory_iterator(testing::testModel())) {
    const auto target = damaged / entry.path().filename().string();
    if (entry.path().filename() == victim) {
      std::filesystem::copy_file(entry.path(), target);
      damage(target);
    } else {
      std::filesystem::create_symlink(entry.path(), target);
    }
  }
  // ASSERT inside a void helper returns only from the helper, so the calling test carries on.
  ASSERT_TRUE(std::filesystem::exists(damaged / victim));
}

TEST_F(Generation, AWeightFileCutShortEndsInAnErrorReport) {
  ScratchFolder damaged("tavik-damaged-model");
  const std::string victim = "cond_stage_model.transformer.text_model.final_layer_norm.weight.bin";
  damagedModel(damaged, victim, [](const std::filesystem::path& file) {
    // Halving the file leaves too few bytes for the weight.
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
  });
  // A fresh pipeline loads from the damaged folder, so the shared ones are left as they are.
  auto pipeline = std::make_shared<StableDiffusion>(damaged.root(), false, StableDiffusion::Options{8, {}});
  const std::vector<Shown> shown = run(request(2), false, true, pipeline);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().stage.rfind("Error: ", 0), 0u) << shown.back().stage;
  // The message must name the damaged weight.
  EXPECT_NE(shown.back().stage.find("final_layer_norm.weight"), std::string::npos) << shown.back().stage;
  // The failed load leaves no text guidance runner behind.
  EXPECT_FALSE(pipeline->hasTextGuidance());
}

// NaN weights make the latent NaN; the picture it decodes to must not pass for the result. Here
// the encoder's last layer, with an image-to-image request of strength 0, which builds no UNet.
TEST_F(Generation, NaNWeightsEndInAnErrorReport) {
  ScratchFolder damaged("tavik-nan-model");
  damagedModel(damaged, "first_stage_model.quant_conv.bias.bin", [](const std::filesystem::path& file) {
    const std::vector<char> nan(std::filesystem::file_size(file), char(0xFF));  // float16 NaN everywhere
    // Overwrites the copy with the same number of 0xFF bytes, so the file size still fits the
    // weight.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(nan.data(), std::streamsize(nan.size()));
  });
  auto pipeline = std::make_shared<StableDiffusion>(damaged.root(), false, StableDiffusion::Options{8, {}});
  GenerationRequest r = request(10);
  r.inputImage = grey(64, 64);
  r.strength = 0.0f;
  // Strength 0 runs no time step, so the NaN reaches the end through the encoder and decoder
  // alone.
  const std::vector<Shown> shown = run(r, false, true, pipeline);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().stage.rfind("Error: ", 0), 0u) << shown.back().stage;
  EXPECT_NE(shown.back().stage.find("not finite"), std::string::npos) << shown.back().stage;
  for (const Shown& s : shown) EXPECT_NE(s.stage, "Done!");
}

TEST(StableDiffusionOptions, TakeLatentSizesThatAreMultiplesOfEight) {
  // 516 is not a multiple of eight, while 520 is but is still refused, so the accepted sizes end
  // below 520; 0 is refused as well.
  for (const int64_t size : {0, 1, 3, 7, 12, 516, 520})
    EXPECT_THROW(StableDiffusion(testing::testModel(), false, StableDiffusion::Options{size, {}}), std::invalid_argument)
        << size;
  for (const int64_t size : {8, 16, 64, 512})
    EXPECT_NO_THROW(StableDiffusion(testing::testModel(), false, StableDiffusion::Options{size, {}})) << size;
}

}  // namespace
}  // namespace tavik::pipeline
