// How many CPUs the process may use: the CPUs of its affinity mask
// (sched_getaffinity), fewer where a cgroup's CPU quota allows less time
// than that (cgroup v2 cpu.max, cgroup v1 cpu.cfs_quota_us over
// cpu.cfs_period_us, on the process's own cgroup and each one above it).
#pragma once

#include <cstddef>
#include <string>

// At least 1.
std::size_t UsableCpuCount();

// The CPUs that the quotas allow, rounded up (a quota of 1.5 CPUs allows
// 2); 0 when no quota is set. `cgroup` and `mountinfo` are the texts of
// /proc/self/cgroup and /proc/self/mountinfo; `root` is put in front of
// every path read (empty: the real file system), so that a test can lay the
// files out in a directory of its own.
std::size_t CgroupCpuLimit(const std::string& cgroup, const std::string& mountinfo, const std::string& root);

// The threads that the tool runs besides the walk's, counted for the whole
// process: the scan's workers on the ranges of a large file
// (posix/range_scan.cpp), and whatever else is counted in. Each part that
// starts threads adds them as they start and takes them off as they end
// (a negative `change`), so that the threads started later are as many as
// the CPUs leave: never more threads at once than CPUs the process may use.
void CountHelperThreads(std::ptrdiff_t change);
std::size_t HelperThreadsRunning();

// How many more threads may start now: UsableCpuCount() (worked out once a
// run) less the helper threads running; 0 when none.
std::size_t CpusLeftForHelpers();
