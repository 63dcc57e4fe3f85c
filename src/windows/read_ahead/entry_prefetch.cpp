// The Windows filler of the ring (entry_prefetch.h): the walk's own open
// (OpenEntryFile: its flags, its share mode, a file on disk only), two
// ReadFile calls into the slot, and the text-mode translation of the slot.
//
// The translation runs in the reader, not when the slot is taken: the walk's
// thread is the one serial part, and a reader translates beside it. A slot
// only ever holds a whole file (its end proven), so the reader translates it
// as the end of the entry: a CR as its last byte stays, and no CR is held
// back across a slot's end; a byte 26 ends the entry there. A file that is
// not whole in its slot is not translated at all: the walk reads it from its
// first byte.
//
// A reader that scans (WindowsScanPlan) scans a slot's translated bytes
// into a buffer of its own and, where the tails fit the slot, puts them
// there (Outcome::Scanned); else the slot goes over as read (WholeInSlot). A file
// larger than its slot, by its size or by the reads (it grew), the reader
// reads from the handle it opened, from the first byte, with the walk's own
// reading (BlockReader::ReadTranslated) through a reader of its own, and scans,
// its tails straight into the slot. Tails that pass the slot are streamed
// (output/tail_stream.h): the entry is published as Streaming with the slot's
// tails, and the reader scans on into its stream, which the walk writes at
// the entry's turn. A read that fails before that gives the entry back to
// the walk (Deferred), nothing of it kept; after it, it ends the entry, as
// it ends the walk's own reading. The tails are held as the scan wrote
// them, LF for LF: the walk's write (CopyOutputBytes) turns each LF into
// CR LF, once, as it does for the tails that it scans itself.
#include "windows/read_ahead/entry_prefetch.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include <windows.h>

#include "threads/cpu_budget.h"
#include "output/output.h"
#include "ring/hand_off.h"
#include "ring/slot_ring.h"
#include "output/tail_stream.h"
#include "threads/worker_pool.h"
#include "windows/reading/block_reader.h"
#include "windows/opening/long_path.h"
#include "windows/reading/read_entry.h"
#include "windows/text_mode/text_mode.h"

namespace {

constexpr std::size_t SLOT_BUFFER_BYTES = WINDOWS_SLOT_BUFFER_BYTES;
constexpr std::size_t LARGEST_BATCH = 32;

// A reader's own buffers for its scans, had when it starts; without them
// it only reads.
struct ReaderScan {
    explicit ReaderScan(const WindowsScanPlan& plan) : plan(plan) {}
    const WindowsScanPlan& plan;
    std::unique_ptr<BlockReader> reader;  // a file larger than its slot
    std::unique_ptr<char[]> tails;  // held_bytes: a slot's tails until they are known to fit
    std::size_t held_bytes = 0;

    static std::unique_ptr<ReaderScan> Make(const WindowsScanPlan& plan)
    {
        std::unique_ptr<ReaderScan> scan(new (std::nothrow) ReaderScan(plan));
        if (scan == nullptr)
            return nullptr;
        scan->held_bytes = std::min(plan.held_bytes, SLOT_BUFFER_BYTES);
        scan->reader.reset(new (std::nothrow) BlockReader());
        scan->tails.reset(new (std::nothrow) char[std::max<std::size_t>(scan->held_bytes, 1)]);
        if (scan->reader == nullptr || !scan->reader->Ready() || scan->tails == nullptr)
            return nullptr;
        return scan;
    }

    // The slot holds the whole entry, translated: Scanned with its tails
    // in the slot's place where they fit, Ready (the slot as it was)
    // otherwise.
    ring::Outcome ScanSlot(ring::Slot& slot)
    {
        HeldTails held(tails.get(), held_bytes, plan.tails_apart);
        ScanBlocks(plan.search, held, [&](BlockConsumer& scan) { scan.Consume(slot.buffer, slot.length, true); });
        if (held.Overflowed())
            return ring::Outcome::WholeInSlot;
        std::memcpy(slot.buffer, held.Bytes(), held.Used());
        slot.length = held.Used();
        return ring::Outcome::Scanned;
    }

