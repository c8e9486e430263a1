#include "pipeline/ordinal.h"

#include <array>

namespace tavik::pipeline {

std::string ordinal(int64_t n) {
  static constexpr std::array<const char*, 3> kSuffixes{"st", "nd", "rd"};
  const int64_t last = n % 10;
  const bool teen = (n / 10) % 10 == 1;
  const char* suffix = !teen && last >= 1 && last <= 3 ? kSuffixes[size_t(last - 1)] : "th";
  return std::to_string(n) + suffix;
}

}  // namespace tavik::pipeline
