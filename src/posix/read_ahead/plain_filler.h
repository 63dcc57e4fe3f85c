// The fillers of the prefetch's slots (prefetch_state.h's Filler): the
// plain calls' steps for one entry, through the thread's entry reader, and
// the fillers built on them. The io_uring filler (ring_filler.cpp) makes the
// same steps for a batch through its ring, and falls back on these.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "output/tail_stream.h"
#include "posix/read_ahead/entry_reader.h"
#include "posix/read_ahead/prefetch_state.h"

namespace prefetch {

// One reader's way of putting entries in their slots, the entry's outcome
// mapped from what its EntryReader says: each step returns the outcome to
// publish, or Streaming where the entry is published already (by its
// stream). Every entry that does not come whole from the one open made for
// it goes back to the walk (Deferred), which opens it anew at its turn.
class PlainSteps {
public:
    // `stream`: the reader's stream for tails that pass a slot; nullptr:
    // such an entry is given back.
    PlainSteps(State& state, int directory, EntryReader& reader, TailStream* stream)
        : state_(state), directory_(directory), reader_(reader), stream_(stream)
    {
    }

    // Entry `index`, named `name`: opened with the plain calls, checked,
    // read and scanned into its slot.
    Outcome Fill(std::size_t index, const char* name);

    // Where entry `index` is known without an open (empty, or standard
    // output's own): true with its outcome, the slot set; false where it is
    // to be opened.
    bool KnownWithoutOpen(std::size_t index, const char* name, Outcome* outcome);

    // Entry `index`, open as `descriptor` and checked (`size` bytes),
    // read and scanned from its first byte. `may_stream`: every earlier
    // entry of the reader's batch is published, so its tails may stream.
    Outcome ReadOpened(std::size_t index, int descriptor, off_t size, bool may_stream);

    // The slot of entry `index` holds the bytes the caller read into it,
    // `ended` where a read after them returned 0.
    Outcome Settle(std::size_t index, bool ended);

    EntryReader& Reader() { return reader_; }

private:
    Outcome OutcomeOf(std::size_t index, EntryRead read);

    State& state_;
    const int directory_;
    EntryReader& reader_;
    TailStream* const stream_;
};

// Entries [first, first + count) through `steps`, each published.
void FillEachPlainly(State& state, PlainSteps& steps, std::size_t first, std::size_t count);

// The plain calls for every entry: openat, fstat, two reads, close.
class PlainFiller final : public Filler {
public:
    PlainFiller(State& state, int directory, EntryReader& reader, TailStream* stream)
        : Filler(state, directory), steps_(state, directory, reader, stream)
    {
    }

    void Fill(std::size_t first, std::size_t count) override;

private:
    PlainSteps steps_;
};

// A filler for a reader that has no directory to open entries in: every
// entry it claims goes back to the walk, which opens it at its turn.
class DeferringFiller final : public Filler {
public:
    using Filler::Filler;

    void Fill(std::size_t first, std::size_t count) override;
};

// Gives entry `index` back to the walk unopened.
void DeferUnopened(State& state, std::size_t index);

// A filler on a ring of its own, set up in the calling thread (the walk's,
// `for_walk`, or a reader's), its steps through `reader` and `stream` where
// the ring cannot do them; nullptr where the way is PlainOnly or io_uring
// cannot be had (ring_filler.cpp).
std::unique_ptr<Filler> MakeRingFiller(State& state, int directory, EntryReader& reader, TailStream* stream,
                                       bool for_walk);

}  // namespace prefetch
