// The ranges of one large file, scanned at once (range_scan.h).
//
// Where a range starts. Pieces start at a line's start and every 511 bytes
// after it within the line, so a range's start is the first piece start at
// or after its nominal start n: from the start A of the line that holds n
// (the byte after the last line feed before n), the first A + m * 511 at or
// after n, or the byte after a line feed that comes first. A is found by
// looking back from n, but only over the span of the range before it, so
// that every byte is looked at by one look-back at most; where that span
// holds no line feed, A is that of the range before (worked out in order:
// a line of gigabytes still splits, on its 511-byte grid). Every piece then
// lies wholly in one range, and a range scanned as an entry of its own,
// ended at its last byte, writes exactly the tails that the whole file
// writes for its pieces: the first occurrence, the NUL that ends a piece's
// text and the skip of seven bytes are all within a piece. The look-backs
// read with pread through the worker's block reader: they fault nothing
// and hold no pages.
//
// Held output. A range's tails go to a stream of their own
// (output/tail_stream.h), the one every scan ahead of the walk hands its
// tails over in: two halves, one filled by the range's worker while the
// walk's thread writes the other out. A range whose halves are both full
// waits until it is the next to be written and its first half has been
// written out; so memory is bounded whatever the output, and a range ahead
// runs only as far as its stream takes it. A worker leaves a range's
// stream once the range is scanned, to be written later, and takes the
// next range; at most the plan's `held_ranges` hold streams at once. Standard
// output is written by the walk's thread alone; where it is a terminal,
// the held tails are kept apart (each behind its length) and written each
// on its own.
//
// Reads. A worker reads its range with pread, a block at a time, through
// its block reader (block_reader.h), behind the piece the block before left
// unfinished: it maps nothing and holds no pages. Many mappings at once
// contend on the process's page tables and their unmapping, and hold their
// pages resident; a read copies from the page cache into a buffer that
// stays in the core's cache (row rare; docs/benchmarks.md, "Where reads
// land, and read or map").
//
// Faults. A read that comes back short (the file shrank, a page that
// cannot be read) ends its range there: it records the first byte whose
// tails it had not finished. The walk's thread writes the ranges before it
// and the range's held tails, then stops the workers, drops every later
// range's output, and the entry goes on with read(2) from that byte: what
// the file gives from there, as one reading would.
//
// Threads. The workers are a job of the tool's one pool (threads.h,
// threads/worker_pool.h), kept for the run, whose threads the listing's
// workers and the prefetch's readers take too: threads with a stack of the
// tool's own size and every signal blocked, so that a signal meant for the
// process reaches the walk's thread as with one thread; each keeps its
// look-back and block buffers from split to split. A thread whose
// descriptor table an earlier job made its own reaches the file as a
// helper does (below); where none of the split's threads can, no range is
// taken and the file is scanned as one thread would. Keeping the threads
// spares a folder of large files a start and an unmapping of every stack
// for each file (row mid-100mib). Where the pool has a thread for every CPU
// idle after a split, those threads are stopped: threads woken for the
// next split share CPUs that threads started anew spread over (row
// mid-rotated on 2 CPUs).
//
// Helpers. Where the walk reads ahead with readers, they wait for slots
// while the walk is on a large file, which frees none until it is done:
// those that wait take a worker's place each (RangeHelpers), the pool's
// threads the rest, one at least, so that the split never waits on a
// helper to come. A reader's descriptor table is its own (no copy of
// standard output lives in it): it reaches the file through a copy of the
// walk's descriptor, taken from the walk's table (pidfd_getfd: the same
// open, so every byte still comes from the one open of the entry) and
// closed once its share is done. The split counts its places, whoever
// fills them, in the process's busy threads (threads/cpu_budget.h) while it
// runs: never more workers at once than it asked for.
//
// Memory. Everything the ranges use is had before any worker starts: the
// held outputs and a consumer a range, the workers' buffers. Where any of
// it cannot be had, nothing is started and the caller scans the file as
// one thread would, from where the ranges were to start.

#include "posix/reading/range_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <unistd.h>

#include "output/output.h"
#include "threads/cpu_budget.h"
#include "posix/reading/block_reader.h"
#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"
#include "posix/system/threads.h"
#include "ring/slot_ring.h"
#include "output/tail_stream.h"
#include "threads/worker_pool.h"

