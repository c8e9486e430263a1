#pragma once
// The compiler's passes over a program; compile.cpp runs them in order.

#include "engine/compiler/program.h"

namespace tavik::engine {

// Computes operations of constants once (fold_constants.cpp).
void foldConstants(Program& program);
// Drops nodes no target needs any more and renumbers the rest densely (compile.cpp).
void removeDeadNodes(Program& program);
// Checks the IR's invariants: inputs before their users, shapes positive, fused nodes whole
// (compile.cpp).
void verifyProgram(const Program& program);

}  // namespace tavik::engine
