// The count of the tool's helper threads (threads/cpu_budget.h), the same on both
// builds; each build works out UsableCpuCount on its own.
#include "threads/cpu_budget.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<std::ptrdiff_t> helper_threads{0};

}  // namespace

void CountBusyThreads(std::ptrdiff_t change)
{
    helper_threads.fetch_add(change, std::memory_order_relaxed);
}

std::size_t BusyThreads()
{
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, helper_threads.load(std::memory_order_relaxed)));
}

std::size_t IdleCpus()
{
    static const std::size_t usable = UsableCpuCount();
    const std::size_t running = BusyThreads();
    return usable > running ? usable - running : 0;
}
