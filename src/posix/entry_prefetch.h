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
    EntryPrefetch(int directory, std::span<const char* const> names);
    ~EntryPrefetch();  // releases every entry still held
    EntryPrefetch(const EntryPrefetch&) = delete;
    EntryPrefetch& operator=(const EntryPrefetch&) = delete;

    // Waits for entry `index`: entries are taken in order, each at most once
    // (an entry may be passed over: the next Take names a later index).
    // Returns false when it cannot be opened or is not a regular file once
    // open (skip it); true with its first bytes in `entry` otherwise.
    bool Take(std::size_t index, PrefetchedEntry* entry);

    // After a Take that returned true and did not end: an ordinary
    // descriptor on the entry, positioned just past the `length` bytes
    // handed over, with its size as fstat gives it in `size`; -1 when none
    // can be had (the entry then ends after its first bytes). The descriptor
    // stays the prefetch's: Release closes it.
    int Continue(std::size_t index, off_t* size);

    // Done with entry `index`: its buffer and descriptor are given back.
    void Release(std::size_t index);

    // True when the prefetch runs on io_uring (decided once a run).
    static bool UsesIoUring();

private:
    struct State;
    State* state_;
};
