// The CPUs the process may use (cpu_budget.h).
#include "posix/cpu_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// The whole of a small file; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path)
{
    std::string text;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr)
        return text;
    char block[4096];
    // Read block by block until nothing comes, because files under /proc do not tell their length
    // beforehand.
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, got);
    std::fclose(file);
    return text;
}

// Empty parts between separators are kept, so field positions hold: "a,,b" gives three parts. A
// separator at the very end adds none, and empty text gives no parts.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    return parts;
}

// Compares whole items: "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool ListHas(const std::string& list, const char* item)
{
    for (const std::string& part : Split(list, ','))
        if (part == item)
            return true;
    return false;
}

// Rounds up, so a part of a CPU counts as one: 150000 over 100000 gives 249999 / 100000 = 2. The
// result 0 means no limit, which is also where the -1 of cgroup v1 ends.
std::size_t CpusOfQuota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<std::size_t>((quota + period - 1) / period);
}

// cgroup v2: "max 100000" (no limit) or "QUOTA PERIOD".
std::size_t CpusOfCpuMax(const std::string& text)
{
    std::istringstream stream(text);
    std::string quota;
    long long period = 0;
    // Empty text, as from a file that could not be read, fails the extraction and counts as no
    // limit.
    if (!(stream >> quota >> period) || quota == "max")
        return 0;
    return CpusOfQuota(std::atoll(quota.c_str()), period);
}

// cgroup v1: cpu.cfs_quota_us is -1 where no limit is set.
std::size_t CpusOfCfs(const std::string& directory)
{
    const std::string quota = ReadSmallFile(directory + "/cpu.cfs_quota_us");
    const std::string period = ReadSmallFile(directory + "/cpu.cfs_period_us");
    if (quota.empty() || period.empty())
        return 0;
    return CpusOfQuota(std::atoll(quota.c_str()), std::atoll(period.c_str()));
}

struct Hierarchy {
    bool found = false;
    std::string path;   // the process's cgroup, from /proc/self/cgroup
    std::string root;   // the mount's root within the hierarchy
    std::string mount;  // where it is mounted
};

// The smallest limit on the cgroup `hierarchy.path` and each cgroup above
// it that the mount shows; 0 when none is set.
template <typename Limit>
std::size_t SmallestLimit(const Hierarchy& hierarchy, const std::string& root, Limit limit_of)
{
    if (!hierarchy.found || hierarchy.mount.empty())
        return 0;
    std::string relative = hierarchy.path;
    if (hierarchy.root != "/") {
        if (relative.compare(0, hierarchy.root.size(), hierarchy.root) != 0)
            return 0;  // the cgroup lies outside what is mounted
        // Makes the path relative to the mount: root "/a" and path "/a/b" leave "/b".
        relative.erase(0, hierarchy.root.size());
    }
    std::size_t smallest = 0;
    for (;;) {
        // Turns the path "/" into the empty string, which stands for the mount point itself.
        while (!relative.empty() && relative.back() == '/')
            relative.pop_back();
        const std::size_t limit = limit_of(root + hierarchy.mount + relative);
        // A 0 from limit_of sets no limit, so it must not win as the smallest.
        if (limit > 0 && (smallest == 0 || limit < smallest))
            smallest = limit;
        if (relative.empty())
            return smallest;
        // Goes one level up: "/a/b" becomes "/a", then the empty string, whose limit is still read
        // before the loop returns.
        relative.erase(relative.rfind('/'));
    }
}

}  // namespace

