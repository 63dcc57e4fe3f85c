// The entries of the walk opened and first read ahead of it
// (entry_prefetch.h).
//
// The shape: the ring of slots that both builds share (ring/slot_ring.h:
// the state words, the claims, the waits and wakes) and the walk's side of
// the hand-off (ring/hand_off.h: taken in order, Deferred entries back to
// the walk); on them the POSIX filler of the slots: this file, the walk's
// side; plain_filler.cpp and ring_filler.cpp, its ways of filling a slot
// (the plain calls, io_uring); prefetch_readers.cpp, its readers;
// prefetch_state.h, what these share. Everything else a reader owns alone:
// its descriptor table (made empty, the listed directory its one
// descriptor of the walk's: the opens and closes of the readers never
// meet on one table's lock, and no reader holds a copy of standard
// output), its ring, its entry reader, its names. Without readers the
// walk's thread fills a batch itself when it reaches it, through the same
// filler.
//
// The pieces, each in one place:
//   - MayRead and OpenFlagsFor (opening/entry_open.h): whether an opened
//     descriptor may be read, and how an entry is opened;
//   - the entry reader (entry_reader.h, shared with the listing's
//     workers): the empty-file shortcut, the checks, the reading of one
//     entry from its one open and its scan;
//   - who reads what (reading/choice.h): a slot's worth, the readers, the
//     largest file a reader reads whole;
//   - the slot ring (ring/): every wait and wake, on a futex
//     (posix/system/wait_wake.cpp);
//   - the fillers (plain_filler.h): PlainFiller (open, fstat, two reads,
//     close) and RingFiller (the same through io_uring, a batch a round
//     trip), which gives its ring up for the plain calls when the ring
//     fails;
//   - the readers (prefetch_readers.cpp), with their own descriptor
//     tables: MakeOwnTable (opening/entry_open.h);
//   - the walk's side, here: Take (ring::HandOff), with the entries that
//     come back undone (descriptors ran out, a lease, a file its reader
//     could not have whole) opened at their turn by OpenAtTake, and
//     Continue, which hands over the descriptor of an entry so opened.
//
// Readers hand over no descriptor, and no entry in part but one they stream
// to its end: a file is either whole in its slot, from the one open file its
// reader read, or scanned by its reader from that one open file, its tails
// past the slot streamed (output/tail_stream.h), or opened by the walk's
// thread at its turn and read from its first byte, so that every
// byte of an entry comes from one open file whatever is renamed, replaced
// or made unreadable meanwhile (a check by device and inode would not do:
// inode numbers are used again). Direct descriptors of io_uring would
// spare the readers' tables altogether, but the kernel has no way to fstat
// one, and nothing is read before its type is known.
#include "posix/read_ahead/entry_prefetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include "threads/cpu_budget.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/entry_reader.h"
#include "posix/read_ahead/plain_filler.h"
#include "posix/read_ahead/prefetch_state.h"
#include "ring/hand_off.h"
#include "ring/slot_ring.h"

namespace {

// A file under another process's lease: the open without blocking fails
// with EWOULDBLOCK but asks for the lease to be broken, which the kernel
// does itself after /proc/sys/fs/lease-break-time (45 s by default). The
// walk's thread tries the open again now and then until then, still without
// blocking, so that an entry replaced by a FIFO meanwhile cannot block it.
constexpr long LEASE_RETRY_NANOSECONDS = 10'000'000;  // 10 ms
constexpr int LEASE_RETRIES = 6'000;                  // 60 s in all

// The open at the entry's turn, waiting for a lease to be broken. Returns
// the descriptor, or -1 with errno set.
int OpenWaitingForLease(int directory, const char* name, int flags)
{
    int descriptor = openat(directory, name, flags);
    for (int retry = 0; descriptor < 0 && (errno == EWOULDBLOCK || errno == EINTR) && retry < LEASE_RETRIES;
         ++retry) {
        const timespec pause = {0, LEASE_RETRY_NANOSECONDS};
        nanosleep(&pause, nullptr);
        descriptor = openat(directory, name, flags);
    }
    return descriptor;
}

}  // namespace

// The prefetch's own names (prefetch_state.h).
using namespace prefetch;

// --- The walk's side --------------------------------------------------------

