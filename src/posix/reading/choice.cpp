#include "posix/reading/choice.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "threads/cpu_budget.h"

namespace {

std::size_t PageBytes()
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// File systems whose files live in memory: a fault on a hole allocates a
// page there (and fails once none can be had), where a read allocates
// nothing; their pages are in memory already, so a read costs one copy.
constexpr unsigned long MEMORY_FILE_SYSTEMS[] = {
    0x01021994,  // tmpfs (and /dev/shm)
    0x858458f6,  // ramfs
};

// True when mapping the open regular file can only fail where the file
// shrinks: it lies on no file system of memory (a fault there can allocate,
// and fail for want of memory), and it has no holes (a file with fewer
// blocks than its size, whose holes a fault may fill where a read leaves
// them be). Unknown counts as not: the file is then read.
bool MapsWithoutAllocating(int descriptor)
{
    struct stat status;
    struct statfs file_system;
    if (fstat(descriptor, &status) != 0 || fstatfs(descriptor, &file_system) != 0)
        return false;
    for (const unsigned long memory : MEMORY_FILE_SYSTEMS)
        if (static_cast<unsigned long>(file_system.f_type) == memory)
            return false;
    return status.st_blocks >= (status.st_size + 511) / 512;
}

// cachestat(2) (Linux 6.5): how many pages of a range of a file are in the
// page cache, without mapping or reading them. Its number is the same on
// every architecture; the C library's headers here do not have it yet.
constexpr long CACHESTAT_SYSCALL = 451;
struct CacheStatRange {
    std::uint64_t offset;
    std::uint64_t length;
};
struct CacheStat {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};

}  // namespace

std::size_t ListingWorkersFor(std::size_t cpus)
{
    return cpus <= 1 ? 0 : std::min(cpus - 1, LISTING_WORKERS_LIMIT);
}

bool ReadersTakeTheRest(std::size_t entries_left)
{
    return entries_left >= READERS_FROM_ENTRIES;
}

std::size_t CpusForReaders(std::size_t unread, bool larger_files, std::size_t usable)
{
    return unread < READERS_FROM_ENTRIES && !larger_files ? 1 : usable;
}

std::size_t ReadersFor(std::size_t count, std::size_t cpus, bool larger_files)
{
    if (cpus <= 1 || count < 2 || (count < READERS_FROM_ENTRIES && !larger_files))
        return 0;
    return std::min({cpus, larger_files ? LARGER_FILES_READERS_LIMIT : READERS_LIMIT, count});
}

off_t LargestReadWhole(off_t largest_read_ahead_bytes, off_t first_file_bytes, std::size_t unread,
                       std::size_t readers, std::size_t cpus)
{
    if (!FolderOfLargerFiles(first_file_bytes) || readers == 0 ||
        unread < std::min(cpus, LARGER_FILES_READERS_LIMIT))
        return largest_read_ahead_bytes;
    return std::max(largest_read_ahead_bytes, std::min(WHOLE_FILE_SAMPLES * first_file_bytes, LARGEST_WHOLE_FILE_BYTES));
}

std::size_t WorkersFor(off_t size, const ReadLimits& limits)
{
    if (limits.workers == 1 || size < limits.range_threshold_bytes)
        return 0;
    std::size_t workers = limits.workers;
    if (workers == AUTOMATIC_WORKERS)
        workers = std::min(MAX_WORKERS, IdleCpus());
    return workers >= 2 ? workers : 0;
}

Way WayFor(const EntryStream& stream, off_t offset, bool splittable, const ReadLimits& limits)
{
    if (!stream.regular || offset >= stream.size)
        return {0, false};
    const std::size_t workers = splittable ? WorkersFor(stream.size, limits) : 0;
    const bool mapped = stream.size >= limits.map_threshold_bytes &&
                        (limits.tests.map_any_file || MapsWithoutAllocating(stream.descriptor));
    return {workers, mapped};
}

bool MostlyCached(int descriptor, off_t from, off_t size)
{
    const auto length = static_cast<std::uint64_t>(size - from);
    const std::uint64_t pages = (length + PageBytes() - 1) / PageBytes();
    CacheStatRange range{static_cast<std::uint64_t>(from), length};
    CacheStat stat{};
    if (syscall(CACHESTAT_SYSCALL, descriptor, &range, &stat, 0) == 0)
        return stat.cached * 8 >= pages * 7;
    // Before cachestat: mincore over a mapping that nothing touches.
    const off_t map_from = from / static_cast<off_t>(PageBytes()) * static_cast<off_t>(PageBytes());
    if (size - map_from > static_cast<off_t>(SIZE_MAX / 4))
        return true;  // more than a 32-bit address space maps
    const auto map_length = static_cast<std::size_t>(size - map_from);
    void* mapping = mmap(nullptr, map_length, PROT_READ, MAP_PRIVATE, descriptor, map_from);
    if (mapping == MAP_FAILED)
        return true;
    std::unique_ptr<unsigned char[]> resident(new (std::nothrow)
                                                  unsigned char[(map_length + PageBytes() - 1) / PageBytes()]);
    std::uint64_t cached = pages;
    if (resident != nullptr && mincore(mapping, map_length, resident.get()) == 0) {
        cached = 0;
        for (std::size_t page = 0; page < (map_length + PageBytes() - 1) / PageBytes(); ++page)
            cached += resident[page] & 1;
    }
    munmap(mapping, map_length);
    return cached * 8 >= pages * 7;
}
