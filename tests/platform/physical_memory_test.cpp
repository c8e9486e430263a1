/*
 * Tests the control-group memory limit reader and physicalMemory against fake cgroup trees in a
 * scratch folder. Each CgroupCase writes files under the root and passes a listing in the form of
 * /proc/self/cgroup. The expected limit is the smallest one found from the process's group up to
 * the root, or nullopt when none is set or parsable. physicalMemory is expected to return the
 * lesser of that limit and the machine's memory.
 */
#include "platform/physical_memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "tests/support/scratch_folder.h"

namespace tavik::platform {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kGiB = uint64_t{1} << 30;

struct CgroupCase {
  const char* name;
  // Keys are paths relative to the scratch root; the test creates parent folders as needed.
  std::map<std::string, std::string> files;  // path under the root -> contents
  // Lines of id:controllers:path. The "0::" line names the v2 group, and other lines name v1
  // controllers.
  const char* selfCgroup;
  std::optional<uint64_t> limit;
};
void PrintTo(const CgroupCase& c, std::ostream* out) { *out << c.name; }

class CgroupLimit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(CgroupLimit, IsTheSmallestOnThePathToTheRoot) {
  testsupport::ScratchFolder root("tavik-cgroup");
  for (const auto& [path, text] : GetParam().files) {
    fs::create_directories((root / path).parent_path());
    // Each file ends with a newline, so the reader must accept one after the number.
    std::ofstream(root / path) << text << "\n";
  }
  EXPECT_EQ(cgroupMemoryLimit(root.root(), GetParam().selfCgroup), GetParam().limit);
}

// The limits written as decimal text; 4 GiB is 4294967296.
const std::string k4GiB = std::to_string(4 * kGiB);
const std::string k6GiB = std::to_string(6 * kGiB);

// In V2ParentIsSmaller, group a/b allows 6 GiB but its parent a allows 4, so 4 GiB is expected. v1
// limits sit under the memory controller's folder in memory.limit_in_bytes. The text "max" and
// unparsable text give no limit.
INSTANTIATE_TEST_SUITE_P(
    PhysicalMemory, CgroupLimit,
    ::testing::Values(
        CgroupCase{"V2Limit", {{"app/memory.max", k4GiB}}, "0::/app\n", 4 * kGiB},
        CgroupCase{"V2Unlimited", {{"app/memory.max", "max"}}, "0::/app\n", std::nullopt},
        CgroupCase{"V2ParentIsSmaller",
                   {{"a/memory.max", k4GiB}, {"a/b/memory.max", k6GiB}}, "0::/a/b\n", 4 * kGiB},
        CgroupCase{"V2BesideV1", {{"unified/app/memory.max", k4GiB}}, "1:cpu:/\n0::/app\n", 4 * kGiB},
        CgroupCase{"V1Limit", {{"memory/app/memory.limit_in_bytes", k4GiB}}, "4:memory:/app\n0::/\n", 4 * kGiB},
        CgroupCase{"V1WithOtherControllersOnTheLine",
                   {{"memory/app/memory.limit_in_bytes", k6GiB}}, "3:cpu,memory:/app\n", 6 * kGiB},
        CgroupCase{"V1UnlimitedIsTheLargestPageValue",
                   {{"memory/app/memory.limit_in_bytes", "9223372036854771712"}}, "4:memory:/app\n", std::nullopt},
        CgroupCase{"NamespacedPathFallsBackToTheMount",
                   {{"memory/memory.limit_in_bytes", k4GiB}}, "4:memory:/outside/view\n", 4 * kGiB},
        CgroupCase{"NoFilesAtAll", {}, "0::/app\n", std::nullopt},
        CgroupCase{"Garbage", {{"app/memory.max", "lots"}}, "0::/app\n", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicalMemory, AControlGroupLimitBelowTheMachinesMemoryWins) {
  // The machine's memory is page count times page size, the figure physicalMemory is expected
  // never to exceed.
  const uint64_t machine = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  testsupport::ScratchFolder root("tavik-cgroup");
  fs::create_directories(root / "app");
  std::ofstream(root / "app/memory.max") << machine / 2 << "\n";
  // Half the machine is the smaller value and wins; twice the machine is capped at the machine.
  EXPECT_EQ(physicalMemory(root.root(), "0::/app\n"), machine / 2);
  std::ofstream(root / "app/memory.max") << machine * 2 << "\n";
  EXPECT_EQ(physicalMemory(root.root(), "0::/app\n"), machine);
  // With no arguments it reads the real system, which can only give a positive value no greater
  // than the machine.
  EXPECT_LE(physicalMemory(), machine);
  EXPECT_GT(physicalMemory(), 0u);
}

TEST(PhysicalMemory, RamGiBRoundsDown) {
  // 6 GiB minus one byte gives 5, because the division truncates rather than rounds.
  EXPECT_EQ(ramGiB(6 * kGiB - 1), 5u);
  EXPECT_EQ(ramGiB(6 * kGiB), 6u);
  EXPECT_EQ(ramGiB(kGiB - 1), 0u);
}

}  // namespace
}  // namespace tavik::platform
