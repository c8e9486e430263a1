#pragma once
// The texts beside the main screen's sliders: the whole part of the value, as "%lld" prints it.

#include <string>

namespace tavik::ui {

// "Steps: 28" for 28.9.
std::string stepsLabel(double steps);
// "Guidance: 7%" for 7.5: the label drops the fraction the request keeps.
std::string guidanceLabel(double guidance);

}  // namespace tavik::ui
