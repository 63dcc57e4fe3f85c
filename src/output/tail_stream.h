// The tails of a scan that runs ahead of the walk's thread, handed to it
// while the scan goes on, on every platform: the rest of an entry's tails
// past its slot, from the reader that scans the entry, and the tails of
// each range of a large file (posix/reading/range_scan.cpp), from its worker.
//
// A stream has two halves: while the walk's thread writes one, the scan
// fills the other. A scan whose halves are both full waits until the walk
// has written one, so the memory is bounded whatever the output, and the
// walk's thread only writes. Every byte comes from the one open of the
// entry that its scan reads.
//
// A reader scanning an entry whose tails pass what its slot holds does not
// give the entry back: it publishes the entry with the tails so far in the
// slot (ring::Outcome::Streaming) and goes on scanning into its stream.
// Once the entry's scan has ended the reader takes its next entries, the
// rest of the stream left to the walk, and waits for the walk to have
// written it only where a later entry of its own needs the stream again.
// No wait can close a circle: a reader streams only the entry of its batch
// that it is at, every earlier entry of the batch published, so the walk
// reaches it without this reader; a reader waits for its stream only for
// an earlier entry, published and wholly scanned; and the walk waits for a
// half only while the reader is reading and scanning. The walk gives up an
// entry that it does not write to its end (output that failed, an entry
// passed over) with Abandon, and the prefetch's stop ends every reader's
// wait.
//
// The halves are the scan's alone until handed over; everything else is
// changed under the stream's lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "output/output.h"
#include "threads/wait_wake.h"

class TailStream final : public TailOutput {
public:
    static constexpr std::size_t HALF_BYTES = 256 * 1024;

    // --- The scan's side
    // The halves, HALF_BYTES each, had once; false where memory is out (the
    // reader then gives back what its slot cannot hold, as without a
    // stream).
    bool Allocate();
    // Or halves of `half_bytes` (at least a piece and its length) at
    // `bytes`, which outlive the stream: memory had before any scan starts.
    void Use(char* bytes, std::size_t half_bytes);
    // Starts the stream of entry (or range) `index`, both halves empty, its
    // tails held behind their lengths where `apart` (the held form,
    // output/output.h). Only once the walk is done with the stream's last entry:
    // Finish returned, or the walk's Next returned false.
    void Begin(std::size_t index, bool apart);
    // Appends one tail. False once the walk has given the entry up or the
    // stream is stopped: the scan then stops.
    bool Write(const char* bytes, std::size_t length) override;
    // The entry's scan has ended: what is left goes to the walk, and the
    // scan may leave the stream (the walk writes it later).
    void End();
    // Returns once the walk is done with the stream's last entry (written
    // all of it, or given it up), or the stream is stopped: Begin may then
    // follow. At once where no entry was begun.
    void AwaitWritten();
    // The scans stop: every wait of the scan ends, now and later.
    void Stop();

    // --- The walk's side
    // The next part of the tails of entry `index`, valid until the next
    // call: true with it in `*data` and `*length`; false at the end of the
    // entry's tails (or where the stream is on to another entry, or
    // stopped). Each call first hands the part it returned last back to
    // the scan, written.
    bool Next(std::size_t index, const char** data, std::size_t* length);
    // The walk takes no more of entry `index`: the scan stops at its next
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
    // (threads/wait_wake.h) rather than the runtime's condition variable:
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
                threads::WaitWhile(sequence_, seen);
                hold.lock();
                --sleepers_;
            }
        }
        // Under the lock, after a change that a waiter may wait for.
        void Notify()
        {
            sequence_.fetch_add(1, std::memory_order_relaxed);
            if (sleepers_ > 0)
                threads::WakeAll(sequence_);
        }

    private:
        std::atomic<std::uint32_t> sequence_{0};
        int sleepers_ = 0;  // under the lock
    };

    std::mutex lock_;
    Wake reader_wake_;  // a half written, the entry given up, or the stop
    Wake walk_wake_;    // a half handed over, or the last one
    std::unique_ptr<char[]> owned_;  // Allocate's
    char* bytes_ = nullptr;
    std::size_t half_bytes_ = 0;
    HeldTails half_[2] = {{nullptr, 0, false}, {nullptr, 0, false}};
    int active_ = 0;        // the half the scan fills
    int handed_ = -1;       // the half handed over and not yet written; -1: none
    bool writing_ = false;  // the walk holds `handed_` (returned by Next)
    bool last_waits_ = false;  // ended while a half was handed: the active one follows it
    std::size_t index_ = 0;
    bool finished_ = false;   // the scan has ended: nothing more is added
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

    // The entry is published as streaming: the reader ends the stream (End)
    // whatever else becomes of its read.
    bool Begun() const { return begun_; }

private:
    HeldTails& slot_;
    const StreamStart* start_;
    bool apart_;
    bool begun_ = false;
};

