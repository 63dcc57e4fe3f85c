// How many CPUs the process may use on Windows (threads/cpu_budget.h): the CPUs of
// its affinity mask, fewer where a job object's hard CPU rate cap allows
// less.
#include "threads/cpu_budget.h"

#include <algorithm>
#include <bit>

#include <windows.h>

std::size_t UsableCpuCount()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::size_t cpus = 1;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
        cpus = static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
    // A job object's hard cap: CpuRate is in hundredths of a percent of all
    // the machine's processors.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate = {};
    if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof(rate), nullptr) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
        SYSTEM_INFO system_info;
        GetSystemInfo(&system_info);
        const std::size_t capped =
            (static_cast<std::size_t>(rate.CpuRate) * system_info.dwNumberOfProcessors + 9999) / 10000;
        cpus = std::clamp<std::size_t>(capped, 1, cpus);
    }
    return cpus;
}
