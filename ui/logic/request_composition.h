#pragma once
// The request a Start sends: the screen's settings with the fixed quality words put before both
// prompts. The application and tavik-generate --compose share this, so a headless run with the
// same settings and seed equals a Start.

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "pipeline/generation_request.h"
#include "platform/image.h"

namespace tavik::ui {

inline constexpr std::string_view tavPrompt =
    "masterpiece, best quality, high definition, good anatomy, ";
inline constexpr std::string_view tavAntiPrompt =
    "lowres, bad anatomy, bad hands, text, error, missing fingers, extra digit, fewer digits, "
    "cropped, worst quality, low quality, normal quality, jpeg artifacts, signature, watermark, "
    "username, blurry, artist name, bad eyes, distorted limbs, missing arm, extra arm, missing "
    "leg, extra leg, missing foot, extra foot, blurry face, bad face, missing eye, extra eye, "
    "extra hand, missing hand, ";
// Put into the negative prompt unless nudity is allowed.
inline constexpr std::string_view nudityWords = "nsfw, nudity, nude, sex, ";

// The main screen's settings, at their initial values.
struct ScreenSettings {
  std::string prompt;
  std::string antiPrompt;
  double steps = 28;     // slider 1..150
  double guidance = 11;  // slider 1..20
  bool isNSFW = false;
};

inline constexpr double kStepsMin = 1, kStepsMax = 150;
inline constexpr double kGuidanceMin = 1, kGuidanceMax = 20;

// A seed uniform in [0, INT64_MAX) from a source of 64-bit words.
template <typename Source>
int64_t drawSeed(Source& source) {
  static_assert(Source::min() == 0 && Source::max() == UINT64_MAX, "needs 64-bit words");
  // The top 63 bits are uniform over [0, INT64_MAX]; the one value outside the range is drawn
  // again. A source stuck on it (broken, or a test's) ends on the largest seed allowed.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto seed = static_cast<int64_t>(static_cast<uint64_t>(source()) >> 1);
    if (seed != INT64_MAX) return seed;
  }
  return INT64_MAX - 1;
}

// A seed from the system's random source.
int64_t drawSystemSeed();

pipeline::GenerationRequest composeRequest(const ScreenSettings& settings,
                                           std::optional<platform::Image> inputImage,
                                           int64_t seed);

}  // namespace tavik::ui
