// How many CPUs the process may use on POSIX (UsableCpuCount, threads/cpu_budget.h):
// the CPUs of its affinity mask (sched_getaffinity), fewer where a cgroup's
// CPU quota allows less time than that (cgroup v2 cpu.max, cgroup v1
// cpu.cfs_quota_us over cpu.cfs_period_us, on the process's own cgroup and
// each one above it).
#pragma once

#include <cstddef>
#include <string>

#include "threads/cpu_budget.h"

// The CPUs that the quotas allow, rounded up (a quota of 1.5 CPUs allows
// 2); 0 when no quota is set. `cgroup` and `mountinfo` are the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `root` is put in front of
// every path read (empty: the real file system), so that a test can lay the
// files out in a directory of its own.
std::size_t CgroupCpuLimit(const std::string& cgroup, const std::string& mountinfo, const std::string& root);
