// What the files of the POSIX prefetch (entry_prefetch.h) share, and what
// no other unit sees: prefetch::State, which the readers and the walk's
// side both work on, the fillers' interface, and the functions that one of
// these files calls in another. Included only by entry_prefetch.cpp (the
// walk's side), plain_filler.cpp and ring_filler.cpp (the reading of
// entries into slots, with the plain calls or through io_uring) and
// prefetch_readers.cpp (the reader threads).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "posix/listing/entry_list.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/read_ahead.h"
#include "posix/reading/range_scan.h"
#include "ring/hand_off.h"
#include "ring/slot_ring.h"
#include "output/tail_stream.h"
#include "threads/worker_pool.h"

class EntryReader;

namespace prefetch {

// --- What readers and the walk share --------------------------------------

// What an entry's slot holds once it is done: WholeInSlot (its bytes),
// Scanned (its tails), Streaming (its tails so far, the rest to come from
// its reader), Refused (skipped) or Deferred (descriptors ran out, a lease,
// larger than the slot, its end not proven: opened at its turn and read
// whole).
using ring::Outcome;

// A slot (ring::Slot): its buffer is SLOT_BUFFER_BYTES of the slab, and
// changes only where a ring that failed may still write into the old one;
// its hint is the open's flags, for the walk's own open.
using ring::Slot;

enum class Mode {
    AtTake,   // no reading ahead: each entry is opened at its turn
    Inline,   // the walk's thread fills a batch when it reaches it
    Readers,  // reader threads fill the slots
};

class Filler;

struct State final : RangeHelpers {
    int directory = -1;
    const EntryList* entries = nullptr;
    ReaderPrelude prelude;  // run by each reader before it claims a batch
    // The listed directory's file system gives regular files their true
    // sizes (SizesAreTrue), and its device: an empty file there can be known
    // without an open (PublishIfEmpty).
    bool sizes_are_true = false;
    dev_t directory_device = 0;
    FileIdentity output;
    // Where the readers scan what they read (ScanPlan); nullptr: they
    // only read.
    const ScanPlan* scan_plan = nullptr;
    // The folder's files are larger than a slot, each a whole file's read
    // and scan for its reader (FolderOfLargerFiles).
    bool larger_files = false;
    off_t whole_file_bytes = 0;  // LargestReadWhole: the largest file a reader reads whole
    PrefetchWay way = PrefetchWay::Automatic;
    prefetch::Mode mode = prefetch::Mode::AtTake;

    // The slot ring, its slots a power of two.
    ring::SlotRing ring;
    char* slab = nullptr;  // the slots' buffers, mapped
    std::size_t slab_bytes = 0;
    // A ring that failed may still write into buffers of the slab: it is
    // then never unmapped, and the slots it held get buffers of their own.
    std::atomic<bool> slab_poisoned{false};
    std::mutex replacement_lock;
    std::vector<std::unique_ptr<char[]>> replacement_buffers;

    // The readers: a job of the tool's pool, and the threads that took it.
    threads::PoolJob readers_job;
    std::size_t readers = 0;
    // Set as the readers are stopped: a reader reading a file whole gives
    // it up at its next block.
    std::atomic<bool> stopping{false};
    // Where the readers scan: a stream for each reader, for the tails that
    // pass an entry's slot (output/tail_stream.h), made before they start;
    // the readers take them in turn.
    std::unique_ptr<TailStream[]> streams;
    std::size_t stream_count = 0;
    std::atomic<std::size_t> next_stream{0};
    // Each reader makes a descriptor table of its own, and gets the listed
    // directory from the walk's thread (entry_open.h).
    bool own_tables = false;
    TableSource tables;

    // The walk's side.
    ring::HandOff hand_off;
    int walk_descriptor = -1;  // the taken entry's descriptor in the walk's table
    off_t walk_size = 0;
    // Mode::Inline: the walk's own filler, its entry reader (which only
    // reads: the walk's thread scans what it takes), and the first entry it
    // has not filled yet.
    std::unique_ptr<EntryReader> inline_reader;
    std::unique_ptr<prefetch::Filler> inline_filler;
    std::size_t inline_next = 0;

    ring::Slot& SlotOf(std::size_t index) { return ring.SlotOf(index); }

    // The walk's split (Helpers): the readers that wait for slots.
    std::size_t Waiting() const override { return ring.Sleeping(); }
    void Offer(const ring::Help& help) override { ring.Offer(&help); }
    void Withdraw() override { ring.Withdraw(); }

    // Publishes entry `index` with `outcome`; the other fields of its slot
    // are set first.
    void Publish(std::size_t index, ring::Outcome outcome) { ring.Publish(index, outcome); }

    // The slot of entry `index` may still be written by a ring that failed:
    // it gets a buffer of its own (none, where memory is out: its entries
    // are then opened at their turn), and the slab is kept to the end.
    void ReplaceBuffer(std::size_t index)
    {
        slab_poisoned.store(true, std::memory_order_relaxed);
        std::unique_ptr<char[]> buffer(new (std::nothrow) char[SLOT_BUFFER_BYTES]);
        ring::Slot& slot = SlotOf(index);
        slot.buffer = buffer.get();
        if (buffer != nullptr) {
            const std::lock_guard<std::mutex> hold(replacement_lock);
            try {
                replacement_buffers.push_back(std::move(buffer));
            } catch (...) {
                slot.buffer = nullptr;  // the buffer goes with `buffer`
            }
        }
    }

    void CloseWalkDescriptor()
    {
        if (walk_descriptor >= 0)
            close(walk_descriptor);
        walk_descriptor = -1;
    }

    bool AwaitEntry(std::size_t index);
    int OpenForWalk(const char* name, int flags);
    bool OpenAtTake(std::size_t index, int flags);
    void StopReaders();
    // Entry `index` is done with: a stream of its tails is given up (where
    // the walk did not write it to its end), and its slot goes back.
    void FreeSlot(std::size_t index)
    {
        const ring::Slot& slot = SlotOf(index);
        if (slot.outcome == ring::Outcome::Streaming)
            slot.stream->Abandon(index);
        ring.Free(index);
    }
};

// --- The fillers (plain_filler.cpp, ring_filler.cpp) ------------------------

// One producer's way of filling slots.
class Filler {
public:
    // `directory`: the listed directory's descriptor in the filler's own
    // descriptor table.
    Filler(State& state, int directory) : state_(state), directory_(directory) {}
    virtual ~Filler() = default;
    Filler(const Filler&) = delete;
    Filler& operator=(const Filler&) = delete;

    // Opens, checks and reads entries [first, first + count), each into its
    // slot (which must be free), and publishes each.
    virtual void Fill(std::size_t first, std::size_t count) = 0;

    // Gives up the filler's ring, where it has one: its descriptor may be
    // the one the walk lacks. Never called in the middle of a Fill.
    virtual void GiveUpRing() {}

protected:
    State& state_;
    const int directory_;
};

// --- The readers (prefetch_readers.cpp) -------------------------------------

// The size of the sample entry (ScanPlan::sample_name) where it is a
// regular file, by fstatat; -1 otherwise.
off_t SampleSize(const State& state);
bool MapSlots(State& state, std::size_t wanted);
void UnmapSlots(State& state);
std::size_t StartReaders(State& state, std::size_t wanted);

}  // namespace prefetch
