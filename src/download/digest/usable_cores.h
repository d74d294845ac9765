#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillsum::download::digest {

// How many cores this process may keep busy at once: the CPUs of its
// affinity mask (taskset, a unit's CPUAffinity=), fewer when its control
// group's CPU quota (a unit's CPUQuota=, a container's CPU limit) allows
// less, and at least one. Read once, on first use; safe for concurrent use.
int usableCores();

// How many of this machine's online CPUs no thread is running on at this
// moment (any process's; /proc/loadavg's count of runnable threads, which
// includes the caller), or none when that cannot be read. A sample, not an
// average: it is read once per decision and may be off by a thread or two.
std::optional<int> idleCPUsNow();

// From now on idleCPUsNow() answers `n` (none: reads the machine again).
// Only a test sets it: whether a shared machine has idle CPUs at the moment
// a stream starts is not something a test can stage.
void pretendIdleCPUs(std::optional<int> n);

// The same from the text of /proc/loadavg and the online CPU count.
std::optional<int> idleCPUs(std::string_view loadavg, int online);

// The whole cores a quota of `quota` per `period` microseconds allows,
// rounded down and at least one; none when the quota is unlimited (-1 or
// "max") or unreadable.
std::optional<int> quotaCores(std::int64_t quota, std::int64_t period);

// The tightest CPU quota along the process's control groups, as
// /proc/self/cgroup lists them (`membership`), read from the hierarchy
// mounted at `root` (normally /sys/fs/cgroup): cgroup v2's cpu.max and
// v1's cpu.cfs_quota_us and cpu.cfs_period_us, in the group itself and each
// group above it. None when no group sets one.
std::optional<int> cgroupQuotaCores(std::string_view membership,
                                    const std::filesystem::path& root);

}  // namespace quillsum::download::digest
