// The POSIX reading unit. An entry's bytes reach the scan in three ways,
// one after the other:
//   1. its first block, when the prefetch read it ahead (most small files
//      end there, and never cost a read of their own);
//   2. a regular file at least MAP_THRESHOLD_BYTES large whose pages a
//      mapping can fault in without allocating (not on tmpfs or ramfs, and
//      no holes): windows mapped read-only in place over the size it had at
//      the open, no copy;
//   3. read(2) into one buffer: everything else, and whatever follows the
//      mapped part (what a file grew by while it was read), to the read
//      that returns 0. A short read is no sign of the end: some file
//      systems return them mid-file, and report sizes that are not the
//      content's. A mapped byte that cannot be had when it is touched (the
//      file shrank, an I/O error) also hands over to read(2), from the
//      first byte whose tails the scan had not finished.
// A large file may instead be scanned in ranges on several threads
// (range_scan.h). WayFor (choice.h) picks the way. The unfinished piece at the end of
// a block is presented again at the front of the next: a mapped window
// starts at the page that holds it, a read lands just behind it
// (block_reader.h).
#include "posix/reading/read_entry.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "output/output.h"
#include "threads/cpu_budget.h"
#include "posix/reading/choice.h"
#include "posix/reading/fault_guard.h"
#include "posix/reading/range_scan.h"

