// One large file scanned in ranges by worker threads at once; the calling
// thread (the walk's) writes each range's tails in file order, so that the
// output, its order and what stops it are one thread's.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "reading.h"

// How a file is split. The tool's own sizes are in read_entry.cpp; the tests
// make them small, so that range edges fall where a test wants them.
struct RangePlan {
    std::size_t range_bytes;  // nominal length of a range, > 2 * CARRY_BYTES
    std::size_t block_bytes;  // at most one call of a range's consumer, > CARRY_BYTES
    std::size_t held_bytes;   // the held output of one range, >= 4 * 512
    std::size_t workers;      // threads at once, >= 1
    // Ranges whose tails are held at once, >= workers: how far the workers
    // run ahead of the range being written.
    std::size_t held_ranges;
};

enum class RangesEnd {
    Stopped,   // a write failed: the entry ends
    ReadFrom,  // a byte could not be had: go on with read(2) from *resume
    MapFrom,   // the ranges are done: go on as one thread from *resume
};

// Scans [from, size) of the open regular file `descriptor`, `from` being a
// piece start, in ranges of about plan.range_bytes: each range starts at
// the first piece start at or after its nominal start, is read a block at a
// time and scanned by a copy of `consumer` (ready) whose tails are held in
// a buffer of its own until the range's turn. The last stretch of the file,
// from *resume on, is left to the caller, which also takes what the file
// grew by. After a fault in a range (the file shrank, a page could not be
// read in), the tails before it are written and nothing after it: *resume
// is the first byte whose tails are not out, from which read(2) gives what
// a plain read would.
RangesEnd ScanRanges(int descriptor, off_t from, off_t size, const SplittableConsumer& consumer, TailOutput& output,
                     const RangePlan& plan, off_t* resume);
