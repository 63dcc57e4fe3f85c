// Times EntryPrefetch over many small files in the page cache: a loop of
// Take / Continue / Release through io_uring and through the plain calls,
// with a given number of readers, against a plain loop of open, fstat,
// read and close in one thread. The listing is made once, outside the
// timing, so this measures the reading alone. Not part of the build; after
// `make build`, against the release tree's library:
//
//   g++ -O2 -std=c++20 -Isrc -DPLUCK_HAVE_IO_URING=1 bench/prefetch_bench.cpp \
//       build/release/libpluck_core.a /usr/lib/x86_64-linux-gnu/liburing.a -pthread -o build/prefetch_bench
//   build/prefetch_bench build/prefetch-bench [uring|plain|today|all] [runs] [cold] [readers]
//
// A directory that does not exist is made and filled with 50,000 files of
// 200 to 4,000 bytes; an existing one is read as it is. Each way prints its
// median time and a digest of the bytes read, which must agree between the
// ways.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "posix/listing/entry_list.h"
#include "posix/read_ahead/entry_prefetch.h"

namespace {

// The listing's two steps at once: its records, then its order. False
// where memory ran out for some of the entries (EntryList::MakeRecords).
bool Sorted(EntryList& list)
{
    const bool whole = list.MakeRecords();
    list.Sort();
    return whole;
}


constexpr std::size_t FILE_COUNT = 50000;
constexpr std::size_t BLOCK_BYTES = 256 * 1024;  // the scan's block
char block[BLOCK_BYTES];

// The digest of every byte is worked out on the first run only, so that
// the timed runs measure the reading, not the digest.
bool full_digest = true;

struct Digest {
    std::uint64_t bytes = 0;
    std::uint64_t sum = 0;
    void Add(const char* data, std::size_t length)
    {
        bytes += length;
        if (!full_digest)
            return;
        for (std::size_t i = 0; i < length; ++i)
            sum = sum * 31 + static_cast<unsigned char>(data[i]);
    }
};

void Generate(const std::string& directory)
{
    mkdir(directory.c_str(), 0755);
    std::mt19937 random(9);
    for (std::size_t i = 0; i < FILE_COUNT; ++i) {
        const std::size_t size = 200 + random() % 3801;
        std::string bytes(size, 'x');
        for (char& byte : bytes)
            byte = static_cast<char>(' ' + random() % 90);
        for (std::size_t k = 80; k < size; k += 81)
            bytes[k] = '\n';
        char name[32];
        std::snprintf(name, sizeof name, "/%06zu.log", i);
        FILE* file = std::fopen((directory + name).c_str(), "wb");
        std::fwrite(bytes.data(), 1, size, file);
        std::fclose(file);
    }
}

std::size_t readers = AUTOMATIC_READERS;

Digest ThroughPrefetch(int directory, const EntryList& names, PrefetchWay way)
{
    Digest digest;
    EntryPrefetch prefetch(directory, names, {}, {}, nullptr, {way, readers});
    for (std::size_t i = 0; i < names.Count(); ++i) {
        PrefetchedEntry entry;
        if (!prefetch.Take(i, &entry))
            continue;
        digest.Add(entry.data, entry.length);
        if (!entry.ended) {
            off_t size;
            const int descriptor = prefetch.Continue(i, &size);
            ssize_t got;
            while (descriptor >= 0 && (got = read(descriptor, block, BLOCK_BYTES)) > 0)
                digest.Add(block, static_cast<std::size_t>(got));
        }
        prefetch.Release(i);
    }
    return digest;
}

// One thread of plain calls: open, fstat, reads until the size, close.
Digest Today(const std::string& directory, const EntryList& names)
{
    Digest digest;
    std::string path;
    char name[NAME_BUFFER_BYTES];
    for (std::size_t i = 0; i < names.Count(); ++i) {
        path.assign(directory).append("/").append(names.Name(i, name));
        const int descriptor = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor < 0)
            continue;
        struct stat status;
        if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
            close(descriptor);
            continue;
        }
        FILE* stream = fdopen(descriptor, "r");
        off_t consumed = 0;
        for (;;) {
            const ssize_t got = read(fileno(stream), block, BLOCK_BYTES);
            if (got <= 0)
                break;
            digest.Add(block, static_cast<std::size_t>(got));
            consumed += got;
            if (static_cast<std::size_t>(got) < BLOCK_BYTES && consumed == status.st_size)
                break;
        }
        std::fclose(stream);
    }
    return digest;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string directory = argc > 1 ? argv[1] : "build/prefetch-bench";
    const std::string which = argc > 2 ? argv[2] : "all";
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    // "cold": the files' pages are dropped from the page cache before each
    // timed run (posix_fadvise on these files only; names and inodes stay
    // cached).
    const bool cold = argc > 4 && std::strcmp(argv[4], "cold") == 0;
    if (argc > 5)
        readers = static_cast<std::size_t>(std::atol(argv[5]));
    // Files are made only in a directory that does not exist yet: never
    // among someone else's.
    if (access(directory.c_str(), F_OK) != 0)
        Generate(directory);

    std::vector<std::string> listed;
    DIR* listing = opendir(directory.c_str());
    while (const dirent* entry = readdir(listing))
        if (entry->d_name[0] != '.')
            listed.push_back(entry->d_name);
    closedir(listing);
    EntryList names;
    for (const std::string& name : listed)
        names.Add(name.c_str(), EntryKind::Regular);
    Sorted(names);
    const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    struct Way {
        const char* name;
        Digest (*run)(int, const std::string&, const EntryList&);
    };
    const Way ways[] = {
        {"uring", [](int d, const std::string&, const EntryList& n) {
             return ThroughPrefetch(d, n, PrefetchWay::Automatic);
         }},
        {"plain", [](int d, const std::string&, const EntryList& n) {
             return ThroughPrefetch(d, n, PrefetchWay::PlainOnly);
         }},
        {"today", [](int, const std::string& path, const EntryList& n) { return Today(path, n); }},
    };
    std::vector<std::vector<double>> times(3);
    Digest digests[3];
    for (int w = 0; w < 3; ++w)
        if (which == "all" || which == ways[w].name)
            digests[w] = ways[w].run(descriptor, directory, names);
    full_digest = false;
    for (int run = 0; run < runs; ++run)
        for (int w = 0; w < 3; ++w) {
            if (which != "all" && which != ways[w].name)
                continue;
            if (cold)
                for (std::size_t i = 0; i < names.Count(); ++i) {
                    char name[NAME_BUFFER_BYTES];
                    const int file = openat(descriptor, names.Name(i, name), O_RDONLY);
                    posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
                    close(file);
                }
            const auto start = std::chrono::steady_clock::now();
            const Digest digest = ways[w].run(descriptor, directory, names);
            if (digest.bytes != digests[w].bytes)
                std::printf("%s: %llu bytes in run %d\n", ways[w].name,
                            static_cast<unsigned long long>(digest.bytes), run);
            times[w].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    for (int w = 0; w < 3; ++w) {
        if (times[w].empty())
            continue;
        std::sort(times[w].begin(), times[w].end());
        std::printf("%s: median %.3f s (min %.3f, max %.3f) over %zu runs; %zu files, %llu bytes, digest %016llx\n",
                    ways[w].name, times[w][times[w].size() / 2], times[w].front(), times[w].back(),
                    times[w].size(), names.Count(), static_cast<unsigned long long>(digests[w].bytes),
                    static_cast<unsigned long long>(digests[w].sum));
    }
    std::printf("io_uring used: %s\n", EntryPrefetch::UsesIoUring() ? "yes" : "no");
}