namespace {

// 8 MiB of new bytes a window: larger ones gained nothing, and mapped pages
// count in the resident size. A window is mapped from the alignment
// boundary below the piece that the previous one left unfinished, so each
// mapping is up to 10 MiB, at 8 MiB steps (rows rare-1cpu, memory).
constexpr std::size_t WINDOW_STEP_BYTES = 8 * 1024 * 1024;

// Where windows start and end: the size of a huge page on x86-64, and on
// arm64 with 4 KiB pages.
constexpr std::size_t WINDOW_ALIGNMENT_BYTES = 2 * 1024 * 1024;

// The nominal length of a range: fewer ranges are fewer hand-overs and
// look-backs, while the last ranges are scanned by fewer workers than the
// rest (row rare).
constexpr std::size_t RANGE_BYTES = 16 * 1024 * 1024;

// What a range's worker reads at a call (pread, into a buffer of its own
// that stays in the core's cache), and its consumer takes.
constexpr std::size_t RANGE_BLOCK_BYTES = 256 * 1024;

// The shortest range where a file of fewer than 2 * 6 ranges is split: one
// block.
constexpr std::size_t RANGE_MIN_BYTES = 2 * 1024 * 1024;

// A range's held output, its stream's two halves (output/tail_stream.h).
constexpr std::size_t RANGE_HELD_BYTES = 256 * 1024;

// The ranges whose tails are held at once, for each worker: the workers run
// that far ahead of the range being written, so that one slow range holds
// up none of the others; sparse output touches little of each range's
// held output (rows rare, mid-100mib).
constexpr std::size_t SPARSE_HELD_RANGES_PER_WORKER = 3;

// Where the file's first bytes write tails of more than an eighth of their
// size, the walk's thread has output enough to do nothing but write it, as
// long as the range in turn stays ahead of it: a few workers, with larger
// halves (fewer hand-overs), and the ranges ahead, which only fill their
// halves and wait, are fewer; more workers or larger halves held more
// memory for no time (rows dense, dense-floor).
constexpr std::size_t DENSE_WORKERS = 4;
constexpr std::size_t DENSE_RANGE_HELD_BYTES = 2 * 1024 * 1024;
// Dense output fills every range's held output: two ranges ahead.
constexpr std::size_t DENSE_HELD_RANGES_BEYOND_WORKERS = 2;

std::size_t PageBytes()
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Reads from the descriptor's position, `position` in the file, to the
// read that returns 0 (or an error, taken as the end), `carry` (the
// unfinished bytes before `position`) in front of the first block.
void ReadToEnd(int descriptor, BlockReader& reader, off_t position, const char* carry, std::size_t carry_length,
               BlockConsumer& consumer, const ReadLimits& limits)
{
    const std::size_t most = limits.block_bytes;
    reader.Run(position, carry, carry_length, consumer, [&](char* to, std::size_t length, off_t) {
        const std::ptrdiff_t got = ReadRetried(descriptor, to, std::min(length, most));
        return got < 0 ? 0 : got;
    });
}

enum class MappedEnd {
    Done,      // the consumer stopped: the entry ends
    ReadFrom,  // go on with read(2) from the returned offset
};

// Hands [from, size) over in mapped windows. Returns where reading goes on:
// at `size` less what the last window left unfinished; wherever a mapping
// was refused (an address-space limit, a file system that cannot map), so
// that read(2) presents the same bytes; or, after a fault in a window (the
// file shrank, a page could not be read in), at the first byte whose tails
// the consumer had not finished, so that read(2) goes on from there and
// gives what a plain read would: the rest of the file as it now is.
MappedEnd ReadMapped(int descriptor, off_t from, off_t size, BlockConsumer& consumer,
                     const ReadLimits& limits, off_t* read_from)
{
    // Windows start and end at multiples of 2 MiB of the file where the
    // limits ask for it, so that the kernel can map the page cache's large
    // folios whole: about half the page faults of windows at page edges.
    const auto page = static_cast<off_t>(PageBytes());
    const off_t alignment = std::max(page, static_cast<off_t>(limits.window_alignment_bytes));
    off_t start = from;  // the first byte not yet finished by the consumer
    while (start < size) {
        const off_t window_start = start / alignment * alignment;
        off_t window_end = start + static_cast<off_t>(limits.window_step_bytes);
        if (alignment > page)
            window_end = (window_end + alignment - 1) / alignment * alignment;
        window_end = std::min(size, window_end);
        const auto window_length = static_cast<std::size_t>(window_end - window_start);
        void* mapping = mmap(nullptr, window_length, PROT_READ, MAP_PRIVATE, descriptor, window_start);
        if (mapping == MAP_FAILED)
            break;
        madvise(mapping, window_length, MADV_SEQUENTIAL);
        const char* window = static_cast<const char*>(mapping);
        const char* data = window + (start - window_start);
        const auto length = static_cast<std::size_t>(window_end - start);
        std::size_t unfinished = 0;
        const bool whole = ConsumeGuarded(consumer, data, length, false, window, window + window_length, &unfinished);
        munmap(mapping, window_length);
        if (!whole) {
            *read_from = start + static_cast<off_t>(consumer.Finished());
            return MappedEnd::ReadFrom;
        }
        if (unfinished == STOP_READING)
            return MappedEnd::Done;
        start = window_end - static_cast<off_t>(unfinished);
        if (window_end == size)
            break;
    }
    *read_from = start;
    return MappedEnd::ReadFrom;
}

}  // namespace

ReadLimits DefaultReadLimits()
{
    ReadLimits limits{READ_BLOCK_BYTES, WINDOW_STEP_BYTES, WINDOW_ALIGNMENT_BYTES, MAP_THRESHOLD_BYTES};
    limits.range_threshold_bytes = RANGE_THRESHOLD_BYTES;
    limits.range_bytes = RANGE_BYTES;
    limits.range_block_bytes = RANGE_BLOCK_BYTES;
    limits.range_held_bytes = RANGE_HELD_BYTES;
    limits.workers = AUTOMATIC_WORKERS;
    limits.dense_workers = DENSE_WORKERS;
    limits.dense_range_held_bytes = DENSE_RANGE_HELD_BYTES;
    return limits;
}

void ReadEntry(EntryStream* stream, BlockConsumer& consumer)
{
    ReadEntryWithLimits(stream, consumer, DefaultReadLimits());
}

