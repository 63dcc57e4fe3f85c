// The ring of slots, the walk's side of the hand-off, the stream of an
// entry's tails and the pool of threads (src/ring/), on their own: producers
// on threads of their own fill entries with what the test can check, and one
// consumer takes them in order. Built into the POSIX suites (ThreadSanitizer
// among them) and into the Windows unit suite that runs under Wine, where
// the waits are WaitOnAddress and the pool's threads the platform's.
#ifndef _WIN32
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ring/hand_off.h"
#include "ring/slot_ring.h"
#include "output/tail_stream.h"
#include "threads/worker_pool.h"

namespace {

constexpr std::size_t BUFFER_BYTES = 32;

// The walk's view of the ring, as a platform's prefetch gives it to
// ring::HandOff.
struct Ahead {
    ring::SlotRing& slots;
    bool AwaitEntry(std::size_t index)
    {
        slots.AwaitDone(index);
        return true;
    }
    void FreeSlot(std::size_t index) { slots.Free(index); }
    const ring::Slot& SlotOf(std::size_t index) { return slots.SlotOf(index); }
};

// What entry `index` comes to: refused, deferred or ready, mixed so that
// runs of each meet every slot and every batch edge.
ring::Outcome OutcomeOf(std::size_t index)
{
    const std::size_t mixed = (index * 2654435761u) >> 7;
    if (mixed % 7 == 0)
        return ring::Outcome::Refused;
    if (mixed % 7 == 1)
        return ring::Outcome::Deferred;
    if (mixed % 7 == 2)
        return ring::Outcome::Scanned;
    return ring::Outcome::WholeInSlot;
}

std::string BytesOf(std::size_t index)
{
    return "entry " + std::to_string(index);
}

// A ring of `slots` slots with `producers` threads filling `entries`
// entries, each with its index as text.
class Filled {
public:
    // `helping`: each producer takes the help offered while it waits, its
    // index as its Helper::self.
    Filled(std::size_t entries, std::size_t slots, std::size_t producers, std::size_t batch, bool helping = false)
        : helpers_(producers)
    {
        EXPECT_TRUE(ring_.Make(slots));
        buffers_.resize(ring_.Count() * BUFFER_BYTES);
        for (std::size_t i = 0; i < ring_.Count(); ++i)
            ring_.SlotOf(i).buffer = buffers_.data() + i * BUFFER_BYTES;
        ring_.PlanReaders(entries, producers, producers + 1, batch);
        for (std::size_t p = 0; p < producers; ++p) {
            helpers_[p].self = reinterpret_cast<void*>(p);
            threads_.emplace_back([this, p, helping] { Produce(helping ? &helpers_[p] : nullptr); });
        }
    }
    ~Filled() { Stop(); }
    Filled(const Filled&) = delete;
    Filled& operator=(const Filled&) = delete;

    ring::SlotRing& Ring() { return ring_; }

