// The CPUs the process may use on POSIX (posix/system/cpu_quota.h).
//
// The cgroup files are read as untrusted text: a line that does not parse,
// a number out of range, a path that does not lie under the mount's root or
// climbs out of it with "..", a file too long to be a cgroup file: each
// gives no limit, and nothing here throws to the caller (memory that runs
// out while the files are read gives no limit either).
#include "posix/system/cpu_quota.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

namespace {

// What the files may hold at most; a longer one is not what it claims to be
// and is read as empty.
constexpr std::size_t LIMIT_FILE_BYTES = 4 * 1024;               // cpu.max, cpu.cfs_*_us: a line
constexpr std::size_t CGROUP_FILE_BYTES = 1024 * 1024;           // /proc/self/cgroup: a line a hierarchy
constexpr std::size_t MOUNTINFO_FILE_BYTES = 64 * 1024 * 1024;   // a line a mount, for every mount

// The whole of a small file; empty when it cannot be read or holds more
// than `limit` bytes. Read straight into the text, a block at a time: the
// first call may come on the walk's thread under a small stack limit, with
// a few KiB to spare. Throws only std::bad_alloc.
std::string ReadSmallFile(const std::string& path, std::size_t limit)
{
    constexpr std::size_t BLOCK_BYTES = 4096;
    std::string text;
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return text;
    for (;;) {
        const std::size_t used = text.size();
        try {
            text.resize(used + BLOCK_BYTES);
        } catch (...) {
            close(descriptor);
            throw;
        }
        const ssize_t got = read(descriptor, text.data() + used, BLOCK_BYTES);
        text.resize(used + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0 || text.size() > limit) {
            if (got != 0)
                text.clear();
            break;
        }
    }
    close(descriptor);
    return text;
}

// Cuts the text before the next `separator` off `text` and returns it; the
// whole of `text` when there is none.
std::string_view TakeUntil(std::string_view& text, char separator)
{
    const std::size_t end = text.find(separator);
    const std::string_view part = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return part;
}

bool ListHas(std::string_view list, std::string_view item)
{
    while (!list.empty())
        if (TakeUntil(list, ',') == item)
            return true;
    return false;
}

// The text without white space at either end.
std::string_view Trimmed(std::string_view text)
{
    const std::string_view space = " \t\n\r";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A decimal number that is the whole of `text`, optionally signed; false
// for anything else, a number out of range included.
bool ParseNumber(std::string_view text, long long* value)
{
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, *value);
    return error == std::errc() && stop == end;
}

// The CPUs that `quota` in every `period` allows, rounded up; 0 when either
// is not positive.
std::size_t CpusOfQuota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    const auto cpus = static_cast<unsigned long long>(quota / period + (quota % period != 0 ? 1 : 0));
    return static_cast<std::size_t>(std::min<unsigned long long>(cpus, std::numeric_limits<std::size_t>::max()));
}

// cgroup v2: "max 100000" (no limit) or "QUOTA PERIOD".
std::size_t CpusOfCpuMax(const std::string& text)
{
    std::string_view line = Trimmed(text);
    const std::string_view quota = TakeUntil(line, ' ');
    long long quota_value = 0;
    long long period_value = 0;
    if (quota == "max" || !ParseNumber(quota, &quota_value) || !ParseNumber(Trimmed(line), &period_value))
        return 0;
    return CpusOfQuota(quota_value, period_value);
}

// cgroup v1: cpu.cfs_quota_us is -1 where no limit is set.
std::size_t CpusOfCfs(const std::string& directory)
{
    long long quota = 0;
    long long period = 0;
    if (!ParseNumber(Trimmed(ReadSmallFile(directory + "/cpu.cfs_quota_us", LIMIT_FILE_BYTES)), &quota) ||
        !ParseNumber(Trimmed(ReadSmallFile(directory + "/cpu.cfs_period_us", LIMIT_FILE_BYTES)), &period))
        return 0;
    return CpusOfQuota(quota, period);
}

// A field of mountinfo as the path it stands for: the kernel writes a
// space, tab, line feed and backslash as \040, \011, \012 and \134.
std::string Unescaped(std::string_view field)
{
    std::string text;
    for (std::size_t at = 0; at < field.size(); ++at) {
        if (field[at] == '\\' && at + 3 < field.size() && field[at + 1] >= '0' && field[at + 1] <= '3' &&
            field[at + 2] >= '0' && field[at + 2] <= '7' && field[at + 3] >= '0' && field[at + 3] <= '7') {
            text += static_cast<char>((field[at + 1] - '0') * 64 + (field[at + 2] - '0') * 8 + (field[at + 3] - '0'));
            at += 3;
        } else {
            text += field[at];
        }
    }
    return text;
}

// `path` without the slashes at its end ("/" becomes "").
std::string_view WithoutTrailingSlashes(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// True when the absolute cgroup path `path` is `root` or lies under it:
// equal to it, or continuing it with '/' ("/groupab" is not under
// "/groupa"). Both are without trailing slashes.
bool IsUnder(std::string_view path, std::string_view root)
{
    return path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '/');
}

// A cgroup path that can be placed: absolute, and no ".." that would climb
// out of the mount (a process outside its cgroup namespace's root sees one).
bool IsPlaceable(std::string_view path)
{
    if (path.empty() || path.front() != '/')
        return false;
    while (!path.empty())
        if (TakeUntil(path, '/') == "..")
            return false;
    return true;
}

struct Hierarchy {
    bool found = false;
    std::string path;   // the process's cgroup, from /proc/self/cgroup, without trailing slashes
    std::string root;   // the mount's root within the hierarchy, without trailing slashes
    bool mounted = false;
    std::string mount;  // where it is mounted, without trailing slashes ("" for "/")
};

