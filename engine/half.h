#pragma once
// IEEE 754 binary16 conversions; they live with the kernels, the lowest layer.

#include "engine/kernels/half.h"
