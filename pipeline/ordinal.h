#pragma once
// The step counter's texts: English ordinals (1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st, 111th)
// and a step's stage text, "1st iteration (0.85s)".

#include <cstdint>
#include <string>

namespace tavik::pipeline {

// Stop acts on stage texts holding this word, so an error's text must never hold it.
inline constexpr const char* kStepWord = "iteration";

// n >= 0.
std::string ordinal(int64_t n);

// "<ordinal of n> iteration (<seconds, two decimals>s)", with a point whatever the locale: the
// window's toolkit sets the process's locale from the user's.
std::string iterationStage(int64_t n, double seconds);

}  // namespace tavik::pipeline
