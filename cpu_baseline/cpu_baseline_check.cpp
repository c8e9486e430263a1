// Runs before every other initialiser of the program (priority 101 is the earliest one a
// program may use): on a processor below the baseline, one line on stderr and exit status 1.

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "cpu_baseline/cpu_baseline.h"

namespace {

__attribute__((constructor(101))) void checkProcessorBaseline() {
  __builtin_cpu_init();
  const tavik::cpu_baseline::Features features{__builtin_cpu_supports("avx2") != 0,
                                               __builtin_cpu_supports("fma") != 0,
                                               __builtin_cpu_supports("f16c") != 0};
  char line[256];
  if (!tavik::cpu_baseline::describeShortfall(program_invocation_short_name, features, line, sizeof line)) return;
  const ssize_t ignored = write(STDERR_FILENO, line, strlen(line));
  (void)ignored;
  _exit(1);
}

}  // namespace
