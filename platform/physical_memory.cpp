/*
 * Computes usable memory as the smaller of the machine's physical memory and any control-group
 * limit. cgroupMemoryLimit parses each line of the /proc/self/cgroup text. For the unified
 * hierarchy or a v1 memory controller, it has smallestUpwards read the limit file in the group's
 * folder and in every ancestor up to the mount, keeping the smallest value. Files that are
 * missing, unreadable or unlimited contribute nothing.
 */
#include "platform/physical_memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;

// Limits at or above this mean "no limit" (v1 writes the largest page-aligned value).
constexpr uint64_t kUnlimited = uint64_t{1} << 62;

// Only the first whitespace-separated word is read. "max", non-numbers, trailing characters and
// values at or above kUnlimited all give none.
std::optional<uint64_t> readLimit(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value >= kUnlimited) return std::nullopt;
  return value;
}

// The smallest limit in `file` of `group` and every folder above it up to `mount`. A group path
// that is not under the mount (a namespaced view) starts at the mount itself.
std::optional<uint64_t> smallestUpwards(const fs::path& mount, const std::string& group, const char* file) {
  std::error_code error;
  if (!fs::is_directory(mount, error)) return std::nullopt;
  std::vector<fs::path> parts;
  // Normalising resolves inner ".." parts, and any left at the front are dropped, so "/a/../b"
  // gives the single part b. Empty parts from a trailing slash are dropped too.
  for (const fs::path& part : fs::path(group).relative_path().lexically_normal()) {
    if (!part.empty() && part != "." && part != "..") parts.push_back(part);
  }
  fs::path deepest = mount;
  for (const fs::path& part : parts) deepest /= part;
  // When the group's folder does not exist under this mount, only the file in the mount itself is
  // read.
  if (!fs::is_directory(deepest, error)) parts.clear();
  std::optional<uint64_t> smallest;
  // depth runs from parts.size() down to 0, so group /a/b reads mount/a/b, then mount/a, then the
  // mount itself.
  for (size_t depth = parts.size() + 1; depth-- > 0;) {
    fs::path folder = mount;
    for (size_t i = 0; i < depth; ++i) folder /= parts[i];
    if (std::optional<uint64_t> limit = readLimit(folder / file)) smallest = std::min(smallest.value_or(*limit), *limit);
  }
  return smallest;
}

}  // namespace

std::optional<uint64_t> cgroupMemoryLimit(const fs::path& cgroupRoot, const std::string& selfCgroup) {
  std::optional<uint64_t> smallest;
  const auto take = [&](std::optional<uint64_t> limit) {
    if (limit) smallest = std::min(smallest.value_or(*limit), *limit);
  };
  std::istringstream lines(selfCgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-id:controllers:path
    const size_t first = line.find(':');
    // Lines with fewer than two colons are skipped. The path is everything after the second colon,
    // so any colons inside it are kept.
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string group = line.substr(second + 1);
    // An empty controller list is the unified-hierarchy line, of the form "0::/path".
    if (controllers.empty()) {
      // The unified hierarchy: mounted at the root itself, or under "unified" beside v1 ones.
      take(smallestUpwards(cgroupRoot, group, "memory.max"));
      // Both mounts are tried. One that does not exist gives none and changes nothing.
      take(smallestUpwards(cgroupRoot / "unified", group, "memory.max"));
    } else {
      std::istringstream names(controllers);
      std::string name;
      while (std::getline(names, name, ',')) {
        // A line whose comma-joined controllers include memory, such as "cpu,memory", uses the v1
        // memory mount.
        if (name == "memory") take(smallestUpwards(cgroupRoot / "memory", group, "memory.limit_in_bytes"));
      }
    }
  }
  return smallest;
}

uint64_t physicalMemory(const fs::path& cgroupRoot, const std::string& selfCgroup) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  // A failed sysconf gives 0, and the minimum with any limit is then 0 too.
  const uint64_t machine = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
  const std::optional<uint64_t> limit = cgroupMemoryLimit(cgroupRoot, selfCgroup);
  return limit ? std::min(machine, *limit) : machine;
}

uint64_t physicalMemory() {
  std::ifstream self("/proc/self/cgroup");
  std::stringstream text;
  text << self.rdbuf();
  // A /proc/self/cgroup that cannot be opened leaves the text empty, which means no limit and only
  // the machine's size.
  return physicalMemory("/sys/fs/cgroup", text.str());
}

}  // namespace tavik::platform
