// The CPUs the tool's threads may take, on both builds: how many the process
// may use, and how many of them the threads besides the walk's take now.
// The walk's thread, which sleeps or writes, is not counted.
#pragma once

#include <cstddef>

// How many CPUs the process may use, at least 1. POSIX: the CPUs of its
// affinity mask, fewer where a cgroup's CPU quota allows less time
// (posix/system/cpu_quota.h); Windows: the CPUs of its affinity mask, fewer where
// a job object's hard CPU rate cap allows less (windows/system/cpu_budget.cpp).
std::size_t UsableCpuCount();

// The threads that the tool runs besides the walk's, counted for the whole
// process: the readers ahead of the walk while they fill a batch, the
// workers that read while a directory is listed, the scan's workers on the
// ranges of a large file. Each part that starts threads adds them as they
// start and takes them off as they end (a negative `change`), so that the
// threads started later are as many as the CPUs leave: never more threads
// at once than CPUs the process may use.
void CountBusyThreads(std::ptrdiff_t change);
std::size_t BusyThreads();

// How many more threads may start now: UsableCpuCount() (worked out once a
// run) less the helper threads running; 0 when none.
std::size_t IdleCpus();
