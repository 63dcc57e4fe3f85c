// An event that threads sleep on until what they wait for may have come:
// a count of the times it moved on, which a sleeper sleeps on, and a count
// of the sleepers, so that moving it on makes a system call only where one
// sleeps. The sort of a large listing, the listing's workers and the ring's
// helpers wait on one each.
//
// Why no wake is lost, once for every user. A sleeper reads the count
// (Seen), then looks at what it waits for (the caller's condition), counts
// itself in and looks again (SleepUnless's `ready`), and sleeps only while
// the count still holds what it read. A waker changes the condition first,
// then moves the count on and reads the sleepers (Notify). Every operation
// on the two counts is sequentially consistent, so they fall in one order:
// either the sleeper counted itself in before the waker read the sleepers,
// and the waker wakes it (a futex wait that has not begun yet sees the
// count moved and returns at once), or the waker's move came before the
// sleeper's count, and the sleeper's wait sees the count moved. A sleeper
// that read the count after the move sees the condition changed with it:
// the move releases what the waker wrote before it, and Seen acquires it.
#pragma once

#include <atomic>
#include <cstdint>

#include "threads/wait_wake.h"

namespace threads {

class Event {
public:
    // The count, read before the caller looks at what it waits for; also
    // the event's value, for a user that keeps a state in it (the ring's
    // offer: odd while offered).
    std::uint32_t Seen() const { return count_.load(std::memory_order_seq_cst); }

    // Sleeps unless the count moved on since `seen` or, once counted in,
    // `ready()` says that what the caller waits for has come. May return
    // early: the caller looks again.
    template <class Ready>
    void SleepUnless(std::uint32_t seen, Ready&& ready)
    {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (!ready())
            WaitWhile(count_, seen);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
    void Sleep(std::uint32_t seen)
    {
        SleepUnless(seen, [] { return false; });
    }

    // After the caller changed what the sleepers wait for: moves the count
    // on by `step`, and wakes every sleeper, where one is counted.
    void Notify(std::uint32_t step = 1)
    {
        count_.fetch_add(step, std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_seq_cst) != 0)
            WakeAll(count_);
    }

    // Moves the count on without waking anyone: a change that no sleeper
    // waits for (it finds it when it next wakes).
    void Advance(std::uint32_t step)
    {
        count_.fetch_add(step, std::memory_order_seq_cst);
    }

    // Back to its first count; only where nobody waits on it.
    void Reset() { count_.store(0, std::memory_order_relaxed); }

    // Whether anyone sleeps now, for a waker that skips a wake nobody needs
    // yet (it must Notify later for whatever the sleepers then wait for).
    bool HasSleepers() const { return sleepers_.load(std::memory_order_seq_cst) != 0; }

private:
    std::atomic<std::uint32_t> count_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace threads