void ReadEntrySplittable(EntryStream* stream, SplittableConsumer& consumer, TailOutput& output)
{
    ReadEntrySplittableWithLimits(stream, consumer, output, DefaultReadLimits());
}

namespace {

// What the file's first bytes write: Dense where their tails pass an eighth
// of their size (DENSE_WORKERS); Unknown where no memory could be had to
// scan them, and then none is there for the ranges either.
enum class SampleOutput { Sparse, Dense, Unknown };

SampleOutput OutputOfSample(const SplittableConsumer& consumer, const char* sample, std::size_t length)
{
    class Counted final : public TailOutput {
    public:
        bool Write(const char* /*bytes*/, std::size_t size) override
        {
            bytes += size;
            return true;
        }
        std::size_t bytes = 0;
    };
    Counted counted;
    try {
        consumer.ForRange(counted)->Consume(sample, length, true);
    } catch (const std::bad_alloc&) {
        return SampleOutput::Unknown;
    }
    return counted.bytes * 8 > length ? SampleOutput::Dense : SampleOutput::Sparse;
}

// The ranges of a file of `size` bytes for `workers`: the limits' size, or
// less where that would leave workers without a range (two a worker, so
// that the last ones to end are short), down to RANGE_MIN_BYTES.
std::size_t RangeBytesFor(off_t size, std::size_t workers, const ReadLimits& limits)
{
    const off_t minimum = static_cast<off_t>(RANGE_MIN_BYTES);
    const off_t shared = size / static_cast<off_t>(2 * workers) / minimum * minimum;
    const auto wanted = static_cast<std::size_t>(std::min(shared, static_cast<off_t>(limits.range_bytes)));
    return std::min(limits.range_bytes, std::max(RANGE_MIN_BYTES, wanted));
}

// Scans the file in ranges from `from` where it is split, `helpers` (the
// prefetch's readers, or nullptr) taking a share. Returns true when the
// entry is done; false with where to go on, as one consumer, in `map_from`
// (as the way says: mapped or read, then read) or `read_from` (read only;
// -1: neither).
bool ReadInRanges(int descriptor, BlockReader& reader, off_t from, off_t size, SplittableConsumer& consumer,
                  TailOutput& output, const ReadLimits& limits, std::size_t workers, RangeHelpers* helpers,
                  off_t* map_from, off_t* read_from)
{
    *map_from = from;
    *read_from = -1;
    // The unfinished bytes in the reader are read again from the file by
    // whichever way goes on, so its buffer is free here.
    constexpr std::size_t SAMPLE_BYTES = 64 * 1024;
    std::size_t got = 0;
    const char* const sample = reader.ReadAt(descriptor, 0, SAMPLE_BYTES, &got);
    if (!consumer.Ready(sample, got))
        return false;  // nothing can be written: read as one
    if (!limits.tests.split_uncached && !MostlyCached(descriptor, from, size))
        return false;
    std::size_t held_bytes = limits.range_held_bytes;
    std::size_t held_ranges = workers * SPARSE_HELD_RANGES_PER_WORKER;
    if (!limits.tests.split_dense_output) {
        switch (OutputOfSample(consumer, sample, got)) {
        case SampleOutput::Sparse:
            break;
        case SampleOutput::Dense:
            workers = std::min(workers, limits.dense_workers);
            if (workers < 2)
                return false;
            held_bytes = limits.dense_range_held_bytes;
            held_ranges = workers + DENSE_HELD_RANGES_BEYOND_WORKERS;
            break;
        case SampleOutput::Unknown:
            return false;
        }
    }
    const RangePlan plan{RangeBytesFor(size, workers, limits), limits.range_block_bytes, held_bytes, workers,
                         held_ranges};
    off_t resume = from;
    switch (ScanRanges(descriptor, from, size, consumer, output, plan, &resume, helpers)) {
    case RangesEnd::Stopped:
        return true;
    case RangesEnd::ReadFrom:
        *read_from = resume;
        return false;
    case RangesEnd::MapFrom:
        *map_from = resume;
        return false;
    }
    return false;
}

void ReadEntryAny(EntryStream* stream, BlockConsumer& consumer, SplittableConsumer* splittable,
                  TailOutput* output, const ReadLimits& limits)
{
    off_t offset = 0;  // of the first byte after what was handed over
    const char* carry = nullptr;  // the unfinished bytes before it
    std::size_t kept = 0;
    if (stream->first.scanned) {
        // Read and scanned whole by a reader, or streamed by it as it
        // scans: only its tails are left to write. A consumer without an
        // output never gets such an entry (the prefetch scans only for the
        // walk's ScanStream).
        if (output != nullptr) {
            const bool apart = output->WritesEachTail();
            bool written = WriteHeldTails(*output, stream->first.data, stream->first.length, apart);
            const char* more;
            std::size_t length;
            while (written && stream->first.streamed && stream->prefetch->NextTails(stream->index, &more, &length))
                written = WriteHeldTails(*output, more, length, apart);
        }
        return;
    }
    if (stream->prefetch != nullptr) {
        const PrefetchedEntry& first = stream->first;
        if (first.length > 0 || first.ended) {
            const std::size_t unfinished = consumer.Consume(first.data, first.length, first.ended);
            if (first.ended || unfinished == STOP_READING)
                return;
            // In the slot, which stays the walk's until Release.
            carry = first.data + first.length - unfinished;
            kept = unfinished;
            offset = static_cast<off_t>(first.length);
        }
        stream->descriptor = stream->prefetch->Continue(stream->index, &stream->size);
        if (stream->descriptor < 0) {
            consumer.Consume(carry != nullptr ? carry : "", kept, true);
            return;
        }
        stream->regular = true;
    }
    BlockReader& reader = *stream->reader;
    const int descriptor = stream->descriptor;
    const Way way = WayFor(*stream, offset, splittable != nullptr, limits);
    if (way.workers == 0 && !way.mapped) {
        if (stream->regular && stream->size > static_cast<off_t>(limits.block_bytes))
            posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
        ReadToEnd(descriptor, reader, offset, carry, kept, consumer, limits);
        return;
    }
    // The ranges and the mapping start at the unfinished bytes, a piece
    // start, read again from the file; the consumer takes what follows them
    // from a piece start of its own.
    off_t from = offset - static_cast<off_t>(kept);
    if (way.workers > 0) {
        off_t read_from = -1;
        RangeHelpers* const helpers = stream->prefetch != nullptr ? stream->prefetch->Helpers() : limits.tests.helpers;
        if (ReadInRanges(descriptor, reader, from, stream->size, *splittable, *output, limits, way.workers, helpers,
                         &from, &read_from))
            return;
        if (read_from >= 0) {
            if (lseek(descriptor, read_from, SEEK_SET) == read_from)
                ReadToEnd(descriptor, reader, read_from, nullptr, 0, consumer, limits);
            return;
        }
    }
    if (way.mapped) {
        if (ReadMapped(descriptor, from, stream->size, consumer, limits, &from) == MappedEnd::Done)
            return;
    } else {
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // The unfinished bytes are read again from the file rather than copied
    // out of a mapping that may fault. A read that fails ends the entry, as
    // on the read path.
    if (lseek(descriptor, from, SEEK_SET) == from)
        ReadToEnd(descriptor, reader, from, nullptr, 0, consumer, limits);
}

}  // namespace

void ReadEntryWithLimits(EntryStream* stream, BlockConsumer& consumer, const ReadLimits& limits)
{
    ReadEntryAny(stream, consumer, nullptr, nullptr, limits);
}

void ReadEntrySplittableWithLimits(EntryStream* stream, SplittableConsumer& consumer, TailOutput& output,
                                   const ReadLimits& limits)
{
    ReadEntryAny(stream, consumer, &consumer, &output, limits);
}