namespace {

constexpr std::size_t PIECE_BYTES = CARRY_BYTES;  // a piece, its line feed counted
// What one look-back pread asks for.
constexpr std::size_t LOOK_BACK_BYTES = 64 * 1024;

// A worker's reader takes a range's blocks and its look-backs.
std::size_t ReaderBlockBytes(std::size_t block_bytes)
{
    return std::max(block_bytes, LOOK_BACK_BYTES);
}

off_t PageBytes()
{
    static const off_t page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The byte after the last line feed in [low, high); -1 when there is none.
// Reads a page first, then LOOK_BACK_BYTES at a time through `reader` (the
// worker's own): most lines are short. A read that comes back short (the
// file shrank) looks no further back.
off_t LookBack(int descriptor, off_t low, off_t high, BlockReader& reader)
{
    std::size_t step = static_cast<std::size_t>(PageBytes());
    while (high > low) {
        const auto length = static_cast<std::size_t>(std::min<off_t>(high - low, static_cast<off_t>(step)));
        const off_t at = high - static_cast<off_t>(length);
        std::size_t got = 0;
        const char* const bytes = reader.ReadAt(descriptor, at, length, &got);
        const void* line_feed = memrchr(bytes, '\n', got);
        if (line_feed != nullptr)
            return at + (static_cast<const char*>(line_feed) - bytes) + 1;
        high = at;
        step = LOOK_BACK_BYTES;
    }
    return -1;
}

// The first piece start at or after `nominal`, where `line_start` starts
// the line that holds it (no line feed in [line_start, nominal)).
off_t PieceStartFrom(int descriptor, off_t line_start, off_t nominal, BlockReader& reader)
{
    const auto piece = static_cast<off_t>(PIECE_BYTES);
    const off_t grid = line_start + (nominal - line_start + piece - 1) / piece * piece;
    if (grid == nominal)
        return nominal;
    std::size_t got = 0;
    const char* const bytes = reader.ReadAt(descriptor, nominal, static_cast<std::size_t>(grid - nominal), &got);
    const void* line_feed = std::memchr(bytes, '\n', got);
    if (line_feed != nullptr)
        return nominal + (static_cast<const char*>(line_feed) - bytes) + 1;
    return grid;
}

enum class Status { Pending, Done, Faulted, Stopped };

struct Range {
    off_t nominal = 0;     // where it would start
    bool looked_back = false;
    off_t last_line = -1;  // the look-back's result: after the last line feed before `nominal`, or -1
    off_t line_start = 0;  // of the line that holds `nominal`; known once `start` is
    off_t start = -1;      // its first piece start; -1 until worked out
    Status status = Status::Pending;
    off_t resume_at = 0;   // Faulted: the first byte whose tails are not out; the last range: its unfinished bytes
};

struct Split {
    int descriptor;  // in the walk's table
    const SplittableConsumer& consumer;
    std::size_t block_bytes;
    std::size_t scratch_bytes;  // a worker's: its block reader's, for blocks and look-backs
    // Ranges 0 .. count - 1, the last one to the file's size; `ranges[count]`
    // starts at that size.
    std::vector<Range> ranges;
    std::size_t count;
    // Range i's tails go to streams[i % stream_count].
    std::unique_ptr<TailStream[]> streams;
    std::size_t stream_count = 0;
    bool separate = false;  // each tail behind its length, to be written on its own
    // The consumer of each range, made before the workers start, so that
    // they allocate nothing (a thread's first allocation makes an arena of
    // its own, two mappings).
    std::vector<std::unique_ptr<SplittableConsumer>> scans;
    std::unique_ptr<char[]> buffer_bytes;

    std::mutex lock;
    // Each waiter has its own, so that a change wakes only who waits for
    // it: the walk's thread for a range claimed, the workers for a range
    // to claim (one at a time, as the walk's thread moves on by one range)
    // or a start worked out (a range's halves go over through its stream).
    std::condition_variable writer_wake;
    std::condition_variable claim_wake;
    std::condition_variable progress;
    std::size_t next_claim = 0;  // the next range a worker takes
    std::size_t next_write = 0;  // the range the walk's thread writes
    std::size_t resolved = 0;    // ranges[0 .. resolved] have their start
    bool stop = false;           // no more scanning, nothing more written
    // The helpers that may take part (the pool's threads always do, so
    // that a helper that fails to come holds up nothing), and those that
    // came.
    std::size_t helper_slots = 0;
    std::size_t helpers_joined = 0;
    // The walk's table, as the pool's threads reach the file, and those of
    // them that could not: where none of the pool's and no helper took a
    // range, the split ends before its first.
    TableSource tables;
    std::size_t pool_workers = 0;
    std::size_t pool_unreached = 0;

    Split(int descriptor_, const SplittableConsumer& consumer_, std::size_t block_bytes_)
        : descriptor(descriptor_), consumer(consumer_), block_bytes(block_bytes_),
          scratch_bytes(BlockReader::BytesFor(ReaderBlockBytes(block_bytes_)))
    {
    }

    // A helper comes: true where a slot is left for one, and a range to
    // claim. LeaveAsHelper: it could not take part after all, and its slot
    // goes back.
    bool JoinAsHelper()
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (stop || next_claim >= count || helpers_joined >= helper_slots)
            return false;
        ++helpers_joined;
        return true;
    }
    void LeaveAsHelper()
    {
        const std::lock_guard<std::mutex> hold(lock);
        --helpers_joined;
        writer_wake.notify_one();
    }
    void WorkerCannotReach()
    {
        const std::lock_guard<std::mutex> hold(lock);
        ++pool_unreached;
        writer_wake.notify_one();
    }
    // Under the lock: no range was taken, and none will be.
    bool NobodyTakesPart() const
    {
        return next_claim == 0 && pool_unreached == pool_workers && helpers_joined == 0;
    }

    // Works out the starts of the ranges whose look-backs are in, in order,
    // reading through `descriptor` and `reader` (the calling worker's).
    // Under the lock.
    void Resolve(int descriptor, BlockReader& reader)
    {
        while (resolved + 1 < count && ranges[resolved + 1].looked_back) {
            Range& before = ranges[resolved];
            Range& range = ranges[resolved + 1];
            range.line_start = range.last_line >= 0 ? range.last_line : before.line_start;
            range.start = PieceStartFrom(descriptor, range.line_start, range.nominal, reader);
            ++resolved;
        }
    }
};

// Scans [start, end) of the file, from a piece start, read with pread in
// blocks of at most `block_bytes` through `reader` (the worker's own).
// `ends`: `end` is a piece start, and the last block is ended there;
// otherwise (the last range, which ends at the file's size of the open)
// what the last block leaves unfinished is the caller's, from *resume_at
// on. A read that comes back short (the file shrank, or a page could not
// be read) ends the range there: the tails of the pieces it finished are
// out, and *resume_at is the first byte whose tails are not, from which
// the walk reads on as one reading would. Returns Done, Stopped, or
// Faulted for such a read.
Status ScanRange(int descriptor, off_t start, off_t end, bool ends, SplittableConsumer& consumer,
                 std::size_t block_bytes, BlockReader& reader, off_t* resume_at)
{
    const BlockReader::Result result = reader.Run(
        start, nullptr, 0, consumer,
        [&](char* to, std::size_t length, off_t at) {
            const std::ptrdiff_t got = PreadRetried(descriptor, to, std::min(length, block_bytes), at);
            return got < 0 ? 0 : got;  // a failed read is a short one
        },
        end, ends);
    *resume_at = result.resume;
    switch (result.ended) {
    case BlockReader::Ended::Stopped:
        return Status::Stopped;
    case BlockReader::Ended::Short:
        return Status::Faulted;
    case BlockReader::Ended::AtEnd:
        *resume_at = end;
        return Status::Done;
    case BlockReader::Ended::AtBound:
    case BlockReader::Ended::GivenUp:  // never given up: its reads only come back short
        return Status::Done;
    }
    return Status::Done;
}

// A worker's share of the split, through `descriptor` (the split's file in
// the worker's own table).
void Work(Split& split, int descriptor, BlockReader& reader)
{
    std::unique_lock<std::mutex> hold(split.lock);
    for (;;) {
        split.claim_wake.wait(hold, [&] {
            return split.stop || split.next_claim >= split.count ||
                   split.next_claim < split.next_write + split.stream_count;
        });
        if (split.stop || split.next_claim >= split.count)
            return;
        const std::size_t index = split.next_claim++;
        if (split.next_claim == split.count)
            split.claim_wake.notify_all();  // nothing more to claim: every waiter ends
        Range& range = split.ranges[index];
        TailStream& stream = split.streams[index % split.stream_count];
        stream.Begin(index, split.separate);  // the walk is done with its last range
        split.writer_wake.notify_one();
        Range& next = split.ranges[index + 1];
        const bool last = index + 1 == split.count;
        const off_t low = range.nominal;
        hold.unlock();
        const off_t last_line = last ? -1 : LookBack(descriptor, low, next.nominal, reader);
        SplittableConsumer& scan = *split.scans[index];
        hold.lock();
        if (!last) {
            next.last_line = last_line;
            next.looked_back = true;
            const std::size_t before = split.resolved;
            split.Resolve(descriptor, reader);
            if (split.resolved != before)
                split.progress.notify_all();
        }
        split.progress.wait(hold, [&] { return split.stop || split.resolved >= std::min(index + 1, split.count - 1); });
        if (split.stop) {
            range.status = Status::Stopped;
            return;
        }
        const off_t start = range.start;
        const off_t end = next.start;
        hold.unlock();
        off_t resume_at = 0;
        const Status status =
            ScanRange(descriptor, start, end, !last, scan, split.block_bytes, reader, &resume_at);
        hold.lock();
        range.status = status;
        range.resume_at = resume_at;
        hold.unlock();
        stream.End();  // after the status: the walk reads it once the stream has ended
        hold.lock();
    }
}

// The pool's job: a worker of the split, through the file as its thread
// reaches it (a copy in the thread's table where that is its own). Its
// scratch holds its block reader.
void RangeWorker(void* context, char* scratch)
{
    Split& split = *static_cast<Split*>(context);
    bool copy = false;
    const int descriptor = ReachWalkDescriptor(split.tables, split.descriptor, &copy);
    BlockReader reader(scratch, split.scratch_bytes, ReaderBlockBytes(split.block_bytes));
    if (descriptor >= 0)
        Work(split, descriptor, reader);
    else
        split.WorkerCannotReach();
    if (copy && descriptor >= 0) {
        const DescriptorCalls calls;
        close(descriptor);
    }
}

// A helper's share (ring::Help): through the file in its own table, with a
// buffer of its own.
void HelperWork(void* context, void* self)
{
    Split& split = *static_cast<Split*>(context);
    RangeHelper& helper = *static_cast<RangeHelper*>(self);
    if (!split.JoinAsHelper())
        return;
    const int descriptor = helper.Reach(split.descriptor);
    char* const scratch = descriptor >= 0 ? helper.Scratch(split.scratch_bytes) : nullptr;
    if (scratch != nullptr) {
        BlockReader reader(scratch, split.scratch_bytes, ReaderBlockBytes(split.block_bytes));
        Work(split, descriptor, reader);
    } else {
        split.LeaveAsHelper();  // another may come in its place
    }
    if (descriptor >= 0)
        helper.Leave(descriptor);
}

}  // namespace

