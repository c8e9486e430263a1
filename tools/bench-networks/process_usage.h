#pragma once
// What the process has spent so far, from the system's own accounting: processor time and page
// faults. Differences of two samples explain a stretch of wall time on a shared machine, where
// the wall time alone says little.

namespace tavik::bench {

struct Usage {
  double cpuSeconds = 0.0;  // user and system, all threads
  double systemSeconds = 0.0;
  long minorFaults = 0, majorFaults = 0;
};
Usage usageNow();
Usage operator-(const Usage& later, const Usage& earlier);

}  // namespace tavik::bench