// Waits until entry `index` is done, filling its batch first where the
// walk's thread is its own reader. Returns false when the entry is to be
// opened at its turn.
bool prefetch::State::AwaitEntry(std::size_t index)
{
    if (mode == Mode::AtTake)
        return false;
    if (mode == Mode::Inline && index >= inline_next) {
        const std::size_t count = std::min(ring.Count(), entries->Count() - inline_next);
        inline_filler->Fill(inline_next, count);
        inline_next += count;
    }
    ring.AwaitDone(index);
    return true;
}

// An open in the walk's thread, waiting out a lease. Where the walk's
// thread reads ahead through its own ring, the ring's descriptor may be the
// one missing: the ring is then given up, and the rest of the entries are
// opened at their turn. Returns the descriptor, or -1.
int prefetch::State::OpenForWalk(const char* name, int flags)
{
    int descriptor = OpenWaitingForLease(directory, name, flags);
    if (descriptor < 0 && (errno == EMFILE || errno == ENFILE) && inline_filler != nullptr) {
        inline_filler->GiveUpRing();
        inline_filler.reset();
        mode = Mode::AtTake;
        descriptor = OpenWaitingForLease(directory, name, flags);
    }
    return descriptor;
}

// Opens entry `index` in the walk's thread, waiting out a lease; `flags`
// as OpenFlagsFor gave them, or -1 to work them out. Returns true with the
// descriptor held, false when it cannot be opened or must not be read.
bool prefetch::State::OpenAtTake(std::size_t index, int flags)
{
    char name[NAME_BUFFER_BYTES];
    entries->Name(index, name);
    if (flags < 0)
        flags = OpenFlagsFor(directory, name, entries->Kind(index));
    if (flags < 0)
        return false;
    const int descriptor = OpenForWalk(name, flags);
    if (descriptor < 0)
        return false;
    OpenedFile file;
    if (!MayRead(descriptor, output, &file)) {
        close(descriptor);
        return false;
    }
    walk_descriptor = descriptor;
    walk_size = file.size;
    return true;
}

namespace {

// The readers for the entries still to be read, the CPUs they are planned
// for, and the largest file each reads whole: worked out from the entries
// and the CPUs (choice.h), or `readers` where a test gives a number.
std::size_t PlanReaders(State& state, std::size_t readers, std::size_t* cpus)
{
#if defined(__linux__)
    const off_t first_file_bytes = SampleSize(state);
    state.larger_files = FolderOfLargerFiles(first_file_bytes);
    // Entries done already (while the directory was listed) cost a reader
    // nothing: the readers are for those still to be read.
    const std::size_t unread = state.entries->Unread();
    *cpus = UsableCpuCount();
    if (readers == AUTOMATIC_READERS) {
        *cpus = CpusForReaders(unread, state.larger_files, *cpus);
        readers = ReadersFor(unread, *cpus, state.larger_files);
    }
#else
    const off_t first_file_bytes = -1;
    const std::size_t unread = 0;
    *cpus = 1;
    readers = 0;  // no futex to wait on
#endif
    if (state.scan_plan != nullptr)
        state.whole_file_bytes =
            LargestReadWhole(state.scan_plan->largest_file_bytes, first_file_bytes, unread, readers, *cpus);
    return readers;
}

// Starts `readers` reader threads on the ring of slots; false, nothing
// left mapped, where the slots or every thread cannot be had.
bool StartWithReaders(State& state, std::size_t readers, std::size_t cpus, const PrefetchOverrides& overrides)
{
    const std::size_t count = state.entries->Count();
    if (!MapSlots(state, std::min(count, PREFETCH_SLOTS)))
        return false;
    if (state.larger_files) {
        // One entry a batch: each is a whole file's read and scan, and a
        // reader that streams an entry's tails waits until the walk has
        // written them before it takes its next, so the entries that follow
        // one another must be on different readers (row mid-1mib with a
        // dense needle).
        state.ring.PlanReaders(count, readers, cpus, 1, 1);
    } else {
        state.ring.PlanReaders(count, readers, cpus, PREFETCH_BATCH_ENTRIES);
    }
    state.tables.directory = state.directory;
    state.own_tables = ThreadsMayHaveOwnTables(&state.tables) && !overrides.readers_without_tables_of_their_own;
    if (state.scan_plan != nullptr)
        SealSampleOf(state.directory, state.scan_plan->sample_name, state.output, state.scan_plan->search);
    if (StartReaders(state, readers) > 0)
        return true;
    UnmapSlots(state);  // no thread could be started: the walk reads alone
    return false;
}

// The walk's thread reads ahead itself, a batch through its own ring when
// it reaches the batch; false, nothing left mapped, where that cannot be had.
bool StartInline(State& state)
{
    if (!MapSlots(state, std::min(state.entries->Count(), PREFETCH_BATCH_ENTRIES)))
        return false;
    try {
        state.inline_reader = std::make_unique<EntryReader>(state.output, state.sizes_are_true,
                                                            state.directory_device, nullptr, nullptr, nullptr);
        state.inline_filler = MakeRingFiller(state, state.directory, *state.inline_reader, nullptr, true);
    } catch (...) {
        state.inline_filler = nullptr;
    }
    if (state.inline_filler != nullptr)
        return true;
    UnmapSlots(state);
    return false;
}

}  // namespace

