#pragma once
// Lowering: the compiled IR becomes a plan of kernel steps over views of buffers.

#include "engine/plan.h"
#include "engine/program.h"

namespace tavik::engine {

void lowerToPlan(const Program& program, Plan& plan);

}  // namespace tavik::engine
