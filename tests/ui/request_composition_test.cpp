/*
 * Checks how composeRequest turns the screen's settings, an optional input picture and a seed into
 * a generation request, how the step and guidance labels read, and how seeds are drawn. Each
 * composed prompt is the fixed text with the user's text appended directly. The nudity words sit
 * between the fixed negative text and the user's own unless isNSFW is set. drawSeed takes any
 * random bit generator, so ScriptedWords feeds it chosen words to pin its mapping at the extremes,
 * while drawSystemSeed is checked only for range and repeats.
 */
#include "ui/logic/request_composition.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "ui/logic/screen_labels.h"

namespace tavik::ui {
namespace {

TEST(RequestComposition, FixedTextsAreExactlyTheScreensOwn) {
  // The sizes pin the fixed texts exactly in length; 25 is the length of "nsfw, nudity, nude, sex,
  // ", the text expected below.
  EXPECT_EQ(tavPrompt.size(), 58u);
  EXPECT_EQ(tavAntiPrompt.size(), 385u);
  EXPECT_EQ(nudityWords.size(), 25u);
  EXPECT_TRUE(tavAntiPrompt.starts_with("lowres, bad anatomy, "));
  EXPECT_TRUE(tavAntiPrompt.ends_with("extra hand, missing hand, "));
}

TEST(RequestComposition, EmptyFieldsWithTheSwitchOffGiveTheFixedTextsAndNudityWords) {
  // ScreenSettings{} has empty texts and the switch off, and its defaults give the 28 steps and
  // guidance 11 checked below.
  const auto request = composeRequest(ScreenSettings{}, std::nullopt, 5);
  EXPECT_EQ(request.prompt, tavPrompt);
  EXPECT_EQ(request.antiPrompt, std::string(tavAntiPrompt) + "nsfw, nudity, nude, sex, ");
  EXPECT_FALSE(request.inputImage);
  // Without an input picture no strength is set either.
  EXPECT_FALSE(request.strength);
  EXPECT_EQ(request.seed, 5);
  EXPECT_EQ(request.steps, 28);
  EXPECT_EQ(request.guidance, 11.0f);
}

TEST(RequestComposition, UserTextsFollowDirectlyAndTheSwitchDropsTheNudityWords) {
  ScreenSettings settings;
  settings.prompt = "a red fox";
  settings.antiPrompt = "fog";
  settings.isNSFW = true;
  const auto request = composeRequest(settings, std::nullopt, 0);
  EXPECT_EQ(request.prompt, std::string(tavPrompt) + "a red fox");
  EXPECT_EQ(request.antiPrompt, std::string(tavAntiPrompt) + "fog");

  settings.isNSFW = false;
  EXPECT_EQ(composeRequest(settings, std::nullopt, 0).antiPrompt,
            std::string(tavAntiPrompt) + "nsfw, nudity, nude, sex, fog");
}

TEST(RequestComposition, CarriesTheInputPicture) {
  auto picture = platform::Image::rgba8(1, 1, {1, 2, 3, 4});
  const auto request = composeRequest(ScreenSettings{}, picture, 0);
  ASSERT_TRUE(request.inputImage);
  // Equal shared bytes show the request carries the same pixel storage as the picture passed in.
  EXPECT_EQ(request.inputImage->sharedBytes(), picture.sharedBytes());
}

struct SliderCase {
  const char* name;
  double steps;
  double guidance;
  // The slider values are doubles, while the request asks for whole steps and float guidance.
  int64_t requestedSteps;
  float requestedGuidance;
  const char* stepsText;
  const char* guidanceText;
};

class SliderValues : public testing::TestWithParam<SliderCase> {};

// Steps are cut toward zero, so 28.9 asks for 28, and guidance goes through as a float without
// rounding; both labels show only the whole part, so 19.999 reads "Guidance: 19%".
TEST_P(SliderValues, RequestCutsStepsKeepsGuidanceAndLabelsShowTheWholePart) {
  const SliderCase& c = GetParam();
  ScreenSettings settings;
  settings.steps = c.steps;
  settings.guidance = c.guidance;
  const auto request = composeRequest(settings, std::nullopt, 0);
  EXPECT_EQ(request.steps, c.requestedSteps);
  EXPECT_EQ(request.guidance, c.requestedGuidance);
  EXPECT_EQ(stepsLabel(c.steps), c.stepsText);
  EXPECT_EQ(guidanceLabel(c.guidance), c.guidanceText);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SliderValues,
    testing::Values(SliderCase{"Middle", 28.9, 7.5, 28, 7.5f, "Steps: 28", "Guidance: 7%"},
                    SliderCase{"Lowest", 1, 1, 1, 1.0f, "Steps: 1", "Guidance: 1%"},
                    SliderCase{"Highest", 150, 20, 150, 20.0f, "Steps: 150", "Guidance: 20%"},
                    SliderCase{"JustBelowWhole", 149.999, 19.999, 149, 19.999f, "Steps: 149",
                               "Guidance: 19%"}),
    [](const testing::TestParamInfo<SliderCase>& info) { return std::string(info.param.name); });

// Gives the listed words in turn, then the last one for ever.
struct ScriptedWords {
  using result_type = uint64_t;
  // min and max over the whole 64-bit range let drawSeed use this struct as a uniform random bit
  // generator.
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return UINT64_MAX; }
  std::vector<uint64_t> words;
  size_t next = 0;
  // Clamping the index to the last word lets drawSeed ask for more words than are listed.
  uint64_t operator()() { return words[std::min(next++, words.size() - 1)]; }
};

struct SeedCase {
  const char* name;
  std::vector<uint64_t> words;
  int64_t seed;
};

class SeedDrawing : public testing::TestWithParam<SeedCase> {};

TEST_P(SeedDrawing, StaysWithinZeroToBelowTheLargestSigned) {
  ScriptedWords source{GetParam().words};
  const int64_t seed = drawSeed(source);
  EXPECT_EQ(seed, GetParam().seed);
  EXPECT_GE(seed, 0);
  EXPECT_LT(seed, std::numeric_limits<int64_t>::max());
}

// The cases pin a word w to w / 2: 2^63 gives 2^62 and 6 gives 3. UINT64_MAX would give INT64_MAX,
// so it is drawn again, and a source stuck on it ends at INT64_MAX - 1.
INSTANTIATE_TEST_SUITE_P(
    Extremes, SeedDrawing,
    testing::Values(SeedCase{"Zero", {0}, 0}, SeedCase{"One", {1}, 0},
                    SeedCase{"TopBitOnly", {uint64_t{1} << 63}, int64_t{1} << 62},
                    SeedCase{"LargestWordIsDrawnAgain", {UINT64_MAX, 6}, 3},
                    SeedCase{"StuckOnTheLargestWord", {UINT64_MAX}, INT64_MAX - 1}),
    [](const testing::TestParamInfo<SeedCase>& info) { return std::string(info.param.name); });

TEST(SeedDrawing, SystemSeedsDifferAndStayInRange) {
  std::vector<int64_t> seeds;
  // After 64 draws, sorting and then std::unique leaves the end unmoved only when no two seeds are
  // equal.
  for (int i = 0; i < 64; ++i) seeds.push_back(drawSystemSeed());
  for (int64_t seed : seeds) {
    EXPECT_GE(seed, 0);
    EXPECT_LT(seed, std::numeric_limits<int64_t>::max());
  }
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
}

}  // namespace
}  // namespace tavik::ui
