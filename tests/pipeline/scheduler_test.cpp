// The time-step schedule, the image-to-image start and the time embedding.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "pipeline/scheduler.h"
#include "tests/pipeline/runner_test_support.h"

namespace tavik::pipeline {
namespace {

using testing::RunnerTest;
using testing::testDevice;

// count is the requested steps; the other fields describe the time steps it produces.
struct Schedule {
  int64_t count, size, number, first, last;
};

class ScheduleTable : public RunnerTest, public ::testing::WithParamInterface<Schedule> {};

TEST_P(ScheduleTable, SizeNumberAndEnds) {
  const Schedule s = GetParam();
  const Scheduler scheduler(false, model, testDevice(), s.count);
  EXPECT_EQ(scheduler.count(), s.count);
  // The table fits a step size of 1000 / count (integer division), with entries 1 + k*size below
  // 1000. For example, 7 steps give size 142 and entries 1 to 995, 8 in all; 3 steps stop at 667
  // because 1000 is excluded.
  EXPECT_EQ(scheduler.timeStepSize(), s.size);
  ASSERT_EQ(static_cast<int64_t>(scheduler.timeSteps().size()), s.number);
  EXPECT_EQ(scheduler.timeSteps().front(), s.first);
  EXPECT_EQ(scheduler.timeSteps().back(), s.last);
  const std::vector<int64_t> all = scheduler.timeStepsToRun(std::nullopt);
  // With no strength, every time step runs, from highest to lowest.
  EXPECT_EQ(all, std::vector<int64_t>(scheduler.timeSteps().rbegin(), scheduler.timeSteps().rend()));
}

INSTANTIATE_TEST_SUITE_P(Counts, ScheduleTable,
                         ::testing::Values(Schedule{1, 1000, 1, 1, 1}, Schedule{3, 333, 3, 1, 667},
                                           Schedule{7, 142, 8, 1, 995}, Schedule{10, 100, 10, 1, 901},
                                           Schedule{28, 35, 29, 1, 981}, Schedule{30, 33, 31, 1, 991},
                                           Schedule{50, 20, 50, 1, 981}, Schedule{150, 6, 167, 1, 997},
                                           Schedule{1000, 1, 999, 1, 999}),
                         [](const auto& info) { return "steps" + std::to_string(info.param.count); });

// (steps, strength) -> start index and the run list's length, first and last entries.
struct Start {
  const char* name;
  int64_t count;
  float strength;
  // index is the start index, runs the length of the run list and first its first entry.
  int64_t index, runs, first;
};

class StartTable : public RunnerTest, public ::testing::WithParamInterface<Start> {};

TEST_P(StartTable, StartIndexAndRunList) {
  const Start s = GetParam();
  const Scheduler scheduler(false, model, testDevice(), s.count);
  EXPECT_EQ(scheduler.startIndex(s.strength), s.index);
  const std::vector<int64_t> runs = scheduler.timeStepsToRun(s.strength);
  ASSERT_EQ(static_cast<int64_t>(runs.size()), s.runs);
  if (runs.empty()) return;
  EXPECT_EQ(runs.front(), s.first);
  // Every run list ends at time step 1.
  EXPECT_EQ(runs.back(), 1);
  // The latent is noised to the entry at the start index, one above the loop's first step.
  EXPECT_EQ(scheduler.timeSteps()[static_cast<size_t>(s.index) - 1], runs.front());
}

// The index is count times strength, limited to the last entry. 28 × 0.5 = 14 gives 14 runs from
// timeSteps[13] = 1 + 35 × 13 = 456. 1000 × 1.0 is limited to 998 of 999 entries, giving 998 runs
// from timeSteps[997] = 998.
INSTANTIATE_TEST_SUITE_P(
    Strengths, StartTable,
    ::testing::Values(Start{"NoneAtZero", 28, 0.0f, 0, 0, 0}, Start{"HalfOf28", 28, 0.5f, 14, 14, 456},
                      // n from the requested count: 981, the 29th time step, is left out.
                      Start{"FullOf28", 28, 1.0f, 28, 28, 946},
                      // 10 steps give 10 time steps: n = 10 would name no entry; noised to 901.
                      Start{"FullOf10ClampsToLastEntry", 10, 1.0f, 9, 9, 801},
                      Start{"FullOf1000ClampsToLastEntry", 1000, 1.0f, 998, 998, 998}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunnerTest, HalfOf28RunsFrom456Down) {
  const Scheduler scheduler(false, model, testDevice(), 28);
  // These are 14 entries stepping down by the step size 35, from 456 to 1.
  const std::vector<int64_t> expected = {456, 421, 386, 351, 316, 281, 246, 211, 176, 141, 106, 71, 36, 1};
  EXPECT_EQ(scheduler.timeStepsToRun(0.5f), expected);
}

TEST_F(RunnerTest, TimeStepsDataHoldsTheScheduleAscending) {
  const Scheduler scheduler(false, model, testDevice(), 28);
  const engine::TensorData data = scheduler.timeStepsData();
  // There is one Int32 per time step (29 for 28 steps), ascending as 1 + 35i.
  ASSERT_EQ(data.shape(), (engine::Shape{29}));
  ASSERT_EQ(data.dataType(), engine::DataType::Int32);
  const auto values = data.view<int32_t>();
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 1 + 35 * static_cast<int32_t>(i)) << i;
}

TEST_F(RunnerTest, CountsOutsideOneToThousandAreRefused) {
  // Each refusal must be an invalid_argument whose message contains the count; any other exception
  // escapes the catch and fails the test.
  for (int64_t count : {0, -1, 1001}) {
    try {
      Scheduler scheduler(false, model, testDevice(), count);
      ADD_FAILURE() << count << " steps accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(count)), std::string::npos) << e.what();
    }
  }
}

TEST_F(RunnerTest, StrengthsOutsideZeroToOneAreRefused) {
  const Scheduler scheduler(false, model, testDevice(), 28);
  // NaN fails every ordered comparison, so it is tested beside the plainly out-of-range values;
  // both entry points must refuse all three.
  for (float strength : {std::numeric_limits<float>::quiet_NaN(), -0.1f, 1.1f}) {
    EXPECT_THROW(scheduler.startIndex(strength), std::invalid_argument) << strength;
    EXPECT_THROW(scheduler.timeStepsToRun(strength), std::invalid_argument) << strength;
  }
}

TEST_F(RunnerTest, TimeEmbeddingIsCosinesThenSinesOfTheModelsFrequencies) {
  Scheduler scheduler(false, model, testDevice(), 28);
  const std::vector<float> frequencies = testing::readFloatFile(model, "temb_coefficients");
  // 160 frequencies give a 320-wide embedding, with the cosines in the first half.
  ASSERT_EQ(frequencies.size(), 160u);
  // Step 0 gives cos 1 and sin 0 in every slot; 981 is the highest time step for 28 steps and
  // gives the largest angles here.
  for (int64_t step : {0, 981}) {
    SCOPED_TRACE(step);
    const engine::TensorData temb = scheduler.run(testing::testQueue(), step);
    ASSERT_EQ(temb.shape(), (engine::Shape{1, 320}));
    ASSERT_EQ(temb.dataType(), engine::DataType::Float16);
    const std::vector<float> values = testing::toFloats(temb);
    for (size_t i = 0; i < 160; ++i) {
      const double angle = static_cast<double>(step) * frequencies[i];
      // Half a float16 unit in the last place near 1, plus the float32 angle's rounding at 981.
      EXPECT_NEAR(values[i], std::cos(angle), 1e-3) << "cos " << i;
      EXPECT_NEAR(values[160 + i], std::sin(angle), 1e-3) << "sin " << i;
    }
  }
}

}  // namespace
}  // namespace tavik::pipeline
