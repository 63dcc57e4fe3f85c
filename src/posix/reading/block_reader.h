// The one loop through which every read of an entry's bytes goes on POSIX:
// the walk's, the readers' and the listing workers', the ranges' (their
// look-backs too) and the scan's samples.
//
// The reader owns its buffer and decides where each read lands: the buffer
// starts on a page, and a read at file position P lands at P's offset
// within its page, the bytes the block before left unfinished moved to just
// in front of it. On some machines the kernel's copy out of the page cache
// runs several times slower into a destination whose offset within its page
// differs from the source's (make bench's copy-offset row shows the
// machine's); with the offsets equal it runs at the machine's copy rate
// whatever the carry, wherever a range starts and after a short read. The
// consumer is handed the same contiguous bytes as a buffer read from its
// front would hold.
//
// What a failed or short read means is the caller's: its read call says
// what it got, the end, or that the entry is given up, and Run says how the
// reading ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <utility>

#include "reading.h"

// What one read asks for at most: large enough that the cost of a call
// vanishes, small enough that the block stays in the core's cache while it
// is scanned (make bench: mid-1mib, mid-100kib, rare-1cpu; the block sizes
// measured are in docs/benchmarks.md).
inline constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

// What a read call returns where the entry is to be given up: nothing more
// is handed to the consumer.
inline constexpr std::ptrdiff_t GIVE_UP = -1;

// No bound: the reading goes on to a read that gives 0.
inline constexpr off_t NO_BOUND = -1;

class BlockReader {
public:
    // The memory a reader placed over a caller's buffer needs for blocks of
    // `block_bytes`, wherever that buffer starts.
    static std::size_t BytesFor(std::size_t block_bytes);

    // A reader with a buffer of its own, mapped (only the pages that reads
    // fill become resident); Ready() says whether it could be had.
    explicit BlockReader(std::size_t block_bytes = READ_BLOCK_BYTES);
    // A reader over `memory`, `bytes` long (at least BytesFor(block_bytes)),
    // which the caller owns and which outlives the reader: its buffer starts
    // at the first page boundary in it.
    BlockReader(char* memory, std::size_t bytes, std::size_t block_bytes = READ_BLOCK_BYTES);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    bool Ready() const { return base_ != nullptr; }
    std::size_t BlockBytes() const { return block_bytes_; }

    // Where a read of at most BlockBytes() at file position `position` goes:
    // `position`'s offset within a page past the buffer's start, with room
    // for CARRY_BYTES in front of it.
    char* PlaceFor(off_t position) const;

    // The caller's read: up to `length` bytes (>= 1) of the file at
    // `position` into `to` (a caller that reads in order may read at the
    // descriptor's own position, which is `position`). Returns how many
    // (> 0), 0 for the end of what can be read, or GIVE_UP.
    using ReadCall = std::ptrdiff_t (*)(void* context, char* to, std::size_t length, off_t position);

    enum class Ended {
        AtEnd,     // the consumer was handed the end: a read gave 0, or the bound that ends a piece was reached
        Stopped,   // the consumer said STOP_READING
        GivenUp,   // the read call gave up: nothing more was handed over
        Short,     // a read gave 0 before the bound: `resume` is the first byte the consumer had not finished
        AtBound,   // the bound was reached, not ending a piece: what is unfinished from `resume` on is the caller's
    };
    struct Result {
        Ended ended;
        off_t resume;  // Short, AtBound: see above; otherwise where the reading stopped
    };

    // Hands the file's bytes from `position` on to `consumer`, in blocks of
    // at most BlockBytes() read through `read`, the `carry_length` bytes at
    // `carry` (at most CARRY_BYTES, the unfinished bytes just before
    // `position`; they may lie in this reader's buffer) in front of the
    // first. Without a bound (NO_BOUND) it reads to a read that gives 0 and
    // hands that over as the end. With one, it reads no byte at or past
    // `bound`, and hands the last block over as the end only where
    // `bound_ends` (the bound is a piece start).
    Result Run(off_t position, const char* carry, std::size_t carry_length, BlockConsumer& consumer, ReadCall read,
               void* context, off_t bound = NO_BOUND, bool bound_ends = false);

    template <class Read>
    Result Run(off_t position, const char* carry, std::size_t carry_length, BlockConsumer& consumer, Read&& read,
               off_t bound = NO_BOUND, bool bound_ends = false)
    {
        using Callable = std::remove_reference_t<Read>;
        return Run(
            position, carry, carry_length, consumer,
            [](void* context, char* to, std::size_t length, off_t at) {
                return (*static_cast<Callable*>(context))(to, length, at);
            },
            const_cast<void*>(static_cast<const void*>(&read)), bound, bound_ends);
    }

    // Reads up to `length` bytes (at most BlockBytes()) at `position` with
    // pread, EINTR retried and short reads continued: into PlaceFor(position),
    // which is returned, and `*got` what came (fewer at the end or on an
    // error). For reads that are not blocks of a scan: a sample, a look-back.
    const char* ReadAt(int descriptor, off_t position, std::size_t length, std::size_t* got);

private:
    char* mapping_ = nullptr;  // the buffer it mapped, or nullptr where placed over a caller's
    std::size_t mapping_bytes_ = 0;
    char* base_ = nullptr;  // the buffer's first page boundary past its front room; nullptr: none
    std::size_t block_bytes_ = 0;
};

// The walk's thread's own reader, with READ_BLOCK_BYTES blocks, over memory
// of the program's (zero pages until reads fill them): it is always Ready,
// however short of memory the run is. Only the walk's thread uses it.
BlockReader& WalkReader();

// read(2) at the descriptor's position, EINTR retried.
std::ptrdiff_t ReadRetried(int descriptor, char* to, std::size_t length);
// pread(2) at `position`, EINTR retried.
std::ptrdiff_t PreadRetried(int descriptor, char* to, std::size_t length, off_t position);
