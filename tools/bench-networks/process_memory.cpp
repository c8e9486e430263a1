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

namespace {

// A "Name:   123 kB" line of /proc/self/status, in MiB.
double statusMiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) / 1024.0;
  }
  return 0.0;
}

}  // namespace

double peakResidentMiB() { return statusMiB("VmHWM"); }

Resident residentNow() { return {statusMiB("RssAnon"), statusMiB("RssFile") + statusMiB("RssShmem")}; }

}  // namespace tavik::bench
