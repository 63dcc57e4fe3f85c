// The ring of slots between the readers ahead and the walk, on every
// platform: entry i in slot i % N, each slot with one state word (its lap,
// i / N, and whether the entry is free to be filled or done) that is all
// the readers and the walk share. Readers claim batches of consecutive
// entries from one atomic counter, wait until the walk has released the
// slots of the batch, fill them and publish each entry; the walk waits for
// each entry in order (a short spin where a CPU is to spare, then a sleep
// on the word) and frees its slot, which lets the reader of entry i + N go
// on. A reader that finds its slots not yet free sleeps on the walk's
// release mark, which the walk moves on once a stretch of 3/4 of the ring:
// the walk makes no system call per entry or per batch.
//
// The ring knows nothing of files: what fills a slot (its buffer, and how
// an entry is opened and read) is the platform's filler, and so are the
// threads; the sleeping and waking are threads/wait_wake.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "threads/event.h"

class TailStream;  // output/tail_stream.h

namespace ring {

// What an entry's slot holds once it is done.
enum class Outcome : std::uint8_t {
    WholeInSlot,  // opened and read to its proven end: the whole entry is in the slot
    Refused,   // cannot be opened, or must not be read: skipped
    Deferred,  // not done (no handle or descriptor to be had, larger than
               // the slot, its end not proven): opened by the walk at its
               // turn and read whole from its first byte
    Scanned,   // opened, read to its proven end and scanned by its reader:
               // the slot holds the entry's tails, held as output/output.h says
    Streaming,  // opened and being scanned by its reader: the slot holds
                // its first tails, the rest comes through the slot's
                // stream (output/tail_stream.h)
};

// Work that readers take on while they wait for free slots, rather than
// sleep: the ranges of the large file the walk is on (posix/reading/range_scan.h),
// which the walk scans while it frees no slot.
struct Help {
    // Runs one reader's share, and returns once it has none; `self` is the
    // reader's Helper::self.
    void (*run)(void* context, void* self);
    void* context;
};

// A reader's side of the help: what it brings to it, and the last offer
// it took (each is taken once).
struct Helper {
    void* self = nullptr;
    std::uint32_t offer_taken = 0;
};

struct alignas(64) Slot {
    std::atomic<std::uint32_t> word{0};
    // Written by the entry's filler before it publishes the entry, read by
    // the walk after.
    char* buffer = nullptr;  // the platform's; nullptr: none can be had
    Outcome outcome = Outcome::Refused;
    std::size_t length = 0;
    bool ended = false;
    int open_flags = 0;  // the filler's word to the walk's own open (POSIX: the open's flags)
    TailStream* stream = nullptr;  // Outcome::Streaming: where the rest of the tails come from
};

class SlotRing {
public:
    // Slots for `wanted` entries at once (rounded up to a power of two),
    // their buffers left to the caller. False where memory is out.
    bool Make(std::size_t wanted);
    // The slots go, and the plan with them; Make may be called again. Only
    // where no reader runs.
    void Clear();

    std::size_t Count() const { return count_; }
    Slot& SlotOf(std::size_t index) { return slots_[index & (count_ - 1)]; }
    const Slot& SlotOf(std::size_t index) const { return slots_[index & (count_ - 1)]; }

    // Before readers start on `entries` entries: batches sized for
    // `readers` readers (at most `largest_batch` entries, at least
    // `smallest_batch`), the stretch, and whether the walk spins before it
    // sleeps (only where the readers leave one of `cpus` CPUs to it).
    void PlanReaders(std::size_t entries, std::size_t readers, std::size_t cpus, std::size_t largest_batch,
                     std::size_t smallest_batch = 4);

    // --- A reader's side
    // Claims the next batch: its first entry and count, once all its slots
    // are free. False when the entries have run out or the ring stops.
    // With a `helper`, a help offered while the reader waits is run first
    // (once an offer).
    bool ClaimBatch(std::size_t* first, std::size_t* count, Helper* helper = nullptr);
    // Publishes entry `index` with `outcome`; the other fields of its slot
    // are set first.
    void Publish(std::size_t index, Outcome outcome);
    // Once the entries have run out: waits for the ring to stop, running
    // each help offered meanwhile (once an offer).
    void HelpUntilStop(Helper& helper);

    // --- The walk's side
    // Waits until entry `index` is done. With readers, it first wakes any
    // that sleep for a slot it freed mid-stretch.
    void AwaitDone(std::size_t index);
    // Entry `index` is done with: its slot goes back to the readers, who
    // are woken at the end of each stretch, and only where one sleeps.
    void Free(std::size_t index);
    // The readers are to stop: no more claims, every wait ends. The
    // platform joins its threads after.
    void Stop();
    // How many readers sleep for a slot, or for the ring to stop, now.
    std::size_t Sleeping() const { return sleeping_.load(std::memory_order_relaxed); }
    // Offers `help`, which must live until Withdraw, to the readers that
    // wait for slots (woken for it) and to those that come to wait. One
    // offer at a time.
    void Offer(const Help* help);
    // No reader takes the offer from now on; returns once none runs it.
    void Withdraw();

private:
    std::size_t LapOf(std::size_t index) const { return index / count_; }
    bool AwaitFreeSlots(std::size_t last, Helper* helper);
    bool TakeHelp(Helper& helper);
    void WakeSleepingReaders();

    std::unique_ptr<Slot[]> slots_;
    std::size_t count_ = 0;
    std::size_t entries_ = 0;
    bool readers_ = false;  // PlanReaders was called: the walk wakes
    std::size_t batch_ = 1;
    std::size_t stretch_ = 1;
    unsigned walk_spins_ = 0;
    // The hand-off of free slots to the readers: the walk counts the
    // stretches of `stretch_` entries it has released in `release_mark_`
    // (in its lap bits, with WAITER while a reader sleeps on it, STOP once
    // the ring stops).
    std::atomic<std::uint32_t> release_mark_{0};
    std::atomic<std::size_t> next_claim_{0};
    // The help: odd while offered (each offer a number of its own), the
    // readers running it, and those asleep for a slot.
    threads::Event offer_;
    std::atomic<const Help*> help_{nullptr};
    std::atomic<std::uint32_t> helping_{0};
    std::atomic<std::uint32_t> sleeping_{0};
};

}  // namespace ring
