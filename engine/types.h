#pragma once
// Element types, shapes and the engine's error type; they live with the kernels, the lowest layer.

#include "engine/kernels/types.h"
