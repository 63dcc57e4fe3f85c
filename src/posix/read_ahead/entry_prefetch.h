// The entries of the walk opened and first read ahead of it, handed over
// strictly in walk order.
//
// When the walk has many entries, or a few larger than a slot, and the
// process may use more than one CPU, reader threads (a job of the tool's
// pool, system/threads.h) open, read and scan the entries ahead, each with
// a descriptor table of its own and, where the kernel allows it, an
// io_uring of its own: a file whole in its slot, and a larger one up to
// what choice.h says, its tails held in its slot or streamed past it. The
// walk's thread takes the entries in order and writes their tails, or scans
// what the readers gave back, as with one thread: nothing the readers do
// reaches the output but through the walk, so what is written, in which
// order, and the status are the same whatever their number. With one CPU,
// or few entries, the walk's thread reads ahead itself, a batch at a time
// through io_uring; where io_uring cannot be had, it opens each entry when
// its turn comes. Which way is decided here, silently, and callers see the
// same results on every one.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/listing/entry_list.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/read_ahead.h"
#include "posix/reading/read_entry.h"

namespace prefetch {
struct State;
}

class EntryPrefetch final : public EntryAhead {
public:
    // `directory`: a descriptor of the listed directory, which the prefetch
    // does not own and which outlives it. `entries`: the walk's entries, in
    // walk order (or put in it by the readers' `prelude`), their count
    // final, and not changed while the prefetch lives; only those of kind
    // Regular or Unknown are ever opened. Every entry is opened
    // relative to `directory`, read-only, with O_NONBLOCK (a FIFO put in an
    // entry's place never blocks the open) and O_NOCTTY; one that the listing
    // called a regular file with O_NOFOLLOW (a link swapped in after the
    // listing is refused); and is read only if, once open, it is a regular
    // file other than `output` (standard output's own file).
    // With `scan_plan`, the readers (never the walk's own thread) scan
    // what they read, as ScanPlan says; the plan must outlive the
    // prefetch.
    EntryPrefetch(int directory, const EntryList& entries, FileIdentity output, ReaderPrelude prelude = {},
                  const ScanPlan* scan_plan = nullptr, const PrefetchOverrides& overrides = {});
    ~EntryPrefetch();  // stops the readers; releases every entry still taken
    EntryPrefetch(const EntryPrefetch&) = delete;
    EntryPrefetch& operator=(const EntryPrefetch&) = delete;

    // Waits for entry `index`: entries are taken in order, each at most once
    // (an entry may be passed over: the next Take names a later index).
    // Taking an entry releases every earlier one still taken. Returns false
    // when it cannot be opened or must not be read (skip it; nothing of it
    // was handed over); true with its first bytes in `entry` otherwise.
    bool Take(std::size_t index, PrefetchedEntry* entry);

    // After a Take that returned true and did not end: an ordinary
    // descriptor on the entry, opened at its turn and positioned at its
    // first byte (nothing of an entry is handed over unless all of it is),
    // with its size as fstat gives it in `size`; -1 when none can be had.
    // The descriptor stays the prefetch's: Release closes it.
    int Continue(std::size_t index, off_t* size);

    // After a Take that handed over a streamed entry: the next part of its
    // tails, held as `data` is, valid until the next call or Release; false
    // at their end. Waits while its reader scans.
    bool NextTails(std::size_t index, const char** data, std::size_t* length);

    // Done with entry `index`: its slot and descriptor are given back (a
    // streamed entry not written to its end is given up: its reader stops).
    void Release(std::size_t index);

    // The readers as helpers of the walk's split of the large file it is
    // on (range_scan.h): while it frees no slot, those that wait for one
    // scan ranges. nullptr where no reader runs.
    RangeHelpers* Helpers();

    // What the tests and the bench look at; the tool decides nothing by it.
    // True when Automatic prefetches can use io_uring here (decided once a
    // run).
    static bool UsesIoUring();
    // True when this prefetch reads entries ahead (readers, or the walk's
    // thread a batch at a time); false when each is opened at its turn.
    bool ReadsAhead() const;
    // The reader threads running (0: the walk's thread reads).
    std::size_t Readers() const;

private:
    prefetch::State* state_;
};
