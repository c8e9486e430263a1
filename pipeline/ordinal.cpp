/*
 * Makes the step counter's texts: an ordinal suffix chosen from the last two digits, and a stage
 * line built from it with the step word and the time in fixed notation with two decimals.
 */
#include "pipeline/ordinal.h"

#include <array>
#include <charconv>

namespace tavik::pipeline {

std::string ordinal(int64_t n) {
  static constexpr std::array<const char*, 3> kSuffixes{"st", "nd", "rd"};
  const int64_t last = n % 10;
  const bool teen = (n / 10) % 10 == 1;
  // n = 112 has last digit 2 and tens digit 1, so it takes "th"; n = 122 has tens digit 2, so it
  // takes "nd".
  const char* suffix = !teen && last >= 1 && last <= 3 ? kSuffixes[size_t(last - 1)] : "th";
  return std::to_string(n) + suffix;
}

std::string iterationStage(int64_t n, double seconds) {
  // to_chars never consults the locale, unlike printf's %f.
  std::array<char, 32> time{};
  const auto [end, error] = std::to_chars(time.data(), time.data() + time.size(), seconds, std::chars_format::fixed, 2);
  // A failed conversion, such as a value too large for 32 characters in fixed notation, shows as
  // "?".
  const std::string text = error == std::errc() ? std::string(time.data(), end) : std::string("?");
  return ordinal(n) + " " + kStepWord + " (" + text + "s)";
}

}  // namespace tavik::pipeline