// The smallest limit on the cgroup `hierarchy.path` and each cgroup above
// it that the mount shows; 0 when none is set or the cgroup cannot be
// placed under the mount.
template <typename Limit>
std::size_t SmallestLimit(const Hierarchy& hierarchy, const std::string& root, Limit limit_of)
{
    if (!hierarchy.found || !hierarchy.mounted || !IsUnder(hierarchy.path, hierarchy.root))
        return 0;
    // Empty, or starting with '/': every cut below finds a slash.
    std::string relative = hierarchy.path.substr(hierarchy.root.size());
    std::size_t smallest = 0;
    for (;;) {
        relative.resize(WithoutTrailingSlashes(relative).size());
        const std::size_t limit = limit_of(root + hierarchy.mount + relative);
        if (limit > 0 && (smallest == 0 || limit < smallest))
            smallest = limit;
        if (relative.empty())
            return smallest;
        relative.resize(relative.rfind('/'));
    }
}

std::size_t CgroupCpuLimitOrThrow(const std::string& cgroup, const std::string& mountinfo, const std::string& root)
{
    Hierarchy v2;
    Hierarchy v1;
    std::string_view cgroup_lines = cgroup;
    while (!cgroup_lines.empty()) {
        // hierarchy-ID:controller-list:cgroup-path
        std::string_view line = TakeUntil(cgroup_lines, '\n');
        const std::size_t colons = static_cast<std::size_t>(std::count(line.begin(), line.end(), ':'));
        if (colons < 2)
            continue;
        const std::string_view id = TakeUntil(line, ':');
        const std::string_view controllers = TakeUntil(line, ':');
        const std::string_view path = line;  // the rest, colons and all
        Hierarchy* hierarchy = nullptr;
        if (id == "0" && controllers.empty())
            hierarchy = &v2;
        else if (ListHas(controllers, "cpu"))
            hierarchy = &v1;
        if (hierarchy == nullptr || hierarchy->found)
            continue;
        hierarchy->found = IsPlaceable(path);
        hierarchy->path = WithoutTrailingSlashes(path);
    }
    std::string_view mount_lines = mountinfo;
    while (!mount_lines.empty() && ((v2.found && !v2.mounted) || (v1.found && !v1.mounted))) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
        std::string_view line = TakeUntil(mount_lines, '\n');
        constexpr std::size_t ROOT_FIELD = 3;
        constexpr std::size_t MOUNT_FIELD = 4;
        constexpr std::size_t FIRST_OPTIONAL_FIELD = 6;
        std::string_view fields[MOUNT_FIELD + 1];
        std::size_t count = 0;
        for (; count < FIRST_OPTIONAL_FIELD && !line.empty(); ++count) {
            const std::string_view field = TakeUntil(line, ' ');
            if (count <= MOUNT_FIELD)
                fields[count] = field;
        }
        if (count < FIRST_OPTIONAL_FIELD)
            continue;
        // The optional fields end at a field that is a lone dash.
        while (!line.empty() && TakeUntil(line, ' ') != "-") {
        }
        const std::string_view type = TakeUntil(line, ' ');
        TakeUntil(line, ' ');  // the source
        const std::string_view options = TakeUntil(line, ' ');
        Hierarchy* hierarchy = nullptr;
        if (type == "cgroup2")
            hierarchy = &v2;
        else if (type == "cgroup" && ListHas(options, "cpu"))
            hierarchy = &v1;
        if (hierarchy == nullptr || !hierarchy->found || hierarchy->mounted)
            continue;
        // A mount whose root the cgroup does not lie under shows none of
        // its limits: another mount of the hierarchy may.
        const std::string mount_root = Unescaped(fields[ROOT_FIELD]);
        const std::string mount_point = Unescaped(fields[MOUNT_FIELD]);
        if (mount_root.empty() || mount_root.front() != '/' || mount_point.empty() ||
            !IsUnder(hierarchy->path, WithoutTrailingSlashes(mount_root)))
            continue;
        hierarchy->root = WithoutTrailingSlashes(mount_root);
        hierarchy->mount = WithoutTrailingSlashes(mount_point);
        hierarchy->mounted = true;
    }
    const std::size_t limit_v2 = SmallestLimit(v2, root, [](const std::string& directory) {
        return CpusOfCpuMax(ReadSmallFile(directory + "/cpu.max", LIMIT_FILE_BYTES));
    });
    const std::size_t limit_v1 = SmallestLimit(v1, root, CpusOfCfs);
    if (limit_v2 == 0 || limit_v1 == 0)
        return std::max(limit_v2, limit_v1);
    return std::min(limit_v2, limit_v1);
}

}  // namespace

std::size_t CgroupCpuLimit(const std::string& cgroup, const std::string& mountinfo, const std::string& root)
{
    try {
        return CgroupCpuLimitOrThrow(cgroup, mountinfo, root);
    } catch (...) {
        return 0;  // memory ran out: a limit that cannot be read is none
    }
}

std::size_t UsableCpuCount()
{
    std::size_t cpus = 1;
#if defined(__linux__)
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
    std::size_t limit = 0;
    try {
        limit = CgroupCpuLimit(ReadSmallFile("/proc/self/cgroup", CGROUP_FILE_BYTES),
                               ReadSmallFile("/proc/self/mountinfo", MOUNTINFO_FILE_BYTES), "");
    } catch (...) {
        limit = 0;  // memory ran out while the files were read
    }
    return limit > 0 ? std::min(cpus, limit) : cpus;
}
