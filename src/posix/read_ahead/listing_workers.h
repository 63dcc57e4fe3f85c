// Workers that open, read and scan the entries of a directory while it is
// still being listed, in the order the listing gives them.
//
// The listing is read a batch of names at a time, and sorted only once it
// has ended; with many entries that is a third of a walk's time spent
// before the first open. So as the listing thread adds each matching name,
// it offers it here, and the workers take the offered entries in listing
// order: each is opened once, checked as every open entry is
// (entry_open.h), read to the read that returns 0, and scanned. What it
// came to goes into the entry's kind byte in the listing (entry_list.h):
// Scanned (nothing to write), Held (its tails held here, in one budget) or
// Gone (not there, or not to be read). An entry that cannot be done whole
// that way (descriptors ran out, a lease, a file the walk splits into
// ranges, tails past the budget, a read that failed) is left as it was:
// the walk reads it at its turn from an open of its own, and nothing of
// the first open is kept. Since nobody knows which entry is next in walk
// order until the listing ends, no worker ever waits for a turn or for
// room: the listing thread never waits for a worker either, and an entry
// offered when the queue is full is simply left for its turn.
//
// Every byte that the walk writes for an entry done here comes from the
// one open of it here; the tails are copies, so nothing the file does
// after that changes them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "posix/listing/entry_list.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/read_ahead.h"
#include "posix/reading/block_reader.h"
#include "threads/event.h"
#include "threads/worker_pool.h"

// What the workers may hold: the tool takes the defaults, a test smaller
// ones, so that entries are given back or left for their turn.
struct ListingBudget {
    // Tails held for entries done while the directory is listed, at most.
    std::size_t held_bytes = 8 * 1024 * 1024;
    // Entries offered and not yet taken, at most.
    std::size_t queue_entries = std::size_t{1} << 16;
    // Tails held after the listing's end past which the rest may be left
    // to the prefetch's readers (TimeToChooseWhoTakesTheRest in choice.h).
    std::size_t drain_held_bytes = 1024 * 1024;
    // For tests: the workers take nothing before the listing has ended, so
    // that all of it is left then and the drain's choice comes out the same
    // on any machine, however fast the workers are against the listing.
    bool workers_wait_for_the_listing = false;
};

// The name of each worker thread, as /proc and perf show it.
inline constexpr char LISTING_WORKER_THREAD_NAME[] = "pluck-lister";

class ListingWorkers {
public:
    // Has up to `workers` threads of the tool's pool (threads.h) work on
    // `directory` (the walk's descriptor of the directory being listed,
    // which outlives this object); none where none can be had. `plan`:
    // what to scan for, its sample sealed already; it outlives this object.
    ListingWorkers(int directory, const FileIdentity& output, const ScanPlan& plan, std::size_t workers,
                   ListingBudget budget = {});
    ~ListingWorkers();
    ListingWorkers(const ListingWorkers&) = delete;
    ListingWorkers& operator=(const ListingWorkers&) = delete;

    // From the listing thread: entry `ordinal` of the listing, stored at
    // `entry` (EntryList::Add's `stored`) until Finish, may be read now.
    // Never waits.
    void Offer(char* entry, std::uint32_t ordinal);

    // From the listing thread, once the listing has ended: takes offered
    // entries beside the workers until none is left, and waits for the
    // workers to stop, so that none writes into the listing any more. The entries
    // of kind Held are then those of `Held`.
    void Finish();

    // After Finish: the entries whose tails are held, in listing order.
    const std::vector<HeldEntry>& Held() const { return held_; }

    // The tails of the entry with `tag` (a HeldEntry's), valid as long as
    // this object; `*length` their size.
    const char* TailsOf(std::uint32_t tag, std::size_t* length) const;

    // What the tests look at; the tool decides nothing by it.
    // The workers that run.
    std::size_t Workers() const { return workers_; }
    // After Finish: whether the workers left what was left after the
    // listing's end to the prefetch's readers (drain_held_bytes).
    bool RestWentToReaders() const { return drain_.load(std::memory_order_relaxed) == DRAIN_LEAVE; }

    struct Worker;

private:
    // A worker: a job of the tool's pool (threads.h).
    static void WorkerJob(void* context, char* scratch);
    // Takes up to TAKE_ENTRIES offered entries into `ordinals` and
    // `entries`; returns how many (0: none is offered now).
    std::size_t Take(std::uint32_t* ordinals, char** entries);
    // Reads entry `ordinal`, stored at `entry`, with `worker`'s reader.
    void ReadOne(Worker& worker, char* entry, std::uint32_t ordinal);
    // Whether an entry taken now is left for its turn unread, since what is
    // left after the listing's end is the readers' (drain_held_bytes).
    bool RestGoesToReaders();
    // Keeps `length` bytes of tails for entry `ordinal`; false where the
    // budget has no room for them.
    bool Keep(const char* tails, std::size_t length, std::uint32_t ordinal);
    void ReadyWorker(Worker& worker, int directory, BlockReader& block_reader);
    void Work(Worker& worker);
    // Returns once the listing has ended.
    void AwaitListingEnd();
    // Makes what was offered so far visible to the workers.
    void Publish();
    // Publishes every offer, says that none follows, and wakes the workers.
    void EndOffers();
    void Stop();

    int directory_;
    FileIdentity output_;
    const ScanPlan& plan_;
    const ListingBudget budget_;
    TableSource tables_;
    bool own_tables_ = false;
    bool sizes_are_true_ = false;
    dev_t directory_device_ = 0;

    // The offered entries: a ring that the listing thread fills and the
    // workers take from, each entry by a claim on `taken_`.
    std::atomic<char*>* queue_entries_ = nullptr;
    std::atomic<std::uint32_t>* queue_ordinals_ = nullptr;
    std::size_t queue_bytes_ = 0;
    // Each counter on a line of its own: the listing thread stores
    // `offered_` and the workers claim on `taken_`.
    alignas(64) std::atomic<std::uint64_t> offered_{0};
    std::uint64_t offering_ = 0;  // the listing thread's: offered, published or not
    std::uint64_t taken_seen_ = 0;  // the listing thread's: what it last saw of `taken_`
    alignas(64) std::atomic<std::uint64_t> taken_{0};
    // Bumped as entries are offered in a stretch, and at the end; workers
    // with nothing to take sleep on it.
    alignas(64) threads::Event posted_;
    std::atomic<bool> ended_{false};  // the listing has ended: take what is left, then stop
    std::atomic<bool> abandon_{false};  // the walk ends: give up what is being read
    // Files met that were not in memory, and whether that made the workers
    // leave every entry for its turn (the folder is on the disk, not in
    // the page cache).
    std::atomic<std::uint32_t> misses_{0};
    std::atomic<bool> cold_{false};
    // Whether the workers take what is left after the listing's end: not
    // decided yet, all of it, or none (RestGoesToReaders).
    enum Drain : int { DRAIN_UNDECIDED, DRAIN_ALL, DRAIN_LEAVE };
    std::atomic<int> drain_{DRAIN_UNDECIDED};

    // The held tails, each behind its ordinal and length, 4-byte aligned.
    alignas(64) char* held_bytes_ = nullptr;
    std::atomic<std::size_t> held_used_{0};
    // Where the claim that did not fit began: no tails lie past it.
    std::atomic<std::size_t> held_end_;
    std::vector<HeldEntry> held_;

    threads::PoolJob job_;
    std::size_t workers_ = 0;  // the threads that took the job
    bool stopped_ = false;     // the job is finished
};