    // `file` is open at its first byte: read to its end and scanned, its
    // tails into the slot. Scanned with the slot holding them; Streaming,
    // published already and streamed to its end, where they passed the
    // slot and `start` let them go on into a stream; Deferred where a
    // read failed first, or they do not fit and cannot be streamed.
    ring::Outcome ReadAndScan(HANDLE file, ring::Slot& slot, const StreamStart* start)
    {
        HeldTails held(slot.buffer, held_bytes, plan.tails_apart);
        SlotThenStream output(held, start, plan.tails_apart);
        bool read = true;
        ScanBlocks(plan.search, output, [&](BlockConsumer& scan) {
            read = reader->ReadTranslated(file, 0, scan, READ_BLOCK_BYTES, *TextModeKernels().front());
        });
        if (output.Begun()) {
            start->stream->End();  // the walk writes the rest at its turn
            return ring::Outcome::Streaming;
        }
        if (!read || held.Overflowed())
            return ring::Outcome::Deferred;
        slot.length = held.Used();
        slot.ended = true;
        return ring::Outcome::Scanned;
    }
};

// This reader's scan; nullptr where it only reads.
thread_local ReaderScan* reader_scan = nullptr;
// This reader's stream for the tails that pass an entry's slot; nullptr:
// such an entry is given back.
thread_local TailStream* reader_stream = nullptr;

// An open that another moment can mend: the walk opens it at its turn.
bool OpenMayBeRetried(DWORD error)
{
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_OUTOFMEMORY;
}

}  // namespace

struct WindowsPrefetch::State {
    const wchar_t* const* paths = nullptr;
    std::size_t count = 0;
    ring::SlotRing ring;
    ring::HandOff hand_off;
    char* slab = nullptr;
    // The readers: a job of their pool, which the destructor ends.
    threads::WorkerPool pool;
    threads::PoolJob readers_job;
    std::size_t readers = 0;

    // ring::HandOff's view of the readers.
    bool AwaitEntry(std::size_t index)
    {
        if (readers == 0)
            return false;
        ring.AwaitDone(index);
        return true;
    }
    // A stream of the entry's tails that the walk did not write to its end
    // is given up: its reader stops.
    void FreeSlot(std::size_t index)
    {
        const ring::Slot& slot = ring.SlotOf(index);
        if (slot.outcome == ring::Outcome::Streaming)
            slot.stream->Abandon(index);
        ring.Free(index);
    }
    const ring::Slot& SlotOf(std::size_t index) { return ring.SlotOf(index); }

    void Fill(std::size_t index, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS]);
    ring::Outcome ReadAndScanWhole(std::size_t index, HANDLE file, LONGLONG size);

    // Where the readers scan what they read; nullptr: they only read.
    const WindowsScanPlan* scan_plan = nullptr;
    // Where they scan: a stream for each reader, made before they start.
    std::unique_ptr<TailStream[]> streams;
    std::size_t stream_count = 0;
    std::atomic<std::size_t> next_stream{0};
};

namespace {

// Publishes the entry of `context` (a StreamedEntry) as streaming.
struct StreamedEntry {
    WindowsPrefetch::State& state;
    std::size_t index;
};

void PublishStreaming(void* context, std::size_t length)
{
    StreamedEntry& entry = *static_cast<StreamedEntry*>(context);
    ring::Slot& slot = entry.state.ring.SlotOf(entry.index);
    slot.length = length;
    slot.ended = true;
    slot.stream = reader_stream;
    entry.state.ring.Publish(entry.index, ring::Outcome::Streaming);
}

}  // namespace

