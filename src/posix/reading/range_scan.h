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

namespace ring {
struct Help;
}

// Threads besides the pool's that may take a share of a split: the
// prefetch's readers, while they wait for slots that the walk frees only
// once the file is done (ring::SlotRing::Offer).
class RangeHelpers {
public:
    // How many helpers wait now.
    virtual std::size_t Waiting() const = 0;
    // Offers `help` (whose `self` is a RangeHelper) until Withdraw.
    virtual void Offer(const ring::Help& help) = 0;
    // Returns once no helper runs it.
    virtual void Withdraw() = 0;

protected:
    ~RangeHelpers() = default;
};

// What a helper brings to a split.
class RangeHelper {
public:
    // The walk's open `descriptor` in the helper's own descriptor table
    // (`descriptor` itself where the helper shares the walk's); -1 where it
    // cannot be had.
    virtual int Reach(int descriptor) = 0;
    // Done with what Reach gave.
    virtual void Leave(int descriptor) = 0;
    // A buffer of at least `bytes` of the helper's own, kept for later
    // splits; nullptr where none can be had.
    virtual char* Scratch(std::size_t bytes) = 0;

protected:
    ~RangeHelper() = default;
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
// grew by. Where a range's read comes back short (the file shrank, a page
// could not be read in), the tails before it are written and nothing after
// it: *resume is the first byte whose tails are not out, from which read(2)
// gives what a plain read would.
// `helpers`, where there are any, take a share of the ranges besides the
// workers' pool (threads/worker_pool.h), which gives one thread at least.
RangesEnd ScanRanges(int descriptor, off_t from, off_t size, const SplittableConsumer& consumer, TailOutput& output,
                     const RangePlan& plan, off_t* resume, RangeHelpers* helpers = nullptr);
