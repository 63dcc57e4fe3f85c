// The plain calls' steps for one entry, and the fillers built on them
// (plain_filler.h).
#include "posix/read_ahead/plain_filler.h"

#include <fcntl.h>
#include <unistd.h>

#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"

namespace prefetch {

namespace {

// Publishes the entry of `context` (a StreamedEntry) as streaming.
struct StreamedEntry {
    State& state;
    Slot& slot;
    std::size_t index;
    TailStream* stream;
};

void PublishStreaming(void* context, std::size_t length)
{
    StreamedEntry& entry = *static_cast<StreamedEntry*>(context);
    entry.slot.length = length;
    entry.slot.ended = true;
    entry.slot.stream = entry.stream;
    entry.state.Publish(entry.index, Outcome::Streaming);
}

}  // namespace

// The slot's outcome for what the entry reader said; the slot's length is
// set where the entry ended in it.
Outcome PlainSteps::OutcomeOf(std::size_t index, EntryRead read)
{
    Slot& slot = state_.SlotOf(index);
    switch (read) {
    case EntryRead::Gone:
        return Outcome::Refused;
    case EntryRead::Empty:
        slot.length = 0;
        slot.ended = true;
        return Outcome::WholeInSlot;
    case EntryRead::Ready:
        slot.ended = true;
        return Outcome::WholeInSlot;
    case EntryRead::Whole:
        slot.ended = true;
        return Outcome::Scanned;
    case EntryRead::Streamed:
        return Outcome::Streaming;
    case EntryRead::Larger:
    case EntryRead::NotInMemory:
    case EntryRead::GivenBack:
    case EntryRead::Retry:
        break;
    }
    return Outcome::Deferred;
}

bool PlainSteps::KnownWithoutOpen(std::size_t index, const char* name, Outcome* outcome)
{
    const EntryRead read = reader_.WithoutOpen(directory_, name, state_.entries->Kind(index));
    if (read == EntryRead::Retry)
        return false;
    *outcome = OutcomeOf(index, read);
    return true;
}

Outcome PlainSteps::ReadOpened(std::size_t index, int descriptor, off_t size, bool may_stream)
{
    Slot& slot = state_.SlotOf(index);
    StreamedEntry entry{state_, slot, index, stream_};
    const StreamStart start{stream_, index, PublishStreaming, &entry};
    // A file that the walk would split, read whole here because the folder
    // is of such files, is streamed by no reader: where its tails pass the
    // slot (dense output) it goes back to the walk, whose ranges scan it on
    // every CPU and keep the walk writing.
    const EntryPolicy policy{state_.whole_file_bytes, false, may_stream && stream_ != nullptr ? &start : nullptr,
                             state_.scan_plan != nullptr ? state_.scan_plan->largest_file_bytes : 0};
    return OutcomeOf(index, reader_.ReadOpened(descriptor, size, policy, slot.buffer, &slot.length));
}

Outcome PlainSteps::Settle(std::size_t index, bool ended)
{
    Slot& slot = state_.SlotOf(index);
    return OutcomeOf(index, reader_.Settle(slot.buffer, &slot.length, ended));
}

Outcome PlainSteps::Fill(std::size_t index, const char* name)
{
    Outcome outcome;
    if (KnownWithoutOpen(index, name, &outcome))
        return outcome;
    Slot& slot = state_.SlotOf(index);
    slot.open_flags = OpenFlagsFor(directory_, name, state_.entries->Kind(index));
    if (slot.open_flags < 0)
        return Outcome::Refused;
    if (slot.buffer == nullptr)
        return Outcome::Deferred;  // a failed ring's slot that could get no buffer of its own
    int descriptor;
    int error;
    {
        const DescriptorCalls calls;
        descriptor = openat(directory_, name, slot.open_flags);
        error = errno;
    }
    if (descriptor < 0)
        return OpenMayBeRetried(error) ? Outcome::Deferred : Outcome::Refused;
    off_t size = 0;
    outcome = reader_.Check(descriptor, &size) ? ReadOpened(index, descriptor, size, true) : Outcome::Refused;
    {
        const DescriptorCalls calls;
        close(descriptor);
    }
    return outcome;
}

void FillEachPlainly(State& state, PlainSteps& steps, std::size_t first, std::size_t count)
{
    char name[NAME_BUFFER_BYTES];
    for (std::size_t index = first; index < first + count; ++index) {
        state.entries->Name(index, name);
        const Outcome outcome = steps.Fill(index, name);
        if (outcome != Outcome::Streaming)
            state.Publish(index, outcome);
    }
}

void PlainFiller::Fill(std::size_t first, std::size_t count)
{
    FillEachPlainly(state_, steps_, first, count);
}

// The walk works out how to open it (the slot's flags would otherwise be
// those of the entry that held the slot a lap before, or none at all).
void DeferUnopened(State& state, std::size_t index)
{
    state.SlotOf(index).open_flags = -1;
    state.Publish(index, Outcome::Deferred);
}

void DeferringFiller::Fill(std::size_t first, std::size_t count)
{
    for (std::size_t index = first; index < first + count; ++index)
        DeferUnopened(state_, index);
}

}  // namespace prefetch
