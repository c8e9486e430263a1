/*
 * Tests the tavik-generate command-line parser and how its result becomes a generation request.
 * Lists of words are run through parseGenerateArguments with a program name placed in front.
 * Accepted lines are checked for prompt, negative text, steps, guidance, seed and input picture.
 * Refused lines are checked for either the usage line or one specific message. In compose mode the
 * prompt is prefixed with a fixed positive text and the negative with a fixed negative text plus
 * nudity words, which --nsfw drops.
 */
#include "tools/tavik-generate/generate_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::tools {
namespace {

// Expected prefix of a composed prompt; the user's prompt text follows it directly, with no
// separator added.
const std::string kPositive = "masterpiece, best quality, high definition, good anatomy, ";
// Expected start of a composed negative text; kNudity and then the user's negative text follow it.
const std::string kNegative =
    "lowres, bad anatomy, bad hands, text, error, missing fingers, extra digit, fewer digits, cropped, worst "
    "quality, low quality, normal quality, jpeg artifacts, signature, watermark, username, blurry, artist name, "
    "bad eyes, distorted limbs, missing arm, extra arm, missing leg, extra leg, missing foot, extra foot, blurry "
    "face, bad face, missing eye, extra eye, extra hand, missing hand, ";
// Appended after kNegative in compose mode unless --nsfw is given.
const std::string kNudity = "nsfw, nudity, nude, sex, ";

// Puts the program name in front so that the options begin at argv[1]. The char pointers point
// into the by-value words, which stay alive until parseGenerateArguments returns.
std::optional<GenerateArguments> parse(std::vector<std::string> words, std::string& error) {
  words.insert(words.begin(), "tavik-generate");
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  return parseGenerateArguments(int(argv.size()), argv.data(), error);
}

// One accepted command line with the prompt, negative text, steps and guidance its request must
// carry.
struct RequestCase {
  const char* name;
  std::vector<std::string> words;
  std::string prompt;
  std::string negative;
  int64_t steps;
  float guidance;
};
// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class GenerateRequest : public testing::TestWithParam<RequestCase> {};

TEST_P(GenerateRequest, CarriesTheTextsAndSliderValues) {
  const RequestCase& c = GetParam();
  std::vector<std::string> words = c.words;
  // --out is required (see the NoOut refusal), so it is appended to every accepted case.
  words.insert(words.end(), {"--out", "x.png"});
  std::string error;
  const auto arguments = parse(words, error);
  ASSERT_TRUE(arguments) << error;
  // Passes no input picture and seed 42. Without --seed the request takes that 42, and without
  // --input no strength is set.
  const pipeline::GenerationRequest request = generateRequest(*arguments, std::nullopt, 42);
  EXPECT_EQ(request.prompt, c.prompt);
  EXPECT_EQ(request.antiPrompt, c.negative);
  EXPECT_EQ(request.steps, c.steps);
  EXPECT_EQ(request.guidance, c.guidance);
  EXPECT_EQ(request.seed, 42);
  EXPECT_FALSE(request.strength);
}

// When --steps and --guidance are not given, the request gets 28 and 11. A fractional --steps of
// 28.9 becomes 28. The compose limits 1..150 and 1..20 are accepted at both ends. A word after
// --prompt is taken as the prompt even when it starts with dashes, so the last case is not
// composed and has an empty negative text.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, GenerateRequest,
    testing::Values(
        RequestCase{"AsGiven", {"--prompt", "a fox", "--negative", "fog"}, "a fox", "fog", 28, 11.0f},
        RequestCase{"ComposedEmpty", {"--compose", "--prompt", ""}, kPositive, kNegative + kNudity, 28, 11.0f},
        RequestCase{"ComposedTextsFollowDirectly",
                    {"--prompt", "a fox", "--negative", "fog", "--compose"},
                    kPositive + "a fox", kNegative + kNudity + "fog", 28, 11.0f},
        RequestCase{"ComposedNsfwDropsTheNudityWords",
                    {"--compose", "--nsfw", "--prompt", "a fox", "--negative", "fog"},
                    kPositive + "a fox", kNegative + "fog", 28, 11.0f},
        RequestCase{"ComposedSliderValues",
                    {"--compose", "--prompt", "", "--steps", "28.9", "--guidance", "7.5"},
                    kPositive, kNegative + kNudity, 28, 7.5f},
        RequestCase{"ComposedLowestEnds", {"--compose", "--prompt", "", "--steps", "1", "--guidance", "1"},
                    kPositive, kNegative + kNudity, 1, 1.0f},
        RequestCase{"ComposedHighestEnds", {"--compose", "--prompt", "", "--steps", "150", "--guidance", "20"},
                    kPositive, kNegative + kNudity, 150, 20.0f},
        RequestCase{"PromptBeginningWithDashes", {"--prompt", "--compose"}, "--compose", "", 28, 11.0f}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// 9007199254740993 is 2^53+1, which a double cannot hold, so the seed must be parsed as an
// integer. 9223372036854775806 sits one below the int64 maximum. Each case is checked by printing
// the parsed seed back as text.
TEST(GenerateArguments, SeedsAreTakenExactlyOverTheWholeRangeTheScreenDraws) {
  for (const std::string text : {"0", "9007199254740993", "9223372036854775806"}) {
    std::string error;
    const auto arguments = parse({"--prompt", "p", "--out", "x.png", "--seed", text}, error);
    ASSERT_TRUE(arguments) << text << ": " << error;
    EXPECT_EQ(std::to_string(*arguments->seed), text);
  }
}

// In compose mode an --input picture is passed on with no explicit strength. The request's image
// must report the same shared bytes as the picture given to generateRequest.
TEST(GenerateArguments, TheInputPictureReachesAComposedRequestWithTheDefaultStrength) {
  std::string error;
  const auto arguments = parse({"--compose", "--prompt", "p", "--input", "in.png", "--out", "x.png"}, error);
  ASSERT_TRUE(arguments) << error;
  const auto picture = platform::Image::rgba8(1, 1, {1, 2, 3, 4});
  const pipeline::GenerationRequest request = generateRequest(*arguments, picture, 0);
  ASSERT_TRUE(request.inputImage);
  EXPECT_EQ(request.inputImage->sharedBytes(), picture.sharedBytes());
  EXPECT_FALSE(request.strength);
}

// One refused command line and the single error line it must produce.
struct RefusalCase {
  const char* name;
  std::vector<std::string> words;
  std::string error;  // empty: the usage line
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class GenerateArgumentsRefused : public testing::TestWithParam<RefusalCase> {};

// An empty expected error means the refusal must be the usage text. Any other expected error must
// match the message exactly.
TEST_P(GenerateArgumentsRefused, WithOneLineSayingWhy) {
  std::string error;
  EXPECT_FALSE(parse(GetParam().words, error));
  if (GetParam().error.empty()) {
    EXPECT_TRUE(error.starts_with("usage: tavik-generate")) << error;
  } else {
    EXPECT_EQ(error, GetParam().error);
  }
}

// Structural faults, such as a missing --prompt or --out, an unknown option, a missing value or an
// unparsable number, give the usage line. Seeds must be whole and fit in int64, so 2^63 is
// refused. Value checks give their own messages. --latent-size must be a multiple of 8 from 8 to
// 512, so 12 and 520 fail. A guidance of 1e39 is beyond float range and counts as not finite.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, GenerateArgumentsRefused,
    testing::Values(
        RefusalCase{"NoPrompt", {"--out", "x.png"}, ""},
        RefusalCase{"NoOut", {"--prompt", "p"}, ""},
        RefusalCase{"UnknownOption", {"--prompt", "p", "--out", "x.png", "--colour"}, ""},
        RefusalCase{"ValueMissing", {"--prompt", "p", "--out", "x.png", "--steps"}, ""},
        RefusalCase{"StepsNotANumber", {"--prompt", "p", "--out", "x.png", "--steps", "many"}, ""},
        RefusalCase{"SeedWithAFraction", {"--prompt", "p", "--out", "x.png", "--seed", "1.5"}, ""},
        RefusalCase{"SeedBeyondSixtyFourBits", {"--prompt", "p", "--out", "x.png", "--seed", "9223372036854775808"}, ""},
        RefusalCase{"StepsNotFinite", {"--prompt", "p", "--out", "x.png", "--steps", "nan"}, "--steps must be a number of steps"},
        RefusalCase{"StepsHuge", {"--prompt", "p", "--out", "x.png", "--steps", "1e300"}, "--steps must be a number of steps"},
        RefusalCase{"NsfwWithoutCompose", {"--prompt", "p", "--out", "x.png", "--nsfw"}, "--nsfw needs --compose"},
        RefusalCase{"StrengthWithoutInput", {"--prompt", "p", "--out", "x.png", "--strength", "0.5"},
                    "--strength needs --input"},
        RefusalCase{"StrengthWithCompose",
                    {"--compose", "--prompt", "p", "--out", "x.png", "--input", "in.png", "--strength", "0.5"},
                    "--strength cannot be used with --compose"},
        RefusalCase{"ComposedStepsBelowTheSlider", {"--compose", "--prompt", "p", "--out", "x.png", "--steps", "0.5"},
                    "--steps must be in 1..150 with --compose"},
        RefusalCase{"ComposedStepsAboveTheSlider", {"--compose", "--prompt", "p", "--out", "x.png", "--steps", "151"},
                    "--steps must be in 1..150 with --compose"},
        RefusalCase{"ComposedGuidanceAboveTheSlider",
                    {"--compose", "--prompt", "p", "--out", "x.png", "--guidance", "20.5"},
                    "--guidance must be in 1..20 with --compose"},
        RefusalCase{"LatentSizeZero", {"--prompt", "p", "--out", "x.png", "--latent-size", "0"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"LatentSizeOne", {"--prompt", "p", "--out", "x.png", "--latent-size", "1"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"LatentSizeSeven", {"--prompt", "p", "--out", "x.png", "--latent-size", "7"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"LatentSizeTwelve", {"--prompt", "p", "--out", "x.png", "--latent-size", "12"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"LatentSizeWithAFraction", {"--prompt", "p", "--out", "x.png", "--latent-size", "8.5"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"LatentSizeAbove", {"--prompt", "p", "--out", "x.png", "--latent-size", "520"},
                    "--latent-size must be a multiple of 8 in 8..512"},
        RefusalCase{"GuidanceNaN", {"--prompt", "p", "--out", "x.png", "--guidance", "nan"},
                    "--guidance must be a finite number"},
        RefusalCase{"GuidanceInfinite", {"--prompt", "p", "--out", "x.png", "--guidance", "-inf"},
                    "--guidance must be a finite number"},
        RefusalCase{"GuidanceBeyondFloat", {"--prompt", "p", "--out", "x.png", "--guidance", "1e39"},
                    "--guidance must be a finite number"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::tools
