/*
 * Collects options into a list, where each option holds a name, whether it takes a value, an
 * accept callback and a description of what it wants. Every typed helper builds an accept lambda
 * and passes it to value or flag. parse then walks argv once, matches each argument to an option
 * and hands it the next argument as its value. The helpers capture their targets by reference, so
 * the targets must outlive parse.
 */
#include "tools/option-parser/option_parser.h"

#include <cerrno>
#include <cstdlib>

namespace tavik::tools {

OptionParser& OptionParser::flag(std::string_view name, bool& target) {
  return flag(name, [&target] { target = true; });
}

OptionParser& OptionParser::flag(std::string_view name, std::function<void()> seen) {
  // A flag's accept ignores its argument and always succeeds; parse calls it with an empty string.
  options_.push_back({std::string(name), false, [seen = std::move(seen)](const std::string&) {
                        seen();
                        return true;
                      }, {}});
  return *this;
}

OptionParser& OptionParser::value(std::string_view name, std::function<bool(const std::string&)> accept) {
  return value(name, {}, std::move(accept));
}

OptionParser& OptionParser::value(std::string_view name, std::string_view wants,
                                  std::function<bool(const std::string&)> accept) {
  options_.push_back({std::string(name), true, std::move(accept), std::string(wants)});
  return *this;
}

OptionParser& OptionParser::text(std::string_view name, std::string& target) {
  return value(name, [&target](const std::string& value) {
    target = value;
    return true;
  });
}

OptionParser& OptionParser::text(std::string_view name, std::filesystem::path& target) {
  return value(name, [&target](const std::string& value) {
    target = value;
    return true;
  });
}

OptionParser& OptionParser::choice(std::string_view name, std::initializer_list<std::string_view> choices,
                                   std::string& target) {
  // The choices are copied into owned strings because the initializer_list and the views in it end
  // with this call, while the lambda runs later in parse.
  return value(name, [&target, choices = std::vector<std::string>(choices.begin(), choices.end())](
                         const std::string& value) {
    for (const std::string& choice : choices) {
      if (value == choice) {
        target = value;
        return true;
      }
    }
    return false;
  });
}

OptionParser& OptionParser::count(std::string_view name, int& target) {
  return value(name, [&target](const std::string& value) {
    // Never refuses: "12x" gives 12 and "x" gives 0.
    target = std::atoi(value.c_str());
    return true;
  });
}

OptionParser& OptionParser::usage(std::string_view text) {
  usage_ = text;
  return *this;
}

bool OptionParser::parse(int argc, const char* const* argv) const {
  std::string problem;
  return parse(argc, argv, problem);
}

bool OptionParser::parse(int argc, const char* const* argv, std::string& problem) const {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const Option* option = nullptr;
    // There is no break, so when a name was registered twice the later option is the one used.
    for (const Option& candidate : options_)
      if (candidate.name == arg) option = &candidate;
    const std::string usage = usage_.empty() ? "" : "; " + usage_;
    if (!option) {
      problem = "unknown option " + arg + usage;
      return false;
    }
    if (!option->takesValue) {
      option->accept({});
      continue;
    }
    if (i + 1 >= argc) {
      problem = "missing value after " + arg + usage;
      return false;
    }
    // Consumes the next argument whatever it is, so "--out --x" stores "--x".
    const std::string value = argv[++i];
    if (!option->accept(value)) {
      problem = option->wants.empty() ? "bad value \"" + value + "\" for " + arg
                                      : arg + " wants " + option->wants + ", not \"" + value + "\"";
      return false;
    }
  }
  return true;
}

bool parseNumber(const std::string& text, double& value) {
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The first test refuses an empty or non-numeric text, and the second refuses trailing
  // characters such as "1.5s".
  return end != text.c_str() && *end == '\0';
}

bool parseInteger(const std::string& text, long long& value) {
  char* end = nullptr;
  // strtoll reports overflow only by setting ERANGE and never clears errno, so errno is reset
  // first; an overflowing text is refused rather than kept at the clamped value.
  errno = 0;
  value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && *end == '\0' && errno == 0;
}

}  // namespace tavik::tools