    void Stop()
    {
        ring_.Stop();
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    void Produce(ring::Helper* helper)
    {
        std::size_t first;
        std::size_t count;
        struct HelpAtTheEnd {
            ring::SlotRing& ring;
            ring::Helper* helper;
            ~HelpAtTheEnd()
            {
                if (helper != nullptr)
                    ring.HelpUntilStop(*helper);
            }
        } at_the_end{ring_, helper};
        while (ring_.ClaimBatch(&first, &count, helper)) {
            for (std::size_t index = first; index < first + count; ++index) {
                ring::Slot& slot = ring_.SlotOf(index);
                const std::string bytes = BytesOf(index);
                std::memcpy(slot.buffer, bytes.data(), bytes.size());
                slot.length = bytes.size();
                slot.ended = true;
                slot.open_flags = static_cast<int>(index);
                ring_.Publish(index, OutcomeOf(index));
            }
        }
    }

    ring::SlotRing ring_;
    std::vector<char> buffers_;
    std::vector<ring::Helper> helpers_;
    std::vector<std::thread> threads_;
};

struct Shape {
    std::size_t entries;
    std::size_t slots;
    std::size_t producers;
    std::size_t batch;
    std::size_t skip_every;  // the consumer passes over one entry in so many (0: none)
};

class RingTest : public ::testing::TestWithParam<Shape> {};

// Every entry reaches the consumer once, in order, with its producer's
// bytes and outcome, across many laps of the ring; an entry passed over is
// given back unread and its slot still goes round.
TEST_P(RingTest, EveryEntryIsTakenInOrderWithItsBytes)
{
    const Shape shape = GetParam();
    Filled filled(shape.entries, shape.slots, shape.producers, shape.batch);
    Ahead ahead{filled.Ring()};
    ring::HandOff hand_off(shape.entries);
    std::size_t taken = 0;
    for (std::size_t index = 0; index < shape.entries; ++index) {
        if (shape.skip_every != 0 && index % shape.skip_every == shape.skip_every - 1)
            continue;
        ASSERT_TRUE(hand_off.MayTake(index)) << index;
        const ring::Slot* slot;
        const ring::Turn turn = hand_off.Take(ahead, index, &slot);
        ASSERT_NE(slot, nullptr) << index;
        switch (OutcomeOf(index)) {
        case ring::Outcome::Refused:
            ASSERT_EQ(turn, ring::Turn::Skip) << index;
            break;
        case ring::Outcome::Deferred:
            ASSERT_EQ(turn, ring::Turn::OpenAtTurn) << index;
            ASSERT_EQ(slot->open_flags, static_cast<int>(index));
            break;
        case ring::Outcome::WholeInSlot:
        case ring::Outcome::Scanned:
        case ring::Outcome::Streaming:
            ASSERT_EQ(turn, ring::Turn::FromSlot) << index;
            ASSERT_EQ(slot->outcome, OutcomeOf(index)) << index;
            ASSERT_EQ(std::string(slot->buffer, slot->length), BytesOf(index));
            break;
        }
        ++taken;
        if (index % 3 != 0) {  // otherwise the next Take gives it back
            ASSERT_TRUE(hand_off.Release(ahead, index, true)) << index;
        }
    }
    EXPECT_GT(taken, shape.entries / 2);
    filled.Stop();
}

INSTANTIATE_TEST_SUITE_P(Shapes, RingTest,
                         ::testing::Values(Shape{1, 1, 1, 4, 0},          // one slot, one entry
                                           Shape{1000, 4, 1, 4, 0},       // a batch the whole ring
                                           Shape{5000, 256, 1, 32, 0},    // one producer, many laps
                                           Shape{5000, 256, 2, 32, 7},    // two, with entries passed over
                                           Shape{20000, 256, 12, 10, 0},  // many producers, small batches
                                           Shape{20000, 16, 8, 4, 5}));   // more producers than batches fit

// The walk's bookkeeping: nothing out of order is taken or given back, and
// the rest of an entry is asked for once.
TEST(HandOffTest, TakesInOrderAndGivesBackOnlyWhatItHolds)
{
    Filled filled(100, 16, 2, 4);
    Ahead ahead{filled.Ring()};
    ring::HandOff hand_off(100);
    const ring::Slot* slot;
    EXPECT_FALSE(hand_off.MayTake(100));
    EXPECT_EQ(hand_off.Take(ahead, 100, &slot), ring::Turn::Skip);
    EXPECT_FALSE(hand_off.IsTaken(0));
    EXPECT_FALSE(hand_off.Release(ahead, 0, true));  // nothing taken yet

    hand_off.Take(ahead, 5, &slot);
    EXPECT_TRUE(hand_off.IsTaken(5));
    EXPECT_FALSE(hand_off.MayTake(4));  // passed over: given back
    EXPECT_TRUE(hand_off.MayContinue(5));
    EXPECT_FALSE(hand_off.MayContinue(5));
    EXPECT_FALSE(hand_off.MayContinue(4));
    EXPECT_FALSE(hand_off.Release(ahead, 6, true));
    EXPECT_TRUE(hand_off.Release(ahead, 5, true));
    EXPECT_FALSE(hand_off.Release(ahead, 5, true));
    EXPECT_FALSE(hand_off.MayTake(5));
    EXPECT_TRUE(hand_off.MayTake(6));
    // The rest of the entries past a full ring: the slots freed above let
    // the producers round again.
    for (std::size_t index = 6; index < 100; ++index) {
        hand_off.Take(ahead, index, &slot);
        ASSERT_NE(slot, nullptr);
        if (OutcomeOf(index) == ring::Outcome::WholeInSlot) {
            ASSERT_EQ(std::string(slot->buffer, slot->length), BytesOf(index));
        }
    }
}

// Producers asleep on a full ring, and on slots the walk never frees, all
// return when the ring stops: none is left running.
TEST(RingStopTest, SleepingProducersReturnOnStop)
{
    Filled filled(100000, 16, 6, 4);
    Ahead ahead{filled.Ring()};
    ring::HandOff hand_off(100000);
    const ring::Slot* slot;
    hand_off.Take(ahead, 3, &slot);  // the producers fill the ring and wait
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    filled.Stop();  // joins every producer: a hang here is the fault
    std::size_t first;
    std::size_t count;
    EXPECT_FALSE(filled.Ring().ClaimBatch(&first, &count));  // and no claim goes on after
}

// Waits up to a few seconds for `done`; true once it holds.
template <typename Condition>
bool Eventually(Condition done)
{
    for (int turn = 0; turn < 5000; ++turn) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

// Producers that wait for slots the walk does not free take the help on
// offer, each once an offer; Withdraw returns only once every run of it
// has ended, and none starts after; the producers then go on filling as
// if nothing had been asked of them, every entry in order. Once their
// entries have run out they wait for the stop, and take offers still.
TEST(RingHelpTest, WaitingProducersTakeEachOfferOnceAndWithdrawWaitsForThem)
{
    constexpr std::size_t PRODUCERS = 4;
    constexpr std::size_t ENTRIES = 3000;
    Filled filled(ENTRIES, 16, PRODUCERS, 2, true);
    ring::SlotRing& slots = filled.Ring();
    struct Runs {
        std::mutex lock;
        std::vector<std::size_t> by;  // the producers that ran it, one each run
        std::atomic<int> running{0};
        std::atomic<bool> release{true};  // false: a run waits until it is true
    };
    auto run = [](void* context, void* self) {
        Runs& runs = *static_cast<Runs*>(context);
        ++runs.running;
        while (!runs.release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            const std::lock_guard<std::mutex> hold(runs.lock);
            runs.by.push_back(reinterpret_cast<std::size_t>(self));
        }
        --runs.running;
    };
    auto ran = [](Runs& runs) {
        const std::lock_guard<std::mutex> hold(runs.lock);
        return runs.by.size();
    };
    // One offer: whether every producer came to take it; `*by`, the
    // producers that ran it, sorted, once it is withdrawn.
    auto offer_to_all = [&](std::vector<std::size_t>* by) {
        Runs runs;
        const ring::Help help{run, &runs};
        slots.Offer(&help);
        const bool all = Eventually([&] { return ran(runs) == PRODUCERS; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a producer that takes it again does so now
        slots.Withdraw();
        *by = runs.by;
        std::sort(by->begin(), by->end());
        return all;
    };
    for (int offer = 0; offer < 2; ++offer) {
        SCOPED_TRACE("offer " + std::to_string(offer));
        std::vector<std::size_t> by;
        ASSERT_TRUE(offer_to_all(&by)) << by.size() << " producers took it";
        EXPECT_EQ(by, (std::vector<std::size_t>{0, 1, 2, 3}));
    }
    {
        // A run that lasts: Withdraw waits for it.
        Runs runs;
        runs.release = false;
        const ring::Help help{run, &runs};
        slots.Offer(&help);
        ASSERT_TRUE(Eventually([&] { return runs.running.load() == static_cast<int>(PRODUCERS); }));
        std::atomic<bool> withdrawn{false};
        std::thread walk([&] {
            slots.Withdraw();
            withdrawn = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(withdrawn.load()) << "Withdraw returned while the help ran";
        runs.release = true;
        walk.join();
        EXPECT_EQ(runs.running.load(), 0);
        EXPECT_EQ(ran(runs), PRODUCERS);
    }
    // The walk takes every entry: the producers fill the rest.
    Ahead ahead{slots};
    ring::HandOff hand_off(ENTRIES);
    for (std::size_t index = 0; index < ENTRIES; ++index) {
        const ring::Slot* slot;
        hand_off.Take(ahead, index, &slot);
        ASSERT_NE(slot, nullptr) << index;
        ASSERT_EQ(slot->outcome, OutcomeOf(index)) << index;
        ASSERT_EQ(std::string(slot->buffer, slot->length), BytesOf(index));
        ASSERT_TRUE(hand_off.Release(ahead, index, true)) << index;
    }
    ASSERT_TRUE(Eventually([&] { return slots.Sleeping() == PRODUCERS; })) << "producers left waiting";
    for (int offer = 0; offer < 2; ++offer) {
        SCOPED_TRACE("at the end, offer " + std::to_string(offer));
        std::vector<std::size_t> by;
        ASSERT_TRUE(offer_to_all(&by)) << by.size() << " producers took it";
        EXPECT_EQ(by.size(), PRODUCERS) << "a producer took it twice";
    }
    filled.Stop();  // a hang here is the fault: the waiting producers end
}

// The tails a reader appends for entry `entry`: lengths from 1 to a whole
// piece, and their held form (each behind its length where `apart`).
std::vector<std::string> StreamedTails(std::size_t entry, std::size_t count)
{
    std::vector<std::string> tails;
    for (std::size_t tail = 0; tail < count; ++tail)
        tails.emplace_back(1 + (tail * 7919 + entry * 31) % 511, static_cast<char>('a' + (tail + entry) % 26));
    return tails;
}

std::string HeldForm(const std::vector<std::string>& tails, bool apart)
{
    std::string held;
    for (const std::string& tail : tails) {
        if (apart) {
            const auto length = static_cast<std::uint32_t>(tail.size());
            held.append(reinterpret_cast<const char*>(&length), sizeof length);
        }
        held += tail;
    }
    return held;
}

// A reader streams entry after entry through one stream while the walk
// takes the parts: every byte in order, in parts of at most a half, held
// together or apart, whether the tails fill no half, a few or many.
TEST(TailStreamTest, EveryTailArrivesInOrder)
{
    TailStream stream;
    ASSERT_TRUE(stream.Allocate());
    std::size_t entry = 0;
    for (const bool apart : {false, true})
        for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{2000}, std::size_t{30000}}) {
            SCOPED_TRACE(std::to_string(count) + (apart ? " tails apart" : " tails together"));
            const std::vector<std::string> tails = StreamedTails(entry, count);
            stream.Begin(entry, apart);  // before the walk may take the entry, as its publication is
            std::atomic<bool> appended{true};
            std::thread reader([&] {
                for (const std::string& tail : tails)
                    if (!stream.Write(tail.data(), tail.size()))
                        appended = false;
                stream.End();
                stream.AwaitWritten();
            });
            std::string received;
            const char* data;
            std::size_t length;
            while (stream.Next(entry, &data, &length)) {
                EXPECT_LE(length, TailStream::HALF_BYTES);
                EXPECT_GT(length, 0u);
                received.append(data, length);
            }
            reader.join();
            EXPECT_TRUE(appended);
            EXPECT_EQ(received, HeldForm(tails, apart));
            EXPECT_FALSE(stream.Next(entry, &data, &length)) << "a part after the end";
            ++entry;
        }
}

// The walk gives an entry up after its first part (its output failed): the
// reader's next hand-over refuses, its wait for the walk returns, and a word for
// another entry changes nothing. The prefetch's stop frees a reader whose
// halves are full with no walk to take them.
TEST(TailStreamTest, GivenUpOrStoppedTheReaderReturns)
{
    TailStream stream;
    ASSERT_TRUE(stream.Allocate());
    const std::vector<std::string> tails = StreamedTails(0, 200000);
    std::atomic<std::size_t> appended{0};
    auto append_all = [&] {
        for (const std::string& tail : tails) {
            if (!stream.Write(tail.data(), tail.size()))
                break;
            ++appended;
        }
        stream.End();
        stream.AwaitWritten();  // a hang here is the fault
    };
    stream.Begin(7, false);
    std::thread reader(append_all);
    const char* data;
    std::size_t length;
    ASSERT_TRUE(stream.Next(7, &data, &length));
    stream.Abandon(6);  // not the entry streamed
    ASSERT_TRUE(stream.Next(7, &data, &length)) << "another entry's word gave this one up";
    stream.Abandon(7);
    reader.join();
    EXPECT_LT(appended.load(), tails.size());
    EXPECT_FALSE(stream.Next(7, &data, &length));

    stream.Begin(8, false);
    appended = 0;
    std::thread stopped(append_all);
    while (appended.load() < 2 * TailStream::HALF_BYTES / 511)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // its halves full, it waits
    stream.Stop();
    stopped.join();
    EXPECT_LT(appended.load(), tails.size());
}

// A reader ends an entry's stream and takes its next entries, the rest left
// to the walk: a later entry that fits its slot goes without a wait, and
// one whose tails pass the slot waits for the walk to have written the
// first before the stream begins on it, so neither loses a byte. The walk
// takes the first only after a while, long enough for a reader that did
// not wait to have begun the stream anew.
TEST(TailStreamTest, AReaderComesBackToItsStreamOnlyOnceTheWalkHasWrittenIt)
{
    TailStream stream;
    // A half and more: the reader ends it with no wait on the walk.
    const std::vector<std::string> first = StreamedTails(1, 1500);
    const std::vector<std::string> second = StreamedTails(2, 40);
    char slot_bytes[64];
    std::atomic<int> ended{0};  // entries whose scan the reader has ended
    std::vector<std::size_t> published;
    std::mutex lock;
    struct Published {
        std::vector<std::size_t>* entries;
        std::mutex* lock;
    } context{&published, &lock};
    auto publish = [](void* context, std::size_t) {
        const Published& to = *static_cast<Published*>(context);
        const std::lock_guard<std::mutex> hold(*to.lock);
        to.entries->push_back(to.entries->size());
    };
    std::thread reader([&] {
        for (const auto& [index, tails] : {std::pair{std::size_t{1}, &first}, std::pair{std::size_t{2}, &second}}) {
            HeldTails slot(slot_bytes, sizeof slot_bytes, false);
            const StreamStart start{&stream, index, publish, &context};
            SlotThenStream output(slot, &start, false);
            for (const std::string& tail : *tails)
                EXPECT_TRUE(output.Write(tail.data(), tail.size()));
            EXPECT_TRUE(output.Begun());
            stream.End();
            ++ended;
        }
    });
    while (ended.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ended.load(), 1) << "the stream begun anew before the walk wrote its entry";
    for (const auto& [index, tails] : {std::pair{std::size_t{1}, &first}, std::pair{std::size_t{2}, &second}}) {
        if (index == 2) {
            while (ended.load() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string received;
        const char* data;
        std::size_t length;
        while (stream.Next(index, &data, &length))
            received.append(data, length);
        // What passed the 64-byte slot came through the stream.
        const std::string whole = HeldForm(*tails, false);
        ASSERT_GE(whole.size(), received.size());
        EXPECT_EQ(received, whole.substr(whole.size() - received.size())) << "entry " << index;
        EXPECT_GT(received.size(), whole.size() - sizeof slot_bytes) << "entry " << index;
    }
    reader.join();
    EXPECT_EQ(published.size(), 2u);
}

}  // namespace

// Jobs one after another, of more and fewer threads and larger and smaller
// buffers: each job runs once on each thread it was given, Finish returns
// only once all of them are done, each thread has a buffer of its own of
// the job's size at least, and a later job runs on the threads of the
// earlier ones (none started again) until it wants more. After a Stop the
// pool starts anew.
TEST(WorkerPoolTest, EachJobRunsOnceOnEachOfItsThreadsWhichStay)
{
    struct Run {
        std::mutex lock;
        std::vector<std::thread::id> threads;
        std::size_t first_jobs = 0;  // threads that ran no job before this one: started for it
        std::vector<char*> scratches;
        std::size_t scratch_bytes = 0;
        std::atomic<std::size_t> done{0};
        bool clean = true;  // every buffer could be written whole
    };
    auto job = [](void* context, char* scratch) {
        Run& run = *static_cast<Run*>(context);
        std::memset(scratch, 0x5a, run.scratch_bytes);  // a short buffer fails under the sanitizers
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // done last while Finish may wait
        for (std::size_t i = 0; i < run.scratch_bytes; ++i)
            if (scratch[i] != 0x5a) {
                const std::lock_guard<std::mutex> hold(run.lock);
                run.clean = false;  // another thread wrote into this one's buffer
                break;
            }
        thread_local std::size_t jobs_here = 0;  // a thread's own: 0 in a thread just started
        {
            const std::lock_guard<std::mutex> hold(run.lock);
            run.first_jobs += jobs_here++ == 0 ? 1 : 0;
            run.threads.push_back(std::this_thread::get_id());
            run.scratches.push_back(scratch);
        }
        ++run.done;
    };
    threads::WorkerPool pool;
    std::size_t pool_threads = 0;  // the most any job since the last Stop wanted
    struct Shape {
        std::size_t workers;
        std::size_t scratch_bytes;
        bool stop_before;
    };
    for (const Shape shape : {Shape{3, 1000, false}, Shape{2, 300000, false}, Shape{6, 64, false},
                              Shape{1, 70000, false}, Shape{6, 70000, false}, Shape{4, 16, true}}) {
        SCOPED_TRACE(std::to_string(shape.workers) + " threads, " + std::to_string(shape.scratch_bytes) + " bytes");
        if (shape.stop_before) {
            pool.Stop();
            pool_threads = 0;
        }
        Run run;
        run.scratch_bytes = shape.scratch_bytes;
        threads::PoolJob pool_job;
        ASSERT_EQ(pool.Begin(pool_job, job, &run, shape.workers, shape.scratch_bytes), shape.workers);
        pool.Finish(pool_job);
        EXPECT_EQ(run.done.load(), shape.workers) << "Finish returned before the job's threads were done";
        EXPECT_TRUE(run.clean);
        std::vector<std::thread::id> threads = run.threads;
        std::sort(threads.begin(), threads.end());
        EXPECT_EQ(std::unique(threads.begin(), threads.end()), threads.end()) << "a thread ran the job twice";
        std::vector<char*> scratches = run.scratches;
        std::sort(scratches.begin(), scratches.end());
        EXPECT_EQ(std::unique(scratches.begin(), scratches.end()), scratches.end()) << "a buffer shared";
        EXPECT_EQ(run.first_jobs, shape.workers > pool_threads ? shape.workers - pool_threads : 0)
            << "threads started where the pool had them";
        pool_threads = std::max(pool_threads, shape.workers);
        EXPECT_EQ(std::find(run.threads.begin(), run.threads.end(), std::this_thread::get_id()), run.threads.end());
    }
}

// Jobs at once: a job begun while another's threads are all busy runs on
// threads of its own and is finished while the other still runs; a Stop
// then ends only the threads that run no job; once the first job is done,
// its threads take the next one, and only what it wants beyond them is
// started.
TEST(WorkerPoolTest, AJobBesideAnotherRunsOnThreadsOfItsOwn)
{
    struct Run {
        std::mutex lock;
        std::vector<std::thread::id> threads;
        std::size_t first_jobs = 0;  // threads that ran no job before this one
        std::atomic<bool> release{true};  // false: the job holds its threads until it is set
        std::atomic<std::size_t> done{0};
    };
    auto job = [](void* context, char*) {
        Run& run = *static_cast<Run*>(context);
        thread_local std::size_t jobs_here = 0;
        {
            const std::lock_guard<std::mutex> hold(run.lock);
            run.first_jobs += jobs_here++ == 0 ? 1 : 0;
            run.threads.push_back(std::this_thread::get_id());
        }
        while (!run.release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++run.done;
    };
    threads::WorkerPool pool;
    Run held;
    held.release = false;
    threads::PoolJob held_job;
    ASSERT_EQ(pool.Begin(held_job, job, &held, 3, 64), 3u);
    for (bool in_job = false; !in_job; std::this_thread::yield()) {  // until all three are in the job
        const std::lock_guard<std::mutex> hold(held.lock);
        in_job = held.threads.size() == 3;
    }
    Run beside;
    threads::PoolJob beside_job;
    ASSERT_EQ(pool.Begin(beside_job, job, &beside, 2, 64), 2u);
    pool.Finish(beside_job);  // returns with the held job still running
    EXPECT_EQ(beside.done.load(), 2u);
    EXPECT_EQ(held.done.load(), 0u);
    EXPECT_EQ(beside.first_jobs, 2u) << "a busy thread was given the job beside";
    for (const std::thread::id thread : beside.threads)
        EXPECT_EQ(std::count(held.threads.begin(), held.threads.end(), thread), 0);
    EXPECT_EQ(pool.Threads(), 5u);
    EXPECT_EQ(pool.IdleThreads(), 2u);
    pool.Stop();
    EXPECT_EQ(pool.Threads(), 3u) << "the stop ended threads that run a job, or left idle ones";
    held.release = true;
    pool.Finish(held_job);
    EXPECT_EQ(held.done.load(), 3u);
    Run next;
    threads::PoolJob next_job;
    ASSERT_EQ(pool.Begin(next_job, job, &next, 4, 64), 4u);
    pool.Finish(next_job);
    EXPECT_EQ(next.first_jobs, 1u) << "the held job's threads did not take the next";
    std::size_t reused = 0;
    for (const std::thread::id thread : next.threads)
        reused += static_cast<std::size_t>(std::count(held.threads.begin(), held.threads.end(), thread));
    EXPECT_EQ(reused, 3u);
}

#ifndef _WIN32
// A pool's threads start on CPUs apart, each put on one CPU for a moment:
// every one must then be free to run on every CPU its starter may use, or a
// thread would stay on one CPU for the run, however busy it is.
TEST(WorkerPoolTest, ThreadsMayRunOnEveryCpuTheirStarterMay)
{
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    struct Restore {
        const cpu_set_t& mask;
        ~Restore() { sched_setaffinity(0, sizeof mask, &mask); }
    } restore{before};
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &before))
            cpus.push_back(cpu);
    struct Run {
        std::mutex lock;
        std::vector<cpu_set_t> masks;
    };
    auto job = [](void* context, char*) {
        Run& run = *static_cast<Run*>(context);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        sched_getaffinity(0, sizeof mask, &mask);
        const std::lock_guard<std::mutex> hold(run.lock);
        run.masks.push_back(mask);
    };
    // The starter's own CPUs: all of them, two, one.
    std::vector<std::vector<int>> sets = {cpus};
    if (cpus.size() > 2)
        sets.push_back({cpus[0], cpus.back()});
    sets.push_back({cpus[0]});
    for (const std::vector<int>& set : sets) {
        SCOPED_TRACE(std::to_string(set.size()) + " CPUs");
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (const int cpu : set)
            CPU_SET(cpu, &allowed);
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        Run run;
        {
            threads::WorkerPool pool;  // new threads, more of them than CPUs
            const std::size_t threads = set.size() + 3;
            threads::PoolJob pool_job;
            ASSERT_EQ(pool.Begin(pool_job, job, &run, threads, 16), threads);
            pool.Finish(pool_job);
        }
        for (const cpu_set_t& mask : run.masks)
            EXPECT_TRUE(CPU_EQUAL(&mask, &allowed)) << "a thread allowed " << CPU_COUNT(&mask) << " CPUs";
        EXPECT_EQ(run.masks.size(), set.size() + 3);
    }
}
#endif
