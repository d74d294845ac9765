/*
 * Checks the count of cores that digests may use, from bare arithmetic up to the running machine.
 * The quota division and the free-CPU estimate are called as plain functions on literal values.
 * The quota walk gets a membership text and a small control-group tree written to a scratch
 * folder, which is emptied before each case so that no file of one case can answer for the next.
 * Only the last test depends on the machine it runs on, so it checks bounds instead of an exact
 * count.
 */
#include "download/digest/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quillsum::download::digest {
namespace {

TEST(usableCores, quotaInWholeCores) {
  // No quota is std::nullopt, not a count: -1 is how version 1 control groups write "unlimited",
  // and 0 is treated the same way.
  EXPECT_EQ(quotaCores(-1, 100000), std::nullopt);
  EXPECT_EQ(quotaCores(0, 100000), std::nullopt);
  EXPECT_EQ(quotaCores(50000, 100000), 1);   // half a core is still one
  // 2.5 rounds down to 2. Only a share below one core, as in the line above, is raised, to 1.
  EXPECT_EQ(quotaCores(250000, 100000), 2);  // CPUQuota=250%
  EXPECT_EQ(quotaCores(400000, 100000), 4);
  // A period of 0 cannot be divided by, so it yields no quota.
  EXPECT_EQ(quotaCores(100000, 0), std::nullopt);
}

// A control-group tree in a scratch folder, laid out as the kernel mounts
// it, so the walk reads real files.
class cgroupTree : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID and test name keep test processes that run side by side out of each other's
    // folders.
    root = std::filesystem::temp_directory_path() /
           ("quillsum-cgroup-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }

  // The parent folders come first because std::ofstream creates none. The stream is a temporary,
  // so the text is flushed and the file closed before the walk reads it.
  void put(const std::filesystem::path& rel, std::string_view text) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }

  std::filesystem::path root;
};

TEST_F(cgroupTree, readsTheTightestQuotaAlongTheWay) {
  struct testCase {
    std::string_view name;
    std::vector<std::pair<std::string_view, std::string_view>> files;
    // In the format of /proc/self/cgroup: hierarchy number, controllers, path. Version 2 has
    // number 0 and an empty controller list.
    std::string_view membership;
    std::optional<int> want;
  };
  // The smallest quota on the path wins: 200000/100000 on the slice gives 2 and 800000/100000 on
  // the unit gives 8, so 2 is wanted. The container case has only the root's 150000/100000, which
  // is 1.5 and rounds down to 1.
  const testCase cases[] = {
      {"v2, no quota anywhere",
       {{"cgroup.controllers", "cpu"},
        {"cpu.max", "max 100000\n"},
        {"system.slice/q.service/cpu.max", "max 100000\n"}},
       "0::/system.slice/q.service\n",
       std::nullopt},
      {"v2, the unit's CPUQuota=300%",
       {{"cgroup.controllers", "cpu"},
        {"system.slice/q.service/cpu.max", "300000 100000\n"}},
       "0::/system.slice/q.service\n",
       3},
      {"v2, the slice above is tighter",
       {{"cgroup.controllers", "cpu"},
        {"batch.slice/cpu.max", "200000 100000\n"},
        {"batch.slice/q.service/cpu.max", "800000 100000\n"}},
       "0::/batch.slice/q.service\n",
       2},
      {"v2 in a container: the host's path is not there, the root is",
       {{"cgroup.controllers", "cpu"}, {"cpu.max", "150000 100000\n"}},
       "0::/kubepods/pod1/abc\n",
       1},
      {"v2 beside v1, under unified",
       {{"unified/cgroup.controllers", "cpu"},
        {"unified/q/cpu.max", "500000 100000\n"}},
       "1:name=systemd:/q\n0::/q\n",
       5},
      {"v1 cpu,cpuacct",
       {{"cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000\n"},
        {"cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/docker/x\n",
       2},
      {"v1 without a quota",
       {{"cpu/cpu.cfs_quota_us", "-1\n"},
        {"cpu/cpu.cfs_period_us", "100000\n"}},
       "2:cpuacct:/\n1:cpu:/\n",
       std::nullopt},
      {"unreadable values are no quota",
       {{"cgroup.controllers", "cpu"}, {"cpu.max", "lots\n"}},
       "0::/\n",
       std::nullopt},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // SetUp() runs once for the whole table, so without this a cgroup.controllers file from a
    // version 2 case would still lie in the tree of a version 1 case.
    std::filesystem::remove_all(root);
    for (const auto& [rel, text] : tc.files) put(rel, text);
    EXPECT_EQ(cgroupQuotaCores(tc.membership, root), tc.want);
  }
}

TEST(usableCores, freeCPUsFromTheMachinesBusyTimeLessOurOwn) {
  // The fourth and fifth numbers, idle and iowait, are left out of the sum. At 100 ticks a second
  // the rest makes 38975.15 seconds.
  EXPECT_EQ(
      machineBusySeconds(
          "cpu  3136884 0 422248 2340294 15153 0 37408 300975 0 0\n", 100),
      (3136884 + 422248 + 37408 + 300975) / 100.0);
  // A line for a single CPU, a line with too few fields and a field that is no number each give no
  // value, not a partial sum.
  EXPECT_EQ(machineBusySeconds("cpu0 1 2 3 4 5 6 7 8\n", 100), std::nullopt);
  EXPECT_EQ(machineBusySeconds("cpu  1 2 3\n", 100), std::nullopt);
  EXPECT_EQ(machineBusySeconds("cpu  1 2 x 4 5 6 7 8\n", 100), std::nullopt);
  // 15 CPUs for 0.5 s: others used 5 CPUs (2.5 s of the 4 s the machine was
  // busy; this process the other 1.5 s), so 10 are left.
  EXPECT_EQ(freeCPUs(15, 4.0, 1.5, 0.5), 10);
  EXPECT_EQ(freeCPUs(15, 4.6, 1.5, 0.5), 8);   // 6.2 busy: 8 whole CPUs free
  EXPECT_EQ(freeCPUs(15, 20.0, 0.0, 1.0), 0);  // oversubscribed
  EXPECT_EQ(freeCPUs(15, 1.0, 1.0, 1.0), 15);  // only this process ran
  EXPECT_EQ(freeCPUs(15, 1.0, 1.0, 0.0), 0);
}

TEST(usableCores, neverMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process ID 0 asks about the calling thread.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_GE(usableCores(), 1);
  EXPECT_LE(usableCores(), CPU_COUNT(&set));
}

}  // namespace
}  // namespace quillsum::download::digest
