#pragma once

// How many processors this process may keep busy: the CPUs it may run on (its
// affinity, as taskset or a container's cpuset leaves it), at most the CPU time
// its control group grants (a quota of 150 ms per 100 ms period is 2 cores'
// worth). Thread pools are sized by it rather than by the machine's core count:
// a daemon pinned to 2 of 8 cores that runs 8 busy threads only makes them take
// turns.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::cores {

// The processors this process may use, at least 1. The affinity is asked afresh
// each time (it may change while the process runs), the quota once.
std::size_t usable();

// The CPUs the calling thread may run on (sched_getaffinity), at least 1.
std::size_t allowedCPUs();

// The whole processors a control group's quota amounts to (rounded up), none when
// it sets no limit. From cgroup v2's cpu.max ("max 100000", "150000 100000"), or
// from cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none).
std::optional<std::size_t> quotaFromCPUMax(std::string_view cpuMax);
std::optional<std::size_t> quotaFromCFS(std::string_view quota, std::string_view period);

// The least quota set on this process's control group or on any group above it,
// for the CPU controller of either version; none when there is none or it cannot
// be read.
std::optional<std::size_t> controlGroupQuota();
// The same from the texts of /proc/self/cgroup and /proc/self/mountinfo; the
// quota files are read below the mount points these name.
std::optional<std::size_t> controlGroupQuota(std::string_view groups, std::string_view mounts);

}  // namespace qm::cores
