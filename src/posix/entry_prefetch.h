// Opens and first reads of the entries ahead of the walk. On Linux they are
// submitted through io_uring, many entries a system call, while the scan
// works on an earlier entry; where io_uring cannot be had (no kernel
// support, io_uring_disabled, a seccomp profile that refuses it, a
// locked-memory limit) the same calls open each entry at once with plain
// system calls. Which way is decided once, at the first EntryPrefetch, and
// silently; callers see the same results either way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

// Entries opened and read ahead at most: entry i is submitted once entry
// i - PREFETCH_DEPTH_ENTRIES has been released (fewer where RLIMIT_NOFILE is
// low). Each holds a descriptor and a slot of PREFETCH_SLOT_BYTES +
// PREFETCH_TAIL_BYTES (4 MiB of slots in all; only the pages the reads fill
// become resident).
inline constexpr std::size_t PREFETCH_DEPTH_ENTRIES = 128;
// The first read of an entry on io_uring; a file of at most this many bytes
// is handed over whole and ended (a second read at its end returned 0).
inline constexpr std::size_t PREFETCH_SLOT_BYTES = 28 * 1024;  // 28 KiB
// The second read, just past the first: it proves the end of a file that
// fits the first, and carries on into a longer one.
inline constexpr std::size_t PREFETCH_TAIL_BYTES = 4 * 1024;  // 4 KiB

// How the prefetch may read. The tool always takes Automatic; PlainOnly lets
// a test run the plain path on a machine where io_uring works.
enum class PrefetchWay { Automatic, PlainOnly };

// One entry as the prefetch hands it over.
struct PrefetchedEntry {
    // The entry's first bytes, as read; valid until Release. Empty when none
    // were read ahead (the plain path reads nothing ahead).
    const char* data = nullptr;
    std::size_t length = 0;
    // A read after `length` bytes returned 0: the entry holds exactly these
    // bytes, and nothing more is to be read.
    bool ended = false;
};

class EntryPrefetch {
public:
    // `directory`: a descriptor of the listed directory, which the prefetch
    // does not own and which outlives it. `names`: the bare names of the
    // entries that the walk will open, in walk order; the strings outlive
    // the prefetch. Every entry is opened relative to `directory`, read-only,
    // with O_NONBLOCK (a FIFO put in an entry's place never blocks the open)
    // and O_NOCTTY, and is taken only if, once open, it is a regular file.
    EntryPrefetch(int directory, std::span<const char* const> names,
                  PrefetchWay way = PrefetchWay::Automatic);
    ~EntryPrefetch();  // releases every entry still held
    EntryPrefetch(const EntryPrefetch&) = delete;
    EntryPrefetch& operator=(const EntryPrefetch&) = delete;

    // Waits for entry `index`: entries are taken in order, each at most once
    // (an entry may be passed over: the next Take names a later index).
    // Taking an entry releases every earlier one still held. Returns false
    // when it cannot be opened or is not a regular file once open (skip it;
    // nothing of it was read); true with its first bytes in `entry`
    // otherwise.
    bool Take(std::size_t index, PrefetchedEntry* entry);

    // After a Take that returned true and did not end: an ordinary
    // descriptor on the entry, positioned just past the `length` bytes
    // handed over, with its size as fstat gives it in `size`; -1 when none
    // can be had (the entry then ends after its first bytes). The descriptor
    // stays the prefetch's: Release closes it.
    int Continue(std::size_t index, off_t* size);

    // Done with entry `index`: its buffer and descriptor are given back.
    void Release(std::size_t index);

    // True when Automatic prefetches run on io_uring (decided once a run, at
    // the first call or the first Automatic EntryPrefetch).
    static bool UsesIoUring();

    // True when this prefetch reads ahead through io_uring.
    bool ReadsAhead() const;

private:
    struct State;
    State* state_;
};
