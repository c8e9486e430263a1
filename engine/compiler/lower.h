#pragma once
// Lowering: the compiled IR becomes a plan of kernel steps over views of buffers.

#include "engine/compiler/plan.h"
#include "engine/compiler/program.h"

namespace tavik::engine {

void lowerToPlan(const Program& program, Plan& plan);

}  // namespace tavik::engine
