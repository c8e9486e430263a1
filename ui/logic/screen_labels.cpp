/*
 * Formats slider labels by truncating the value toward zero to long long and printing it between a
 * prefix and a suffix.
 */
#include "ui/logic/screen_labels.h"

#include <cinttypes>
#include <cstdio>

namespace tavik::ui {
namespace {

std::string wholePart(const char* before, double value, const char* after) {
  char text[64];
  // The cast truncates toward zero, so 7.9 prints 7 and -0.5 prints 0.
  std::snprintf(text, sizeof text, "%s%lld%s", before, static_cast<long long>(value), after);
  return text;
}

}  // namespace

std::string stepsLabel(double steps) { return wholePart("Steps: ", steps, ""); }

std::string guidanceLabel(double guidance) { return wholePart("Guidance: ", guidance, "%"); }

}  // namespace tavik::ui
