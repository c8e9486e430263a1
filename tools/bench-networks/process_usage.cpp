/*
 * Samples getrusage for the whole process and subtracts two samples field by field; cpuSeconds is
 * user plus system time, and systemSeconds repeats the system part alone.
 */
#include "tools/bench-networks/process_usage.h"

#include <sys/resource.h>

namespace tavik::bench {
namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

}  // namespace

Usage usageNow() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return {seconds(r.ru_utime) + seconds(r.ru_stime), seconds(r.ru_stime), r.ru_minflt, r.ru_majflt};
}

Usage operator-(const Usage& later, const Usage& earlier) {
  return {later.cpuSeconds - earlier.cpuSeconds, later.systemSeconds - earlier.systemSeconds,
          later.minorFaults - earlier.minorFaults, later.majorFaults - earlier.majorFaults};
}

}  // namespace tavik::bench