// Opens, checks and reads entry `index` into its slot, and publishes it.
void WindowsPrefetch::State::Fill(std::size_t index, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS])
{
    ring::Slot& slot = ring.SlotOf(index);
    if (paths[index] == nullptr) {  // longer than any path the open accepts: skipped
        ring.Publish(index, ring::Outcome::Refused);
        return;
    }
    // As the walk opens an entry: shared for reading only, so that a file
    // another process holds open for writing is not opened, and a file on
    // disk only (a device, a pipe: never read).
    unsigned long error;
    HANDLE file = OpenEntryFile(paths[index], long_path, &error);
    if (file == nullptr) {
        ring.Publish(index, OpenMayBeRetried(error) ? ring::Outcome::Deferred : ring::Outcome::Refused);
        return;
    }
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) == 0) {
        CloseHandle(file);
        ring.Publish(index, ring::Outcome::Deferred);
        return;
    }
    if (size.QuadPart > static_cast<LONGLONG>(WINDOWS_SLOT_BYTES)) {
        const ring::Outcome outcome = ReadAndScanWhole(index, file, size.QuadPart);
        CloseHandle(file);
        if (outcome != ring::Outcome::Streaming)
            ring.Publish(index, outcome);
        return;
    }
    const FirstBytes first = ReadFirstBytes(file, slot.buffer, WINDOWS_SLOT_BYTES, SLOT_BUFFER_BYTES);
    // Only a read that returned 0 proves the end.
    slot.ended = !first.failed && first.ended;
    if (!slot.ended) {
        // Grown past its size since: read whole again, from the same open,
        // where the reader scans.
        LARGE_INTEGER start = {};
        const bool rewound = !first.failed && SetFilePointerEx(file, start, nullptr, FILE_BEGIN) != 0;
        const ring::Outcome outcome = rewound ? ReadAndScanWhole(index, file, 0) : ring::Outcome::Deferred;
        CloseHandle(file);
        if (outcome != ring::Outcome::Streaming)
            ring.Publish(index, outcome);
        return;
    }
    CloseHandle(file);
    const ReadTranslation translated = TextModeKernels().front()->translate_read(slot.buffer, first.length, true);
    slot.length = translated.length;
    ring.Publish(index, reader_scan != nullptr ? reader_scan->ScanSlot(slot) : ring::Outcome::WholeInSlot);
}

// Entry `index`, a file larger than its slot, open at its first byte, of
// `size` bytes by its last look: read and scanned whole by the reader where
// it scans, its tails in the slot or, below the plan's largest streamed
// size, streamed past it (Streaming: published already); Deferred (opened
// by the walk at its turn) otherwise. A reader fills its batch in order,
// every earlier entry of it published, so it may always stream
// (output/tail_stream.h).
ring::Outcome WindowsPrefetch::State::ReadAndScanWhole(std::size_t index, HANDLE file, LONGLONG size)
{
    if (reader_scan == nullptr)
        return ring::Outcome::Deferred;
    StreamedEntry entry{*this, index};
    const StreamStart start{reader_stream, index, PublishStreaming, &entry};
    const bool streams =
        reader_stream != nullptr && static_cast<std::uint64_t>(size) < scan_plan->largest_streamed_bytes;
    return reader_scan->ReadAndScan(file, ring.SlotOf(index), streams ? &start : nullptr);
}

namespace {

using LongPath = wchar_t[LONG_PATH_BUFFER_CHARS];

// A reader, the pool's job on each of its threads: `scratch`, the thread's
// own, holds the `\\?\` form of a long path.
void ReaderJob(void* context, char* scratch)
{
    auto& state = *static_cast<WindowsPrefetch::State*>(context);
    LongPath& long_path = *reinterpret_cast<LongPath*>(scratch);
    std::unique_ptr<ReaderScan> scan;
    if (state.scan_plan != nullptr)
        scan = ReaderScan::Make(*state.scan_plan);
    reader_scan = scan.get();
    const std::size_t stream = state.next_stream.fetch_add(1);
    reader_stream = scan != nullptr && stream < state.stream_count ? &state.streams[stream] : nullptr;
    std::size_t first;
    std::size_t count;
    // A reader counts among the process's helper threads while it fills a
    // batch, not while it waits for one (threads/cpu_budget.h).
    while (state.ring.ClaimBatch(&first, &count)) {
        CountBusyThreads(+1);
        for (std::size_t index = first; index < first + count; ++index)
            state.Fill(index, long_path);
        CountBusyThreads(-1);
    }
    reader_scan = nullptr;
    reader_stream = nullptr;
}

// Before the readers that scan start: the scan's sample, from the first
// bytes of the plan's sample file read into `buffer` (a slot's, not yet
// in use), sealed whatever could be read (scan.h). Opened as the walk
// opens an entry, and read only where it is a file on disk.
void SealSample(const WindowsScanPlan& plan, char* buffer)
{
    std::size_t got = 0;
    std::unique_ptr<LongPath[]> long_path(new (std::nothrow) LongPath[1]);
    if (plan.sample_path != nullptr && long_path != nullptr) {
        unsigned long error;
        if (HANDLE file = OpenEntryFile(plan.sample_path, long_path[0], &error)) {
            const FirstBytes first = ReadFirstBytes(file, buffer, SLOT_BUFFER_BYTES, SLOT_BUFFER_BYTES);
            got = TextModeKernels().front()->translate_read(buffer, first.length, true).length;
            CloseHandle(file);
        }
    }
    SealScanSample(plan.search, buffer, got);
}

}  // namespace