namespace {

// The split's memory, had before any worker starts (so that the workers
// allocate nothing: a thread's first allocation makes an arena of its own),
// and its ranges' nominal starts, from `from` (a piece start) at the
// multiples of `range_bytes` from `first_nominal` on; the last range runs
// to `size`. False where memory is short: nothing is started.
bool PrepareSplit(Split& split, off_t from, off_t size, off_t first_nominal, std::size_t count, const RangePlan& plan)
{
    try {
        split.count = count;
        split.ranges.resize(count + 1);
        const std::size_t buffers = std::min(count, std::max(plan.held_ranges, plan.workers));
        const std::size_t held_bytes = plan.held_bytes / 2 * 2;
        split.buffer_bytes.reset(new char[buffers * held_bytes]);
        split.streams.reset(new TailStream[buffers]);
        split.stream_count = buffers;
        for (std::size_t index = 0; index < buffers; ++index)
            split.streams[index].Use(split.buffer_bytes.get() + index * held_bytes, held_bytes / 2);
        for (std::size_t index = 0; index < count; ++index)
            split.scans.push_back(split.consumer.ForRange(split.streams[index % buffers]));
    } catch (const std::bad_alloc&) {
        return false;
    }
    split.ranges[0].nominal = from;
    split.ranges[0].line_start = from;
    split.ranges[0].start = from;
    for (std::size_t index = 1; index < count; ++index)
        split.ranges[index].nominal = first_nominal + static_cast<off_t>(index - 1) * static_cast<off_t>(plan.range_bytes);
    split.ranges[count].nominal = size;
    split.ranges[count].start = size;
    return true;
}

// The walk's thread's part: each range's halves written in file order as
// its worker hands them over, until the last range ends, a write fails, a
// range comes back short, or nobody takes a range at all. Under `hold`.
RangesEnd WriteInOrder(Split& split, std::unique_lock<std::mutex>& hold, TailOutput& output, off_t* resume)
{
    for (std::size_t index = 0; index < split.count && !split.stop; ++index) {
        Range& range = split.ranges[index];
        split.writer_wake.wait(hold, [&] { return index < split.next_claim || split.NobodyTakesPart(); });
        if (index >= split.next_claim)
            break;  // no thread could reach the file: scanned as one from `from`
        TailStream& stream = split.streams[index % split.stream_count];
        hold.unlock();
        bool written = true;
        const char* part;
        std::size_t length;
        while (written && stream.Next(index, &part, &length))
            written = WriteHeldTails(output, part, length, split.separate);
        hold.lock();
        if (!written || range.status == Status::Stopped) {  // Stopped cannot come before a stop: a safeguard
            split.stop = true;
            return RangesEnd::Stopped;
        }
        if (range.status == Status::Faulted) {
            split.stop = true;
            *resume = range.resume_at;
            return RangesEnd::ReadFrom;
        }
        split.next_write = index + 1;
        if (index + 1 == split.count)
            *resume = range.resume_at;  // what the last range left unfinished
        split.claim_wake.notify_one();
    }
    return RangesEnd::MapFrom;
}

// Every wait of the split ends: no range is claimed or written from here on.
// Under `hold`.
void StopSplit(Split& split)
{
    split.stop = true;
    split.claim_wake.notify_all();
    split.progress.notify_all();
    for (std::size_t index = 0; index < split.stream_count; ++index)
        split.streams[index].Stop();
}

}  // namespace

