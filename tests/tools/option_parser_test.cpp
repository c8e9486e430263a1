/*
 * Checks OptionParser against command lines built from word lists. parse() registers one option of
 * each kind (text, flag, validated value, choice and count), each bound to a Seen field, prepends
 * a program name, and records whether parsing succeeded. Each LineCase row gives the expected
 * outcome, and the fields are compared only when parsing succeeded. A separate test covers
 * parseInteger's range and whole-number rules.
 */
#include "tools/option-parser/option_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavik::tools {
namespace {

struct Seen {
  std::string model;
  bool json = false;
  int threads = 0;
  std::string precision;
  // -1 means --runs was never given; the count cases overwrite it.
  int runs = -1;
  bool parsed = false;
};

// Takes the words by value because the program name is inserted in front.
Seen parse(std::vector<std::string> words) {
  Seen seen;
  OptionParser parser;
  parser.text("--model", seen.model)
      .flag("--json", seen.json)
      .value("--threads", [&](const std::string& text) {
        double n = 0;
        // The comma expression stores the count only after parseNumber succeeds and n >= 1, then
        // yields true; "0" returns false, so the RefusedValue row fails the parse.
        return parseNumber(text, n) && n >= 1 && (seen.threads = int(n), true);
      })
      .choice("--precision", {"bf16", "f32"}, seen.precision)
      .count("--runs", seen.runs);
  // The Empty row parses with only this word, so argv[0] is not taken as a bare word.
  words.insert(words.begin(), "tool");
  std::vector<const char*> argv;
  // The pointers stay valid because words is not changed after this point.
  for (const std::string& word : words) argv.push_back(word.c_str());
  seen.parsed = parser.parse(int(argv.size()), argv.data());
  return seen;
}

struct LineCase {
  const char* name;
  std::vector<std::string> words;
  bool parsed;
  std::string model;
  bool json;
  int threads;
  // Defaults let the earlier rows leave out precision and runs.
  std::string precision = "";
  int runs = -1;
};
// gtest prints the case name instead of a byte dump of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class OptionLines : public testing::TestWithParam<LineCase> {};

TEST_P(OptionLines, TakeKnownOptionsInAnyOrderAndRefuseTheRest) {
  const LineCase& c = GetParam();
  const Seen seen = parse(c.words);
  EXPECT_EQ(seen.parsed, c.parsed);
  // A failed parse may have set some targets already, so they are not checked.
  if (!c.parsed) return;
  EXPECT_EQ(seen.model, c.model);
  EXPECT_EQ(seen.json, c.json);
  EXPECT_EQ(seen.threads, c.threads);
  EXPECT_EQ(seen.precision, c.precision);
  EXPECT_EQ(seen.runs, c.runs);
}

// The rows show that a later value replaces an earlier one, that the word after --model is taken
// even if it starts with "--", that a missing final value fails, and that a count reads leading
// digits: "12x" gives 12 and "many" gives 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, OptionLines,
    testing::Values(LineCase{"Empty", {}, true, "", false, 0},
                    LineCase{"AllInOneOrder", {"--model", "m", "--json", "--threads", "4"}, true, "m", true, 4},
                    LineCase{"FlagFirst", {"--json", "--threads", "2", "--model", "m"}, true, "m", true, 2},
                    LineCase{"LaterValueWins", {"--model", "a", "--model", "b"}, true, "b", false, 0},
                    LineCase{"ValueLooksLikeAnOption", {"--model", "--json"}, true, "--json", false, 0},
                    LineCase{"ValueMissingAtTheEnd", {"--json", "--model"}, false, "", false, 0},
                    LineCase{"UnknownOption", {"--model", "m", "--colour", "red"}, false, "", false, 0},
                    LineCase{"BareWord", {"m"}, false, "", false, 0},
                    LineCase{"RefusedValue", {"--threads", "0"}, false, "", false, 0},
                    LineCase{"NotANumber", {"--threads", "4x"}, false, "", false, 0},
                    LineCase{"ChoiceInTheList", {"--precision", "f32"}, true, "", false, 0, "f32"},
                    LineCase{"ChoiceOutsideTheList", {"--precision", "f16"}, false, "", false, 0},
                    LineCase{"CountReadsLeadingDigits", {"--runs", "12x"}, true, "", false, 0, "", 12},
                    LineCase{"CountWithoutDigitsIsZero", {"--runs", "many"}, true, "", false, 0, "", 0}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

struct IntegerCase {
  const char* text;
  bool parsed;
  long long value;
};

TEST(OptionParser, IntegersAreExactAndWhole) {
  // 9223372036854775807 is the largest long long, so one more must be refused instead of wrapping;
  // "2.0" is refused because only whole integer text is accepted.
  for (const IntegerCase& c : {IntegerCase{"0", true, 0}, IntegerCase{"-7", true, -7},
                               IntegerCase{"9223372036854775807", true, 9223372036854775807LL},
                               IntegerCase{"9223372036854775808", false, 0}, IntegerCase{"12abc", false, 0},
                               IntegerCase{"", false, 0}, IntegerCase{"2.0", false, 0}}) {
    long long value = 0;
    EXPECT_EQ(parseInteger(c.text, value), c.parsed) << c.text;
    if (c.parsed) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
}  // namespace tavik::tools
