// The POSIX reading unit: an open entry is handed to the scan as blocks,
// its first bytes as the prefetch read them ahead, then large regular files
// mapped in place one window at a time, and everything else (and whatever a
// file grew by while it was read) read(2) into the stream's buffer. The way
// is picked here, per entry, and nowhere else.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/reading/block_reader.h"
#include "reading.h"

// One entry as the prefetch hands it over.
struct PrefetchedEntry {
    // The entry's bytes, as read; valid until Release. Empty when none were
    // read ahead: the rest is then the whole entry, from Continue.
    const char* data = nullptr;
    std::size_t length = 0;
    // A read after `length` bytes returned 0: the entry holds exactly these
    // bytes, and nothing more is to be read. Set whenever `length` is not 0.
    bool ended = false;
    // Scanned by its reader (ScanPlan): `data` holds the entry's tails,
    // held as output/output.h says (each behind its length where the plan asked
    // for them apart), and nothing more is to be read. Set with `ended`.
    bool scanned = false;
    // Scanned, and still being scanned by its reader: `data` holds its
    // first tails, the rest come from NextTails. Set with `scanned`.
    bool streamed = false;
};

class RangeHelpers;  // range_scan.h

// Where an entry read ahead of the walk gets the rest of its bytes: the
// reader of the entries ahead (read_ahead/entry_prefetch.h).
class EntryAhead {
public:
    // After its first bytes did not end it: a descriptor on entry `index`,
    // positioned at its first byte, its size by fstat in `size`; -1 where
    // none can be had.
    virtual int Continue(std::size_t index, off_t* size) = 0;
    // The next part of a streamed entry's tails; false at their end.
    virtual bool NextTails(std::size_t index, const char** data, std::size_t* length) = 0;
    // The threads that may take a share of the entry's ranges; nullptr: none.
    virtual RangeHelpers* Helpers() = 0;

protected:
    ~EntryAhead() = default;
};

struct EntryStream {
    // What the entry's bytes are read through: the stream owner's, not the
    // reading's, so that threads that each have a stream and a reader of
    // their own read at the same time. Needed unless the whole entry is in
    // `first`.
    BlockReader* reader = nullptr;
    // The open entry; -1 while the prefetch has it and it is not yet needed.
    int descriptor = -1;
    // Known once open: a regular file, and its size then. Only a regular
    // file is mapped, and only the size it had at the open.
    bool regular = false;
    off_t size = 0;
    // Set when the entry came through the prefetch, as `index` of it: its
    // first bytes are in `first`, and the rest comes from Continue.
    EntryAhead* prefetch = nullptr;
    std::size_t index = 0;
    PrefetchedEntry first;
};

// How the reading unit reads; the tests make the sizes small, so that block
// and window edges fall where a test wants them.

struct ReadLimits {
    std::size_t block_bytes;       // what one read(2) asks for at most, >= 1
    std::size_t window_step_bytes; // new bytes one mapping presents at least, > CARRY_BYTES
    std::size_t window_alignment_bytes;  // windows start and end at its multiples (0: at pages)
    off_t map_threshold_bytes;     // a regular file at least this large is mapped
    // Where the consumer may be split (ReadEntrySplittable): a mapped file
    // of at least range_threshold_bytes is scanned in ranges of about
    // range_bytes by `workers` threads at once, each range handed over in
    // blocks of at most range_block_bytes, its tails held in range_held_bytes
    // until its turn. workers: 1 never splits; AUTOMATIC_WORKERS takes as
    // many as the CPU budget leaves (threads/cpu_budget.h), at most MAX_WORKERS (choice.h), and
    // splits only where that is 2 or more.
    off_t range_threshold_bytes = 0;
    std::size_t range_bytes = 0;
    std::size_t range_block_bytes = 0;
    std::size_t range_held_bytes = 0;
    std::size_t workers = 1;
    // A file whose first bytes give dense output is scanned by at most
    // dense_workers (fewer than 2: not split), each range's tails held in
    // dense_range_held_bytes.
    std::size_t dense_workers = 0;
    std::size_t dense_range_held_bytes = 0;

    // What only the tests change, so that a fault or a split comes where
    // they want it; the tool leaves them all off.
    struct TestOverrides {
        // Map also where a fault can allocate or fail for want of memory (a
        // file on tmpfs, a file with holes), which the tool reads instead:
        // a window can be faulted on purpose.
        bool map_any_file = false;
        // Split also where the file is not mostly in the page cache (a
        // sparse file, whose holes are in no cache), and where its first
        // bytes give dense output with the limits above (a file of edge
        // cases).
        bool split_uncached = false;
        bool split_dense_output = false;
        // Threads that take a share of the ranges besides the workers'
        // pool, for an entry that did not come through the prefetch (whose
        // readers are its helpers).
        RangeHelpers* helpers = nullptr;
    };
    TestOverrides tests = {};
};

inline constexpr std::size_t AUTOMATIC_WORKERS = 0;

// The limits the tool reads with.
ReadLimits DefaultReadLimits();

// ReadEntry with the limits given.
void ReadEntryWithLimits(EntryStream* stream, BlockConsumer& consumer, const ReadLimits& limits);

// ReadEntrySplittable with the limits given.
void ReadEntrySplittableWithLimits(EntryStream* stream, SplittableConsumer& consumer, TailOutput& output,
                                   const ReadLimits& limits);
