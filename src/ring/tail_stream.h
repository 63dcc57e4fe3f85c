// The rest of an entry's tails, handed from the reader that scans it to the
// walk's thread while it is still being scanned, on every platform.
//
// A reader scanning an entry whose tails pass what its slot holds does not
// give the entry back: it publishes the entry with the tails so far in the
// slot (ring::Outcome::Streaming) and goes on scanning into its stream, two
// halves of HALF_BYTES. While the walk's thread writes one half, the reader
// fills the other; a reader whose halves are both full waits until the walk
// has written one, so the memory is bounded whatever the output, and the
// walk's thread only writes. Every byte comes from the reader's one open
// of the entry, as for an entry whole in its slot.
//
// No wait can close a circle: a reader streams only the entry of its batch
// that it is at, every earlier entry of the batch published, so the walk
// reaches it without this reader; and the walk waits for a half only while
// the reader is reading and scanning. The walk gives up an entry that it
// does not write to its end (output that failed, an entry passed over)
// with Abandon, and the prefetch's stop ends every reader's wait.
//
// The halves are the reader's alone until handed over; everything else is
// changed under the stream's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "output.h"
#include "ring/wait_wake.h"

namespace ring {

class TailStream {
public:
    static constexpr std::size_t HALF_BYTES = 256 * 1024;

    // --- The reader's side
    // The halves, had once; false where memory is out (the reader then
    // gives back what its slot cannot hold, as without a stream).
    bool Allocate();
    // Starts the stream of entry `index`, both halves empty, its tails
    // held behind their lengths where `apart` (the held form, output.h).
    // Only once the stream of the entry before has ended (Finish returned).
    void Begin(std::size_t index, bool apart);
    // Appends one tail. False once the walk has given the entry up or the
    // prefetch stops: the scan then stops.
    bool Append(const char* bytes, std::size_t length);
    // The entry's scan has ended: what is left is handed over, and the call
    // returns once the walk has written all of it, given the entry up, or
    // the prefetch stops.
    void Finish();
    // The prefetch stops: every wait of the reader ends, now and later.
    void Stop();

    // --- The walk's side
    // The next part of the tails of entry `index`, valid until the next
    // call: true with it in `*data` and `*length`; false at the end of the
    // entry's tails. Each call first hands the part it returned last back
    // to the reader, written.
    bool Next(std::size_t index, const char** data, std::size_t* length);
    // The walk takes no more of entry `index`: the reader stops at its next
    // hand-over. Nothing where the stream is on to another entry, or the
    // entry's tails have all been written.
    void Abandon(std::size_t index);

private:
    // Hands the half being filled over once the walk holds none, and
    // starts on the other. False where the entry was given up or the
    // prefetch stops. Under the lock.
    bool HandOver(std::unique_lock<std::mutex>& hold);
    bool Ends() const { return abandoned_ || stopped_; }

    // A wait on the stream's lock that sleeps on the ring's own wait
    // (ring/wait_wake.h) rather than the runtime's condition variable:
    // under Wine, each wait and wake of that one is a round trip to the
    // server, and a dense entry's halves cost more to hand over than to
    // write.
    class Wake {
    public:
        // With `hold` held: returns once `ready()`, the lock let go while
        // asleep.
        template <class Ready>
        void Wait(std::unique_lock<std::mutex>& hold, Ready ready)
        {
            while (!ready()) {
                const std::uint32_t seen = sequence_.load(std::memory_order_relaxed);
                ++sleepers_;
                hold.unlock();
                WaitWhile(sequence_, seen);
                hold.lock();
                --sleepers_;
            }
        }
        // Under the lock, after a change that a waiter may wait for.
        void Notify()
        {
            sequence_.fetch_add(1, std::memory_order_relaxed);
            if (sleepers_ > 0)
                WakeAll(sequence_);
        }

    private:
        std::atomic<std::uint32_t> sequence_{0};
        int sleepers_ = 0;  // under the lock
    };

    std::mutex lock_;
    Wake reader_wake_;  // a half written, the entry given up, or the stop
    Wake walk_wake_;    // a half handed over, or the last one
    std::unique_ptr<char[]> bytes_;
    HeldTails half_[2] = {{nullptr, 0, false}, {nullptr, 0, false}};
    int active_ = 0;        // the half the reader fills
    int handed_ = -1;       // the half handed over and not yet written; -1: none
    bool writing_ = false;  // the walk holds `handed_` (returned by Next)
    std::size_t index_ = 0;
    bool finished_ = false;   // the reader handed over its last half
    bool written_ = true;     // the walk has written every half: the stream is free
    bool abandoned_ = false;  // the walk gave the entry up
    bool stopped_ = false;
};

// Where a reader's entry goes once its tails pass the slot: the reader's
// stream, the entry published as streaming first.
struct StreamStart {
    TailStream* stream;
    std::size_t index;  // the entry's
    // Publishes the entry as streaming (Outcome::Streaming), the slot
    // holding its first `length` bytes of tails.
    void (*publish)(void* context, std::size_t length);
    void* context;
};

// The tails of an entry as its reader scans them: into the slot while they
// fit; past it, where the entry may be streamed (`start` not nullptr and
// the stream's memory had), into the stream, the entry published as
// streaming at the first tail that the slot refuses. A tail refused
// (the slot full with no stream, or the stream given up) stops the scan.
class SlotThenStream final : public TailOutput {
public:
    SlotThenStream(HeldTails& slot, const StreamStart* start, bool apart) : slot_(slot), start_(start), apart_(apart)
    {
    }

    bool Write(const char* bytes, std::size_t length) override;

    // The entry is published as streaming: the reader ends the stream
    // (TailStream::Finish) whatever else becomes of its read.
    bool Begun() const { return begun_; }

private:
    HeldTails& slot_;
    const StreamStart* start_;
    bool apart_;
    bool begun_ = false;
};

}  // namespace ring