RangesEnd ScanRanges(int descriptor, off_t from, off_t size, const SplittableConsumer& consumer, TailOutput& output,
                     const RangePlan& plan, off_t* resume, RangeHelpers* helpers)
{
    *resume = from;
    const auto range_bytes = static_cast<off_t>(plan.range_bytes);
    // Nominal starts at the multiples of the range size, each at least a
    // piece before the end: the last range runs to the size.
    const off_t first_nominal = (from / range_bytes + 1) * range_bytes;
    if (first_nominal + static_cast<off_t>(CARRY_BYTES) >= size)
        return RangesEnd::MapFrom;
    const auto count =
        static_cast<std::size_t>((size - static_cast<off_t>(CARRY_BYTES) - 1 - first_nominal) / range_bytes) + 2;
    Split split(descriptor, consumer, plan.block_bytes);
    split.separate = output.WritesEachTail();
    if (!PrepareSplit(split, from, size, first_nominal, count, plan))
        return RangesEnd::MapFrom;  // nothing started: scanned as one from `from`

    // The helpers that wait take a worker's place each, the pool's threads
    // the rest, one at least: the split never waits on a helper to come.
    // The places are counted as the split's while it runs, whoever fills
    // them.
    const std::size_t wanted = std::min(plan.workers, count);
    CountBusyThreads(static_cast<std::ptrdiff_t>(wanted));
    const ring::Help help{HelperWork, &split};
    split.helper_slots = helpers != nullptr ? std::min(helpers->Waiting(), wanted - 1) : 0;
    if (helpers != nullptr)
        helpers->Offer(help);
    threads::WorkerPool& workers = ToolPool();
    split.tables = WalkTableHere(-1);
    threads::PoolJob job;
    const std::size_t started =
        workers.Begin(job, RangeWorker, &split, wanted - split.helper_slots, split.scratch_bytes);

    std::unique_lock<std::mutex> hold(split.lock);
    split.pool_workers = started;
    if (started == 0)
        split.stop = true;  // no thread could be had: scanned as one from `from`
    const RangesEnd end = WriteInOrder(split, hold, output, resume);
    StopSplit(split);
    hold.unlock();
    if (helpers != nullptr)
        helpers->Withdraw();
    workers.Finish(job);
    // Kept for the next split only where they leave the walk a CPU of its
    // own: with a thread for every CPU, the threads woken for the next
    // split share CPUs that threads started anew spread over. Those of
    // another job (the readers) run on.
    if (workers.IdleThreads() >= UsableCpuCount())
        workers.Stop();
    CountBusyThreads(-static_cast<std::ptrdiff_t>(wanted));
    return end;
}
