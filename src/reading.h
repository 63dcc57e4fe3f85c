// The reading unit's contract with the scan: an open entry is handed over
// as a sequence of blocks, in file order. Each platform's reading unit picks
// how the bytes are had (read into a buffer, mapped in place, read ahead);
// the scan never learns which.
#pragma once

#include <cstddef>
#include <memory>

// An open entry; defined by the platform's reading unit.
struct EntryStream;

class TailOutput;  // output/output.h

// The most bytes a block can leave unfinished: a piece, less its last byte.
inline constexpr std::size_t CARRY_BYTES = 511;

// What takes the blocks: the scan.
class BlockConsumer {
public:
    // Takes data[0, length): first the bytes that the previous call left
    // unfinished, then the bytes that follow them in the entry. `at_end`:
    // nothing follows this block. Returns how many bytes at the end of the
    // block are unfinished (at most CARRY_BYTES; 0 at the end),
    // which the next call presents again in front of the new bytes; or
    // STOP_READING, after which nothing more is handed over.
    virtual std::size_t Consume(const char* data, std::size_t length, bool at_end) = 0;

    // After a call that a fault in the bytes it read cut short: how many
    // bytes at the front of that call's data are finished, every tail in
    // them written and nothing of the rest. The bytes from there on are
    // handed over again, as the front of the next call.
    virtual std::size_t Finished() const = 0;

protected:
    ~BlockConsumer() = default;
};

inline constexpr std::size_t STOP_READING = static_cast<std::size_t>(-1);

// Hands every byte of `stream`, from its start to its end, to `consumer`:
// blocks in order, the last one with `at_end` (it may be empty). A read
// error ends the entry as its end would. Bytes read in place that cannot be
// had when they are touched (a mapped file that shrank, an I/O error) cut
// the consumer's call short; what it wrote before the fault stands, and the
// entry goes on, read rather than mapped, from what the consumer had
// finished (Finished), so that it gets what a plain read would give.
// Returns when the consumer has seen the end or said STOP_READING.
void ReadEntry(EntryStream* stream, BlockConsumer& consumer);

// A consumer that takes any piece start as the start of a block (it keeps
// nothing from one block to the next but what the search needs), and can be
// copied for a range of the entry that another thread scans.
class SplittableConsumer : public BlockConsumer {
public:
    virtual ~SplittableConsumer() = default;

    // Readies the consumer on `sample`, the entry's first bytes, as its
    // first block would (a consumer that has taken a block is ready
    // already), and writes nothing. Returns false where nothing handed to it
    // could be written, so that scanning ranges at once would gain nothing.
    virtual bool Ready(const char* sample, std::size_t length) = 0;

    // After Ready: a copy of its own, whose tails go to `output`. The copy
    // may be used on another thread, and shares nothing that it changes.
    virtual std::unique_ptr<SplittableConsumer> ForRange(TailOutput& output) const = 0;
};

// ReadEntry for a consumer whose tails go to `output`. Where the reading
// unit splits the entry (POSIX: a large file, with more than one CPU to
// use), ranges of it are scanned at once by copies of `consumer`,
// each into a bounded buffer of its own, and the calling thread writes the
// buffers to `output` in file order: `output` gets exactly the bytes, in the
// order, that `consumer` alone would have written. A fault or a failed write
// ends the ranges as ReadEntry's contract says for one consumer.
void ReadEntrySplittable(EntryStream* stream, SplittableConsumer& consumer, TailOutput& output);
