// The reading of entries into their slots (entry_prefetch.h), a batch at a
// time, by a reader or by the walk's thread: the fillers. PlainFiller opens,
// checks and reads each entry with the plain calls; an empty file is known
// without an open where it may be; DeferringFiller gives every entry back to
// the walk unopened. The plain steps of one entry (prefetch_fill.h) are also
// the fallback of RingFiller (prefetch_ring_fill.cpp), which does the same
// through io_uring, a batch a round trip.
#include "posix/read_ahead/plain_filler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/prefetch_state.h"
#include "posix/read_ahead/entry_reader.h"
#include "output/tail_stream.h"

namespace prefetch {

namespace {

// A reader's scan, where the readers scan what they read; never the walk's
// thread's. Set through SetReaderScan by the reader's thread, and kept to
// this file: GCC 12's UndefinedBehaviorSanitizer reports a store from
// another file to a thread-local defined here as a store to a null pointer.
thread_local ReaderScan* reader_scan = nullptr;
// The reader's stream for the tails that pass an entry's slot; nullptr:
// such an entry is given back.
thread_local TailStream* reader_stream = nullptr;

}  // namespace

// An entry is handed over from its slot only whole: every byte of it comes
// from the one open file that the reader read, and a read that returned 0
// proved its end. A file larger than the slot by fstat is not read ahead at
// all, and one whose reads do not prove its end (it grew, a read failed)
// is given back: the walk's thread opens either at its turn and reads it
// from its first byte, so its bytes all come from that one open file
// however it is renamed, replaced or made unreadable in between.
bool FitsTheSlot(const OpenedFile& file)
{
    return file.size <= static_cast<off_t>(PREFETCH_SLOT_BYTES);
}

// --- Empty files --------------------------------------------------------
//
// An empty regular file gives nothing, and to learn that it is empty an
// fstatat costs half of what an open, an fstat and a close cost, and far
// less on many threads at once (measured on make bench's 1,000,000 empty
// files, 12 threads each with a table of its own, 15 cores: 130 ms for
// them all against about 420 ms). Where the listed directory's file system
// gives regular files their true sizes, an entry that the listing called a
// regular file and that fstatat, not following a link, finds a regular file
// of size 0 on the directory's own device (not a file mounted over the
// name) is handed over as read to its end with nothing in it: what opening
// and reading it would give, at some moment of the walk, as any entry is
// read at some moment. Unreadable or standard output's own, it would give
// nothing either: the first is handed over as empty, the second skipped.
// The fstatat is tried only by a filler whose last entry was empty, so a
// directory of files with bytes pays one in all, and any directory at most
// one for each empty file.

namespace {

// Whether the last entry that this thread filled was empty.
thread_local bool last_entry_was_empty = false;

// Publishes the entry of `context` (a StreamedEntry) as streaming.
struct StreamedEntry {
    State& state;
    Slot& slot;
    std::size_t index;
};

void PublishStreaming(void* context, std::size_t length)
{
    StreamedEntry& entry = *static_cast<StreamedEntry*>(context);
    entry.slot.length = length;
    entry.slot.ended = true;
    entry.slot.stream = reader_stream;
    entry.state.Publish(entry.index, Outcome::Streaming);
}

}  // namespace

// The outcome of an entry read whole into its slot: Scanned where the
// reader scans and the tails fit the slot (which then holds them), Ready
// otherwise (the walk scans the slot's bytes).
Outcome ScannedOrReady(Slot& slot)
{
    if (reader_scan != nullptr && reader_scan->ScanSlot(slot.buffer, &slot.length))
        return Outcome::Scanned;
    return Outcome::Ready;
}

// Entry `index`, larger than its slot, open as `descriptor` at its first
// byte (a regular file of `size` bytes by fstat): read and scanned whole by
// the reader where it scans and the file is not the walk's to split;
// Deferred (the walk opens it at its turn) otherwise, or where the read
// failed or the tails do not fit. With `may_stream` (every earlier entry of
// the reader's batch published, output/tail_stream.h), tails that pass the
// slot are streamed instead: Streaming, the entry then published already
// and streamed to its end. Does not close the descriptor.
Outcome ReadAndScanWhole(State& state, std::size_t index, int descriptor, off_t size, bool may_stream)
{
    last_entry_was_empty = false;
    if (reader_scan == nullptr || size >= state.whole_file_bytes)
        return Outcome::Deferred;
    Slot& slot = state.SlotOf(index);
    StreamedEntry entry{state, slot, index};
    const ReaderScan::Streaming streaming{reader_stream, index, PublishStreaming, &entry};
    // A file that the walk would split, read whole here because the folder
    // is of such files, is streamed by no reader: where its tails pass the
    // slot (dense output) it goes back to the walk, whose ranges scan it on
    // every CPU and keep the walk writing.
    const bool streams = may_stream && reader_stream != nullptr && size < state.scan_ahead->largest_file_bytes;
    switch (reader_scan->ReadAndScan(descriptor, size, slot.buffer, &slot.length, nullptr,
                                     streams ? &streaming : nullptr)) {
    case ReaderScan::Read::Whole:
        slot.ended = true;
        return Outcome::Scanned;
    case ReaderScan::Read::Streamed:
        return Outcome::Streaming;
    case ReaderScan::Read::GivenBack:
        break;
    }
    return Outcome::Deferred;
}

void NoteWhetherEmpty(const Slot& slot)
{
    last_entry_was_empty = slot.ended && slot.length == 0;
}

// Publishes entry `index`, named `name`, where it is known to be empty
// without an open; false (nothing published) otherwise.
bool PublishIfEmpty(State& state, int directory, std::size_t index, const char* name)
{
    if (!last_entry_was_empty || !state.sizes_are_true || state.entries->Kind(index) != EntryKind::Regular)
        return false;
    struct stat status;
    bool empty;
    {
        const DescriptorCalls calls;
        empty = fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                status.st_size == 0 && status.st_dev == state.directory_device;
    }
    if (!empty) {
        last_entry_was_empty = false;
        return false;
    }
    const FileIdentity& output = state.output;
    if (output.known && status.st_dev == output.device && status.st_ino == output.inode) {
        state.Publish(index, Outcome::Refused);
        return true;
    }
    Slot& slot = state.SlotOf(index);
    slot.length = 0;
    slot.ended = true;
    state.Publish(index, Outcome::Ready);
    return true;
}

// The reads of an entry opened as `descriptor`, with plain calls, and its
// publication: Ready when the reads proved its end, Deferred otherwise.
// Closes the descriptor. The second read follows the first at the file
// position, so a short first read (some file systems return them mid-file)
// loses nothing; only a read that returns 0 proves the end. A descriptor
// opened O_NONBLOCK stays so: a file that would make its reader wait (a
// kernel log) gives what it has, as on the walk's own reads.
void ReadIntoSlot(State& state, std::size_t index, int descriptor)
{
    Slot& slot = state.SlotOf(index);
    ssize_t first;
    ssize_t second;
    std::size_t got;
    {
        const DescriptorCalls calls;
        first = read(descriptor, slot.buffer, PREFETCH_SLOT_BYTES);
        got = first > 0 ? static_cast<std::size_t>(first) : 0;
        second = read(descriptor, slot.buffer + got, PREFETCH_TAIL_BYTES);
        close(descriptor);
    }
    slot.length = got + (second > 0 ? static_cast<std::size_t>(second) : 0);
    NoteWritten(slot.buffer, slot.length);
    slot.ended = first >= 0 && second == 0;
    NoteWhetherEmpty(slot);
    state.Publish(index, slot.ended ? ScannedOrReady(slot) : Outcome::Deferred);
}

// Plain system calls: openat, fstat, two reads, close. Called by any
// reader, and by a ring's filler for what its ring could not do.
void FillPlainly(State& state, int directory, std::size_t index)
{
    char name[NAME_BUFFER_BYTES];
    state.entries->Name(index, name);
    if (PublishIfEmpty(state, directory, index, name))
        return;
    Slot& slot = state.SlotOf(index);
    slot.hint = OpenFlagsFor(directory, name, state.entries->Kind(index));
    if (slot.hint < 0) {
        state.Publish(index, Outcome::Refused);
        return;
    }
    if (slot.buffer == nullptr) {
        state.Publish(index, Outcome::Deferred);
        return;
    }
    int descriptor;
    int error;
    {
        const DescriptorCalls calls;
        descriptor = openat(directory, name, slot.hint);
        error = errno;
    }
    if (descriptor < 0) {
        state.Publish(index, OpenMayBeRetried(error) ? Outcome::Deferred : Outcome::Refused);
        return;
    }
    OpenedFile file;
    bool may_read;
    {
        const DescriptorCalls calls;
        may_read = MayRead(descriptor, state.output, &file);
        if (!may_read)
            close(descriptor);
    }
    if (!may_read) {
        state.Publish(index, Outcome::Refused);
        return;
    }
    if (!FitsTheSlot(file)) {
        const Outcome outcome = ReadAndScanWhole(state, index, descriptor, file.size, true);
        {
            const DescriptorCalls calls;
            close(descriptor);
        }
        if (outcome != Outcome::Streaming)
            state.Publish(index, outcome);
        return;
    }
    ReadIntoSlot(state, index, descriptor);
}


// Entries first .. first + count - 1, one after the other.
void FillBatchPlainly(State& state, int directory, std::size_t first, std::size_t count)
{
    for (std::size_t index = first; index < first + count; ++index)
        FillPlainly(state, directory, index);
}

void PlainFiller::Fill(std::size_t first, std::size_t count)
{
    FillBatchPlainly(state_, directory_, first, count);
}

// Gives entry `index` back to the walk unopened: the walk works out how to
// open it (the slot's hint would otherwise be the flags of the entry that
// held the slot a lap before, or none at all).
void DeferUnopened(State& state, std::size_t index)
{
    state.SlotOf(index).hint = -1;
    state.Publish(index, Outcome::Deferred);
}

void DeferringFiller::Fill(std::size_t first, std::size_t count)
{
    for (std::size_t index = first; index < first + count; ++index)
        DeferUnopened(state_, index);
}

void SetReaderScan(ReaderScan* scan, TailStream* stream)
{
    reader_scan = scan;
    reader_stream = stream;
}

}  // namespace prefetch
