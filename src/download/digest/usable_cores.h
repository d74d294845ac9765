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

// How many of this machine's online CPUs other programs leave free: the
// CPU time the whole machine spent busy (/proc/stat) less this process's
// own, averaged since the sample before, which is at least 200 ms old (in
// between, the last answer stands); the first call takes a window of 50 ms
// and sleeps for it (the load average lags by a minute). None when
// /proc/stat cannot be read. Safe for concurrent use.
std::optional<int> freeCPUsNow();

// From now on freeCPUsNow() answers `n` (none: reads the machine again).
// Only a test sets it: whether a shared machine has free CPUs at the moment
// a stream starts is not something a test can stage.
void pretendFreeCPUs(std::optional<int> n);

// The whole machine's busy CPU time in /proc/stat's first line ("cpu ..."):
// user, nice, system, irq, softirq and steal, in seconds.
std::optional<double> machineBusySeconds(std::string_view procStat,
                                         long ticksPerSecond);

// CPUs left free by other programs over a window in which the machine was
// busy for `machineBusy` CPU seconds, `ownBusy` of them this process's.
int freeCPUs(int online, double machineBusy, double ownBusy, double seconds);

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
