/*
 * Tests the golden-output checks. compareOutput judges one named output against its golden under a
 * Tolerance, using a relative error for floats and max and mean limits for bytes. judgeCall passes
 * a call only when all its outputs match one complete golden set. stackRows joins single-row
 * values along the first dimension. The helpers floats and bytes build Values with a 1-D shape
 * unless one is given.
 */
#include "tools/check-goldens/golden_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavik::goldens {
namespace {

// An empty shape means a flat shape of v.size() elements. Passing a shape does not check that it
// matches the element count.
Values floats(std::vector<float> v, engine::Shape shape = {}) {
  Values out;
  out.shape = shape.empty() ? engine::Shape{int64_t(v.size())} : shape;
  out.floats = std::move(v);
  return out;
}

// Byte values are marked with isBytes so that compareOutput applies the byte limits, not the float
// error.
Values bytes(std::vector<uint8_t> v) {
  Values out;
  out.shape = {int64_t(v.size())};
  out.bytes = std::move(v);
  out.isBytes = true;
  return out;
}

// Going by the cases below, the fields act as a relative float error of 1%, a largest byte
// difference of 4, and a mean byte difference of 0.5. Both byte limits allow equality.
const Tolerance kTolerance{1e-2, 4, 0.5};

// Against a golden of norm 5, an error of 0.04 is 0.8% and passes, while 0.1 is 2% and fails. NaN
// and infinity give an infinite maxAbs and fail.
TEST(GoldenCompare, FloatAndByteOutputsAgainstTheirTolerances) {
  const Values golden = floats({3, 4, 0, 0});  // norm 5
  const Values level = bytes({10, 20, 30, 40});
  struct Case {
    const char* what;
    Values ours, golden;
    bool pass;
    double maxAbs;
  };
  const std::vector<Case> cases = {
      {"equal floats", golden, golden, true, 0.0},
      {"rel rms 0.8 %", floats({3.04f, 4, 0, 0}), golden, true, 0.04},
      {"rel rms 2 %", floats({3, 4, 0.1f, 0}), golden, false, 0.1},
      {"a NaN", floats({3, 4, std::nanf(""), 0}), golden, false, INFINITY},
      {"an infinity", floats({3, INFINITY, 0, 0}), golden, false, INFINITY},
      {"another shape", floats({3, 4, 0, 0}, {2, 2}), golden, false, 0.0},
      {"bytes for floats", level, golden, false, 0.0},
      {"equal bytes", level, level, true, 0.0},
      {"one level off by 4", bytes({14, 20, 30, 40}), level, false, 4.0},  // mean 1 > 0.5
      {"one byte off by 5", bytes({10, 25, 30, 40}), level, false, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const OutputError e = compareOutput("out", c.ours, c.golden, kTolerance);
    EXPECT_EQ(e.pass, c.pass);
    // Only outputs that were actually compared have a meaningful maxAbs. Cases that report a
    // problem, such as a different shape or bytes against floats, skip that check.
    if (e.problem.empty()) {
      EXPECT_NEAR(e.maxAbs, c.maxAbs, 1e-6);
    }
  }
  // Within both byte limits: max 4, mean 4/8.
  EXPECT_TRUE(compareOutput("out", bytes({14, 20, 30, 40, 0, 0, 0, 0}), bytes({10, 20, 30, 40, 0, 0, 0, 0}),
                            kTolerance).pass);
  // An all-zero golden is judged by the absolute error.
  EXPECT_TRUE(compareOutput("out", floats({0.001f, 0}), floats({0, 0}), kTolerance).pass);
  // With an all-zero golden, 0.001 passes and 0.1 fails, so the absolute bound lies between those
  // two values.
  EXPECT_FALSE(compareOutput("out", floats({0.1f, 0}), floats({0, 0}), kTolerance).pass);
}

// Mixing outputs from two sets fails, as does a missing output. In those cases set 0 is reported,
// and there is still one error line for each of its two outputs.
TEST(GoldenCompare, ACallPassesOnlyWithOneCompleteSet) {
  const OutputSet main = {{"a", floats({1, 1})}, {"b", floats({2, 2})}};
  const OutputSet alternative = {{"a", floats({5, 5})}, {"b", floats({7, 7})}};
  struct Case {
    const char* what;
    OutputSet ours;
    bool pass;
    size_t set;
  };
  const std::vector<Case> cases = {
      {"main set", main, true, 0},
      {"alternative set", alternative, true, 1},
      {"a from the main set, b from the alternative", {{"a", floats({1, 1})}, {"b", floats({7, 7})}}, false, 0},
      {"an output missing", {{"a", floats({1, 1})}}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CallVerdict v = judgeCall(c.ours, {main, alternative}, kTolerance);
    EXPECT_EQ(v.pass, c.pass);
    EXPECT_EQ(v.matchedSet, c.set);
    EXPECT_EQ(v.errors.size(), 2u);  // one line per output of the reported set
  }
}

// Two 1x2 rows become a 2x2 value with the data in order. Rows of different shapes throw
// std::invalid_argument.
TEST(GoldenCompare, RowsStackAlongTheBatch) {
  const Values stacked = stackRows({floats({1, 2}, {1, 2}), floats({3, 4}, {1, 2})});
  EXPECT_EQ(stacked.shape, (engine::Shape{2, 2}));
  EXPECT_EQ(stacked.floats, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_THROW(stackRows({floats({1, 2}, {1, 2}), floats({3}, {1, 1})}), std::invalid_argument);
}

}  // namespace
}  // namespace tavik::goldens
