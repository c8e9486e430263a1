/*
 * Runs describeShortfall over Features triples for the three baseline features, checking that it
 * writes nothing when all are present. Otherwise it must return true and write one newline-ended
 * line that names the missing ones, then the whole baseline. A second test checks that a buffer
 * too small for the line still ends up cut and terminated.
 */
#include "cpu_baseline/cpu_baseline.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tavik::cpu_baseline {
namespace {

struct Case {
  const char* name;
  Features features;
  const char* missing;  // nullptr: the processor has the whole baseline
};

// Gives gtest the case name to print instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Shortfall : public testing::TestWithParam<Case> {};

TEST_P(Shortfall, NamesExactlyWhatIsMissingOnOneLine) {
  const Case& c = GetParam();
  // The sentinel shows whether describeShortfall wrote to the buffer at all.
  char line[256] = "untouched";
  const bool short_ = describeShortfall("tool", c.features, line, sizeof line);
  if (c.missing == nullptr) {
    EXPECT_FALSE(short_);
    EXPECT_STREQ(line, "untouched");
    return;
  }
  ASSERT_TRUE(short_);
  const std::string text = line;
  // rfind from position 0 returns 0 only when the text starts with the prefix.
  EXPECT_EQ(text.rfind("tool: this processor lacks " + std::string(c.missing) + "; ", 0), 0u) << text;
  EXPECT_NE(text.find("AVX2, FMA and F16C"), std::string::npos) << text;
  // The single newline must be the last character.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, ended";
}

INSTANTIATE_TEST_SUITE_P(
    Processors, Shortfall,
    testing::Values(Case{"Everything", {true, true, true}, nullptr},
                    Case{"NoAvx", {false, false, false}, "AVX2, FMA, F16C"},
                    Case{"PiledriverHasNoAvx2", {false, true, true}, "AVX2"},
                    Case{"NoFma", {true, false, true}, "FMA"},
                    Case{"NoF16c", {true, true, false}, "F16C"},
                    Case{"OnlyFma", {false, true, false}, "AVX2, F16C"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Shortfall, ALineTooLongForTheBufferIsCutAndTerminated) {
  char line[16];
  // The last byte is set to a non-zero value so that the check below shows the function wrote its
  // own terminator there.
  line[sizeof line - 1] = 'x';
  ASSERT_TRUE(describeShortfall("tool", {false, true, true}, line, sizeof line));
  // Fifteen characters plus the terminating zero fill the 16-byte buffer.
  EXPECT_EQ(std::string(line), "tool: this proc");
}

}  // namespace
}  // namespace tavik::cpu_baseline
