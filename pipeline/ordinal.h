#pragma once
// English ordinals of the step counter: 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st, 111th.

#include <cstdint>
#include <string>

namespace tavik::pipeline {

// n >= 0.
std::string ordinal(int64_t n);

}  // namespace tavik::pipeline
