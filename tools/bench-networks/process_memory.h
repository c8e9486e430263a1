#pragma once
// Peak resident memory of this process, resettable so each network is measured on its own.

namespace tavik::bench {

// Returns freed heap to the system and starts a new peak from the present resident size.
// False where the kernel does not allow resetting the peak (then the peak is the process's).
bool resetPeakResident();
// The peak resident size since the last reset (or since the start), in MiB.
double peakResidentMiB();
// The present resident size split into anonymous memory and mapped files, in MiB.
struct Resident {
  double anonymousMiB = 0.0, fileMiB = 0.0;
};
Resident residentNow();

}  // namespace tavik::bench