// Works on the texts of the two files; `root` is put before each mount point, and is empty for the
// running system.
std::size_t CgroupCpuLimit(const std::string& cgroup, const std::string& mountinfo, const std::string& root)
{
    Hierarchy v2;
    Hierarchy v1;
    for (const std::string& line : Split(cgroup, '\n')) {
        // hierarchy-ID:controller-list:cgroup-path
        const std::size_t first = line.find(':');
        // A line without a first colon carries npos over to the check below instead of searching
        // on from it.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string id = line.substr(0, first);
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // cgroup v2 has the line "0::/path", with no controllers; a v1 line names its own, as in
        // "4:cpu,cpuacct:/path".
        if (id == "0" && controllers.empty())
            v2 = {true, line.substr(second + 1), "", ""};
        else if (ListHas(controllers, "cpu"))
            v1 = {true, line.substr(second + 1), "", ""};
    }
    for (const std::string& line : Split(mountinfo, '\n')) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        const std::vector<std::string> fields = Split(line, ' ');
        // The number of optional fields varies, so type and options are counted from the "-". At
        // least four fields from it on keep dash[3] in range, and five in all cover fields[4].
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4)
            continue;
        const std::string& type = dash[1];
        const std::string& options = dash[3];
        // The empty mount test keeps the first mount that fits; later ones are passed over.
        if (type == "cgroup2" && v2.found && v2.mount.empty()) {
            v2.root = fields[3];
            v2.mount = fields[4];
        } else if (type == "cgroup" && v1.found && v1.mount.empty() && ListHas(options, "cpu")) {
            v1.root = fields[3];
            v1.mount = fields[4];
        }
    }
    const std::size_t limit_v2 = SmallestLimit(v2, root, [](const std::string& directory) {
        return CpusOfCpuMax(ReadSmallFile(directory + "/cpu.max"));
    });
    const std::size_t limit_v1 = SmallestLimit(v1, root, CpusOfCfs);
    // With a 0 on either side the larger is the only real limit: 0 and 3 give 3. With both set the
    // tighter holds: 2 and 4 give 2.
    if (limit_v2 == 0 || limit_v1 == 0)
        return std::max(limit_v2, limit_v1);
    return std::min(limit_v2, limit_v1);
}

std::size_t UsableCpuCount()
{
    std::size_t cpus = 1;
#if defined(__linux__)
    // The kernel answers EINVAL when the set is smaller than its own CPU mask, so the size doubles
    // from 1024 up to 1048576 CPUs. Any other failure ends the loop with the count left at 1.
    for (std::size_t set_size = 1024; set_size <= 1024 * 1024; set_size *= 2) {
        cpu_set_t* set = CPU_ALLOC(set_size);
        if (set == nullptr)
            break;
        const std::size_t bytes = CPU_ALLOC_SIZE(set_size);
        const bool had = sched_getaffinity(0, bytes, set) == 0;
        if (had)
            cpus = static_cast<std::size_t>(std::max(1, CPU_COUNT_S(bytes, set)));
        CPU_FREE(set);
        if (had || errno != EINVAL)
            break;
    }
#else
    cpus = static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
#endif
    const std::size_t limit =
        CgroupCpuLimit(ReadSmallFile("/proc/self/cgroup"), ReadSmallFile("/proc/self/mountinfo"), "");
    return limit > 0 ? std::min(cpus, limit) : cpus;
}

namespace {

std::atomic<std::ptrdiff_t> helper_threads{0};

}  // namespace

// Takes a positive change for threads added and a negative one for threads gone. Relaxed order is
// enough for a bare count that guards no other data.
void CountHelperThreads(std::ptrdiff_t change)
{
    helper_threads.fetch_add(change, std::memory_order_relaxed);
}

std::size_t HelperThreadsRunning()
{
    // A sum below zero is held at 0, since the cast to an unsigned type would make it huge.
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, helper_threads.load(std::memory_order_relaxed)));
}

std::size_t CpusLeftForHelpers()
{
    // Worked out on the first call and kept, so a later change of affinity or quota is not seen.
    static const std::size_t usable = UsableCpuCount();
    const std::size_t running = HelperThreadsRunning();
    // Compared before subtracting, as the unsigned difference would wrap: 4 usable and 5 running
    // give 0.
    return usable > running ? usable - running : 0;
}
