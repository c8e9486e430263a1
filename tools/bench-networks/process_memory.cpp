#include "tools/bench-networks/process_memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace tavik::bench {

bool resetPeakResident() {
  malloc_trim(0);
  // Writing 5 to clear_refs resets VmHWM to the present RSS.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

double peakResidentMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0.0;
}

}  // namespace tavik::bench
