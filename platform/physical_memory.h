#pragma once
// The memory the process may use: the machine's physical memory, but never more than the limit
// of the process's control group, so that a container capped below the machine does not choose
// the normal mode and get killed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavik::platform {

// The machine's memory (sysconf), capped by the control-group limit; worked out on every call.
uint64_t physicalMemory();
// The same with the control groups read from `cgroupRoot` for `selfCgroup` (see below).
uint64_t physicalMemory(const std::filesystem::path& cgroupRoot, const std::string& selfCgroup);

// The smallest memory limit over the process's control group and its ancestors, read from
// `cgroupRoot` (the cgroup v2 memory.max, or the v1 memory controller's memory.limit_in_bytes)
// for the groups that `selfCgroup` (the text of /proc/self/cgroup) names. None when no limit is
// set or nothing can be read.
std::optional<uint64_t> cgroupMemoryLimit(const std::filesystem::path& cgroupRoot,
                                          const std::string& selfCgroup);

// Whole GiB, rounded down.
constexpr uint64_t ramGiB(uint64_t bytes) { return bytes >> 30; }

}  // namespace tavik::platform
