#pragma once
// The tools' command lines: `--name value` options and `--name` flags, in any order. Each option
// says what it does with its value; an unknown name, a missing value or a refused one makes the
// whole line bad, and the tool prints its usage.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::tools {

class OptionParser {
 public:
  // `--name` alone sets `target`.
  OptionParser& flag(std::string_view name, bool& target);
  OptionParser& flag(std::string_view name, std::function<void()> seen);
  // `--name VALUE`: `accept` takes the value, or refuses it by returning false. The next argument
  // is the value whatever it looks like, so a text may begin with "--".
  OptionParser& value(std::string_view name, std::function<bool(const std::string&)> accept);
  // The same, and a refused value is described by what the option wants ("a whole number").
  OptionParser& value(std::string_view name, std::string_view wants,
                      std::function<bool(const std::string&)> accept);
  // `--name VALUE` stored as given.
  OptionParser& text(std::string_view name, std::string& target);
  OptionParser& text(std::string_view name, std::filesystem::path& target);
  // `--name VALUE` where VALUE is one of `choices`.
  OptionParser& choice(std::string_view name, std::initializer_list<std::string_view> choices, std::string& target);
  // `--name N` read as atoi reads it: the leading digits, 0 when there are none.
  OptionParser& count(std::string_view name, int& target);
  // `--name N`: a whole decimal number in [low, high], else refused as not `wants`.
  template <class Integer>
  OptionParser& integer(std::string_view name, std::string_view wants, long long low, long long high,
                        Integer& target);

  // True when every argument after the program's name was a known option with an accepted value.
  bool parse(int argc, const char* const* argv) const;
  // The same; when the line is bad, problem says what is wrong with it in one line
  // ("--pause wants a number of seconds, not \"abc\""), followed by the usage (when one was
  // given) where an option is unknown or its value missing.
  bool parse(int argc, const char* const* argv, std::string& problem) const;
  OptionParser& usage(std::string_view text);

 private:
  struct Option {
    std::string name;
    bool takesValue = false;
    std::function<bool(const std::string&)> accept;
    std::string wants;
  };
  std::vector<Option> options_;
  std::string usage_;
};

// The whole text as a number (strtod), nothing after it.
bool parseNumber(const std::string& text, double& value);
// The whole text as a decimal 64-bit integer, exactly (no rounding through a double).
bool parseInteger(const std::string& text, long long& value);

template <class Integer>
OptionParser& OptionParser::integer(std::string_view name, std::string_view wants, long long low,
                                    long long high, Integer& target) {
  return value(name, wants, [low, high, &target](const std::string& text) {
    long long value = 0;
    if (!parseInteger(text, value) || value < low || value > high) return false;
    target = static_cast<Integer>(value);
    return true;
  });
}

}  // namespace tavik::tools