std::size_t AutomaticReaders(std::size_t entries, std::size_t cpus, bool larger_files)
{
    if (cpus <= 1 || entries < 2 || (entries < WINDOWS_READERS_FROM_ENTRIES && !larger_files))
        return 0;
    return std::min({cpus, WINDOWS_READERS_LIMIT, entries});
}

WindowsPrefetch::WindowsPrefetch(const wchar_t* const* paths, std::size_t count, std::size_t readers,
                                 const WindowsScanPlan* scan_plan)
    : state_(new State)
{
    State& state = *state_;
    state.paths = paths;
    state.count = count;
    state.scan_plan = scan_plan;
    state.hand_off = ring::HandOff(count);
    if (readers == 0 || count == 0 || !state.ring.Make(std::min(count, WINDOWS_PREFETCH_SLOTS)))
        return;
    const std::size_t slots = state.ring.Count();
    state.slab = static_cast<char*>(
        VirtualAlloc(nullptr, slots * SLOT_BUFFER_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (state.slab == nullptr) {
        state.ring.Clear();
        return;
    }
    for (std::size_t i = 0; i < slots; ++i)
        state.ring.SlotOf(i).buffer = state.slab + i * SLOT_BUFFER_BYTES;
    if (IsFolderOfLargerFiles(scan_plan)) {
        // One entry a batch: each is a whole file's read and scan, and a
        // reader that streams an entry's tails waits until the walk has
        // written them before it takes its next, so the entries that follow
        // one another must be on different readers.
        state.ring.PlanReaders(count, readers, UsableCpuCount(), 1, 1);
    } else {
        state.ring.PlanReaders(count, readers, UsableCpuCount(), LARGEST_BATCH);
    }
    if (scan_plan != nullptr)
        SealSample(*scan_plan, state.ring.SlotOf(0).buffer);
    if (scan_plan != nullptr) {
        // Without them an entry whose tails pass its slot is given back.
        state.streams.reset(new (std::nothrow) TailStream[readers]);
        state.stream_count = state.streams != nullptr ? readers : 0;
    }
    state.readers = state.pool.Begin(state.readers_job, ReaderJob, &state, readers, sizeof(LongPath));
    if (state.readers == 0) {  // no thread: every entry opened at its turn
        VirtualFree(state.slab, 0, MEM_RELEASE);
        state.slab = nullptr;
        state.ring.Clear();
    }
}

WindowsPrefetch::~WindowsPrefetch()
{
    State& state = *state_;
    if (state.readers > 0) {
        for (std::size_t i = 0; i < state.stream_count; ++i)
            state.streams[i].Stop();
        state.ring.Stop();
        state.pool.Finish(state.readers_job);
        state.pool.Stop();
    }
    if (state.slab != nullptr)
        VirtualFree(state.slab, 0, MEM_RELEASE);
    delete state_;
}

std::size_t WindowsPrefetch::Readers() const
{
    return state_->readers;
}

WindowsPrefetch::Taken WindowsPrefetch::Take(std::size_t index, PrefetchedSlot* slot)
{
    State& state = *state_;
    *slot = {};
    const ring::Slot* filled;
    switch (state.hand_off.Take(state, index, &filled)) {
    case ring::Turn::Skip:
        return Taken::Skip;
    case ring::Turn::OpenAtTurn:
        return Taken::OpenAtTurn;
    case ring::Turn::FromSlot:
        break;
    }
    slot->data = filled->buffer;
    slot->length = filled->length;
    slot->scanned = filled->outcome == ring::Outcome::Scanned || filled->outcome == ring::Outcome::Streaming;
    slot->streamed = filled->outcome == ring::Outcome::Streaming;
    return Taken::FromSlot;
}

bool WindowsPrefetch::NextTails(std::size_t index, const char** data, std::size_t* length)
{
    State& state = *state_;
    if (!state.hand_off.IsTaken(index))
        return false;
    const ring::Slot& slot = state.ring.SlotOf(index);
    return slot.outcome == ring::Outcome::Streaming && slot.stream->Next(index, data, length);
}