EntryPrefetch::EntryPrefetch(int directory, const EntryList& entries, FileIdentity output, ReaderPrelude prelude,
                             const ScanPlan* scan_plan, const PrefetchOverrides& overrides)
    : state_(new State)
{
    State& state = *state_;
    state.prelude = prelude;
    state.directory = directory;
    state.entries = &entries;
    state.output = output;
    state.way = overrides.way;
    state.scan_plan = scan_plan;
    state.hand_off = ring::HandOff(entries.Count());
    if (entries.Count() == 0)
        return;
    struct stat directory_status;
    state.sizes_are_true = SizesAreTrue(directory) && fstat(directory, &directory_status) == 0;
    if (state.sizes_are_true)
        state.directory_device = directory_status.st_dev;
    std::size_t cpus = 1;
    const std::size_t readers = PlanReaders(state, overrides.readers, &cpus);
    if (readers > 0 && StartWithReaders(state, readers, cpus, overrides))
        state.mode = Mode::Readers;
    else if (overrides.way == PrefetchWay::Automatic && StartInline(state))
        state.mode = Mode::Inline;
    else
        state.mode = Mode::AtTake;
}

EntryPrefetch::~EntryPrefetch()
{
    State& state = *state_;
    state.StopReaders();
    state.inline_filler.reset();
    state.CloseWalkDescriptor();
    UnmapSlots(state);
    delete state_;
}

bool EntryPrefetch::Take(std::size_t index, PrefetchedEntry* entry)
{
    State& state = *state_;
    *entry = {};
    if (!state.hand_off.MayTake(index))
        return false;  // past the end, or released already
    state.CloseWalkDescriptor();
    const Slot* slot;
    switch (state.hand_off.Take(state, index, &slot)) {
    case ring::Turn::Skip:
        return false;
    case ring::Turn::OpenAtTurn:
        return state.OpenAtTake(index, slot != nullptr ? slot->open_flags : -1);
    case ring::Turn::FromSlot:
        break;
    }
    entry->data = slot->buffer;
    entry->length = slot->length;
    entry->ended = slot->ended;
    entry->scanned = slot->outcome == Outcome::Scanned || slot->outcome == Outcome::Streaming;
    entry->streamed = slot->outcome == Outcome::Streaming;
    return true;
}

bool EntryPrefetch::NextTails(std::size_t index, const char** data, std::size_t* length)
{
    State& state = *state_;
    if (!state.hand_off.IsTaken(index))
        return false;
    const Slot& slot = state.SlotOf(index);
    return slot.outcome == Outcome::Streaming && slot.stream->Next(index, data, length);
}

int EntryPrefetch::Continue(std::size_t index, off_t* size)
{
    State& state = *state_;
    if (!state.hand_off.MayContinue(index))
        return -1;
    if (state.walk_descriptor < 0)
        return -1;  // handed over whole from its slot: there is no rest
    *size = state.walk_size;
    return state.walk_descriptor;
}

void EntryPrefetch::Release(std::size_t index)
{
    State& state = *state_;
    if (!state.hand_off.IsTaken(index))
        return;
    state.CloseWalkDescriptor();
    state.hand_off.Release(state, index, state.ring.Count() > 0);
}

bool EntryPrefetch::ReadsAhead() const
{
    return state_->mode != Mode::AtTake;
}

std::size_t EntryPrefetch::Readers() const
{
    return state_->readers;
}

RangeHelpers* EntryPrefetch::Helpers()
{
    return state_->mode == Mode::Readers && state_->readers > 0 ? state_ : nullptr;
}
