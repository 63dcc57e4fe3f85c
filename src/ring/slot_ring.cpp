// The ring of slots (slot_ring.h): the state words, the claims, the
// release mark, and every wait and wake between the readers and the walk.
#include "ring/slot_ring.h"

#include <algorithm>
#include <new>

#include "threads/wait_wake.h"

namespace ring {

namespace {

// A slot's word: its lap (entry / N, kept to 28 bits: laps are only ever
// compared for equality, and never differ by more than one), DONE once the
// lap's entry is published, WAITER while someone sleeps on the word, STOP
// once the ring stops.
constexpr std::uint32_t DONE = 1;
constexpr std::uint32_t WAITER = 4;
constexpr std::uint32_t STOP = 8;
constexpr unsigned LAP_SHIFT = 4;

// The walk's spin on an entry not yet done, before it sleeps: long enough
// to cover a reader finishing the entry, short against a system call. Only
// where the readers leave a CPU to the walk.
constexpr unsigned WALK_SPINS = 2000;

constexpr std::uint32_t FreeWord(std::size_t lap)
{
    return static_cast<std::uint32_t>(lap << LAP_SHIFT);
}

constexpr std::uint32_t DoneWord(std::size_t lap)
{
    return static_cast<std::uint32_t>(lap << LAP_SHIFT) | DONE;
}

// Waits until `word`, its WAITER flag aside, is `target`: `spins` turns of
// a pause first, then sleeps on it. Returns false when STOP comes first.
bool AwaitWord(std::atomic<std::uint32_t>& word, std::uint32_t target, unsigned spins)
{
    for (unsigned turn = 0;; ++turn) {
        std::uint32_t seen = word.load(std::memory_order_acquire);
        if ((seen & ~WAITER) == target)
            return true;
        if ((seen & STOP) != 0)
            return false;
        if (turn < spins) {
            threads::CpuRelax();
            continue;
        }
        if ((seen & WAITER) == 0 &&
            !word.compare_exchange_weak(seen, seen | WAITER, std::memory_order_relaxed, std::memory_order_relaxed))
            continue;
        threads::WaitWhile(word, seen | WAITER);
    }
}

// Sets `word` to `value`, keeping STOP, and wakes whoever sleeps on it.
// Sequentially consistent, not only a release: the walk's loads of the
// release mark that follow a Free must not be seen before the slot is
// free (AwaitFreeSlots, AwaitDone). The same instruction as a release on
// x86-64; on arm64 a CAS with acquire added.
void StoreWord(std::atomic<std::uint32_t>& word, std::uint32_t value)
{
    std::uint32_t old = word.load(std::memory_order_relaxed);
    while (!word.compare_exchange_weak(old, value | (old & STOP), std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
    }
    if ((old & WAITER) != 0)
        threads::WakeAll(word);
}

}  // namespace

bool SlotRing::Make(std::size_t wanted)
{
    std::size_t count = 1;
    while (count < wanted)
        count *= 2;
    slots_.reset(new (std::nothrow) Slot[count]);
    count_ = slots_ != nullptr ? count : 0;
    return slots_ != nullptr;
}

void SlotRing::Clear()
{
    slots_.reset();
    count_ = 0;
    entries_ = 0;
    readers_ = false;
    batch_ = 1;
    stretch_ = 1;
    walk_spins_ = 0;
    release_mark_.store(0, std::memory_order_relaxed);
    next_claim_.store(0, std::memory_order_relaxed);
    offer_.Reset();
    help_.store(nullptr, std::memory_order_relaxed);
}

void SlotRing::PlanReaders(std::size_t entries, std::size_t readers, std::size_t cpus, std::size_t largest_batch,
                           std::size_t smallest_batch)
{
    entries_ = entries;
    readers_ = true;
    // Two batches a reader fit the ring, so that one is filled while the
    // walk takes the other; at least 4 entries a batch for the enter where
    // the entries are small.
    batch_ = std::clamp<std::size_t>(count_ / (2 * readers), std::min(smallest_batch, largest_batch), largest_batch);
    // 3/4 of the ring a stretch; a batch and a stretch together fit it
    // (AwaitFreeSlots).
    stretch_ = std::max<std::size_t>(1, count_ * 3 / 4);
    batch_ = std::min(batch_, count_ + 1 - stretch_);
    walk_spins_ = readers < cpus ? WALK_SPINS : 0;
}

bool SlotRing::ClaimBatch(std::size_t* first, std::size_t* count, Helper* helper)
{
    *first = next_claim_.fetch_add(batch_, std::memory_order_relaxed);
    if (*first >= entries_)
        return false;
    *count = std::min(batch_, entries_ - *first);
    // The walk releases in order: once the batch's last slot is free, all
    // of them are.
    return AwaitFreeSlots(*first + *count - 1, helper);
}

void SlotRing::Publish(std::size_t index, Outcome outcome)
{
    Slot& slot = SlotOf(index);
    slot.outcome = outcome;
    StoreWord(slot.word, DoneWord(LapOf(index)));
}

// In a reader: waits until the slot of entry `last` is free for it, asleep
// on the walk's release mark rather than on the slot, so that the walk
// wakes readers once a stretch at most. Returns false when the ring stops
// first.
//
// No wake is lost: the reader reads the mark it will sleep on (WAITER set,
// by it or by another reader) and then looks at the slot; the walk frees
// the slot and then, at the end of a stretch or before it waits itself,
// moves the mark on (all sequentially consistent): either the reader sees
// the slot free, or the walk's move comes after the reader's read and its
// sleep on the old mark ends. A slot freed mid-stretch that the reader
// missed wakes it at the end of that stretch, which comes before the walk
// can need any entry of the reader's batch (a batch and a stretch less one
// fit the ring), or, at the latest, when the walk is about to wait.
bool SlotRing::AwaitFreeSlots(std::size_t last, Helper* helper)
{
    std::atomic<std::uint32_t>& slot = SlotOf(last).word;
    const std::uint32_t free = FreeWord(LapOf(last));
    for (;;) {
        const std::uint32_t seen = slot.load(std::memory_order_seq_cst);
        if ((seen & ~WAITER) == free)
            return true;
        std::uint32_t mark = release_mark_.load(std::memory_order_seq_cst);
        if (((seen | mark) & STOP) != 0)
            return false;
        // An offer made after this look moves the mark on: the sleep below
        // on the mark read before it returns at once.
        if (helper != nullptr && TakeHelp(*helper))
            continue;
        if ((mark & WAITER) == 0) {
            if (!release_mark_.compare_exchange_weak(mark, mark | WAITER, std::memory_order_seq_cst))
                continue;
            mark |= WAITER;
        }
        // Looked at again once the mark to sleep on is known, whoever set
        // WAITER on it: a slot freed after the first look and before the
        // mark was read would otherwise be missed by a reader that sleeps
        // past the stretch's wake.
        if ((slot.load(std::memory_order_seq_cst) & ~WAITER) == free)
            return true;
        sleeping_.fetch_add(1, std::memory_order_relaxed);
        threads::WaitWhile(release_mark_, mark);
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Asleep on the offer's event rather than on the release mark, so that the
// walk's releases of the last entries wake none of these readers. An
// offer, or the stop, moves the event on once it is made (or STOP is set),
// and a reader looks at both after it read the event (threads/event.h).
void SlotRing::HelpUntilStop(Helper& helper)
{
    for (;;) {
        const std::uint32_t offer = offer_.Seen();
        if ((release_mark_.load(std::memory_order_seq_cst) & STOP) != 0)
            return;
        if (TakeHelp(helper))
            continue;
        sleeping_.fetch_add(1, std::memory_order_relaxed);
        offer_.Sleep(offer);
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
    }
}

// Runs the help on offer, where this reader has not yet run it. The walk
// withdraws the offer and then waits until no reader helps; the reader
// counts itself in and then looks at the offer again (all sequentially
// consistent): either the reader sees the offer withdrawn, or the walk
// sees it counted, and the help lives until it is done.
bool SlotRing::TakeHelp(Helper& helper)
{
    const std::uint32_t offer = offer_.Seen();
    if ((offer & 1) == 0 || offer == helper.offer_taken)
        return false;
    helping_.fetch_add(1, std::memory_order_seq_cst);
    bool ran = false;
    if (offer_.Seen() == offer) {
        const Help* help = help_.load(std::memory_order_seq_cst);
        helper.offer_taken = offer;
        help->run(help->context, helper.self);
        ran = true;
    }
    if (helping_.fetch_sub(1, std::memory_order_seq_cst) == 1)
        threads::WakeAll(helping_);
    return ran;
}

void SlotRing::Offer(const Help* help)
{
    help_.store(help, std::memory_order_seq_cst);
    offer_.Notify();
    if (readers_)
        WakeSleepingReaders();
}

void SlotRing::Withdraw()
{
    offer_.Advance(1);
    for (;;) {
        const std::uint32_t helping = helping_.load(std::memory_order_seq_cst);
        if (helping == 0)
            break;
        threads::WaitWhile(helping_, helping);
    }
    help_.store(nullptr, std::memory_order_relaxed);
}

// Moves the release mark on, and wakes the readers that sleep on it. A
// system call only where one sleeps.
void SlotRing::WakeSleepingReaders()
{
    const std::uint32_t before = release_mark_.fetch_add(1u << LAP_SHIFT, std::memory_order_seq_cst);
    if ((before & WAITER) != 0) {
        release_mark_.fetch_and(~WAITER, std::memory_order_seq_cst);
        threads::WakeAll(release_mark_);
    }
}

void SlotRing::AwaitDone(std::size_t index)
{
    std::atomic<std::uint32_t>& word = SlotOf(index).word;
    // The slots this thread freed (sequentially consistent stores) come
    // before this load of the mark in the one order of all such
    // operations: a reader that missed one of them set WAITER before it
    // looked, and is seen here.
    if (readers_ && (word.load(std::memory_order_acquire) & ~WAITER) != DoneWord(LapOf(index))) {
        if ((release_mark_.load(std::memory_order_seq_cst) & WAITER) != 0)
            WakeSleepingReaders();
    }
    AwaitWord(word, DoneWord(LapOf(index)), walk_spins_);
}

void SlotRing::Free(std::size_t index)
{
    StoreWord(SlotOf(index).word, FreeWord(LapOf(index) + 1));
    if (readers_ && (index + 1) % stretch_ == 0)
        WakeSleepingReaders();  // after the store: both sequentially consistent
}

void SlotRing::Stop()
{
    if (!readers_)
        return;
    next_claim_.store(entries_, std::memory_order_relaxed);
    for (std::size_t i = 0; i < count_; ++i)
        if ((slots_[i].word.fetch_or(STOP) & WAITER) != 0)
            threads::WakeAll(slots_[i].word);
    release_mark_.fetch_or(STOP);
    threads::WakeAll(release_mark_);
    // Even: no offer is made by it.
    offer_.Notify(2);
}

}  // namespace ring
