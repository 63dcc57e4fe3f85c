// The workers that read while the directory is listed (listing_workers.h).
#include "posix/read_ahead/listing_workers.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "threads/cpu_budget.h"
#include "posix/reading/block_reader.h"
#include "posix/opening/descriptor_calls.h"
#include "posix/read_ahead/entry_reader.h"
#include "posix/system/threads.h"
#include "threads/wait_wake.h"

namespace {

// The listing thread publishes what it offered this many entries at a
// time, and at the end, and wakes sleeping workers then: a store that every
// worker sees, or a wake, for each entry would cost the listing more than
// the names themselves (a batch of the listing gives hundreds at once).
constexpr std::uint64_t PUBLISH_EVERY_ENTRIES = 16;
// Sleeping workers are woken only once this many offered entries wait to
// be taken (or at the end): a worker woken for a few entries finds them
// taken, and the listing thread's wakes would cost it more than its names.
constexpr std::uint64_t WAKE_FROM_ENTRIES = 512;
// A worker claims this many offered entries at most at a time, so that the
// claims do not contend on one line.
constexpr std::size_t TAKE_ENTRIES = 8;
// A worker with nothing to take looks again this many times before it
// sleeps: the next batch of names is usually a few microseconds away.
constexpr int SPINS_BEFORE_SLEEP = 256;

constexpr std::size_t HELD_HEADER_BYTES = 2 * sizeof(std::uint32_t);  // the ordinal, the length

std::size_t RoundUpTo4(std::size_t bytes)
{
    return (bytes + 3) & ~std::size_t{3};
}

void* MapBytes(std::size_t bytes)
{
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return mapping == MAP_FAILED ? nullptr : mapping;
}

void SetKind(char* entry, EntryKind kind)
{
    entry[0] = static_cast<char>(kind);
}

}  // namespace

// A worker's own: its descriptor of the directory, its entry reader and
// the buffer an entry's tails go into first.
struct ListingWorkers::Worker {
    int directory = -1;
    std::unique_ptr<EntryReader> reader;
    std::unique_ptr<char[]> tails;
};

ListingWorkers::ListingWorkers(int directory, const FileIdentity& output, const ScanPlan& plan, std::size_t workers,
                               ListingBudget budget)
    : directory_(directory), output_(output), plan_(plan), budget_(budget), held_end_(budget.held_bytes)
{
    struct stat directory_status;
    sizes_are_true_ = SizesAreTrue(directory) && fstat(directory, &directory_status) == 0;
    if (sizes_are_true_)
        directory_device_ = directory_status.st_dev;
    queue_bytes_ = budget_.queue_entries * (sizeof(std::atomic<char*>) + sizeof(std::atomic<std::uint32_t>));
    void* queue = MapBytes(queue_bytes_);
    held_bytes_ = static_cast<char*>(MapBytes(budget_.held_bytes));
    if (queue == nullptr || held_bytes_ == nullptr) {
        if (queue != nullptr)
            munmap(queue, queue_bytes_);
        queue_bytes_ = 0;
        return;  // no workers: every entry is read at its turn
    }
    // Zero-filled pages are atomics holding 0 (lock-free, no state beyond
    // their value); nothing is read before it is stored.
    queue_entries_ = static_cast<std::atomic<char*>*>(queue);
    queue_ordinals_ = reinterpret_cast<std::atomic<std::uint32_t>*>(
        static_cast<char*>(queue) + budget_.queue_entries * sizeof(std::atomic<char*>));
    tables_.directory = directory;
    own_tables_ = ThreadsMayHaveOwnTables(&tables_);
    workers_ = workers > 0 ? ToolPool().Begin(job_, WorkerJob, this, workers, BlockReader::BytesFor(READ_BLOCK_BYTES)) : 0;
}

ListingWorkers::~ListingWorkers()
{
    abandon_.store(true, std::memory_order_relaxed);
    Stop();
    if (queue_bytes_ > 0)
        munmap(queue_entries_, queue_bytes_);
    if (held_bytes_ != nullptr)
        munmap(held_bytes_, budget_.held_bytes);
}

void ListingWorkers::Offer(char* entry, std::uint32_t ordinal)
{
    if (workers_ == 0)
        return;
    const std::uint64_t offered = offering_;
    if (offered - taken_seen_ >= budget_.queue_entries) {
        taken_seen_ = taken_.load(std::memory_order_acquire);
        if (offered - taken_seen_ >= budget_.queue_entries)
            return;  // full: left for its turn
    }
    const std::size_t at = offered % budget_.queue_entries;
    queue_entries_[at].store(entry, std::memory_order_relaxed);
    queue_ordinals_[at].store(ordinal, std::memory_order_relaxed);
    offering_ = offered + 1;
    if (offering_ % PUBLISH_EVERY_ENTRIES == 0)
        Publish();
}

void ListingWorkers::Publish()
{
    offered_.store(offering_, std::memory_order_seq_cst);
    if (posted_.HasSleepers() && offering_ - taken_.load(std::memory_order_relaxed) >= WAKE_FROM_ENTRIES)
        posted_.Notify();
}

std::size_t ListingWorkers::Take(std::uint32_t* ordinals, char** entries)
{
    std::uint64_t taken = taken_.load(std::memory_order_relaxed);
    for (;;) {
        const std::uint64_t offered = offered_.load(std::memory_order_acquire);
        if (taken >= offered)
            return 0;
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(offered - taken, TAKE_ENTRIES));
        // Read before the claim: once they are claimed the listing thread
        // may fill these places again. A claim that fails read places that
        // another worker took, and the values are dropped.
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t at = (taken + k) % budget_.queue_entries;
            entries[k] = queue_entries_[at].load(std::memory_order_relaxed);
            ordinals[k] = queue_ordinals_[at].load(std::memory_order_relaxed);
        }
        if (taken_.compare_exchange_weak(taken, taken + count, std::memory_order_acq_rel, std::memory_order_relaxed))
            return count;
    }
}

bool ListingWorkers::Keep(const char* tails, std::size_t length, std::uint32_t ordinal)
{
    const std::size_t bytes = RoundUpTo4(HELD_HEADER_BYTES + length);
    const std::size_t at = held_used_.fetch_add(bytes, std::memory_order_relaxed);
    if (at + bytes > budget_.held_bytes) {
        // Only one claim can begin inside the budget and not fit: every
        // later one begins past it.
        if (at < budget_.held_bytes)
            held_end_.store(at, std::memory_order_relaxed);
        return false;
    }
    const std::uint32_t header[2] = {ordinal, static_cast<std::uint32_t>(length)};
    std::memcpy(held_bytes_ + at, header, sizeof header);
    std::memcpy(held_bytes_ + at + HELD_HEADER_BYTES, tails, length);
    return true;
}

bool ListingWorkers::RestGoesToReaders()
{
    int drain = drain_.load(std::memory_order_relaxed);
    // The end before the threads: they are all started by then.
    if (drain == DRAIN_UNDECIDED && ended_.load(std::memory_order_acquire)
        && TimeToChooseWhoTakesTheRest(workers_, held_used_.load(std::memory_order_relaxed),
                                       budget_.drain_held_bytes)) {
        // Decided once, so that what is left stays enough for the readers.
        const std::uint64_t offered = offered_.load(std::memory_order_relaxed);
        const std::uint64_t taken = std::min(offered, taken_.load(std::memory_order_relaxed));
        const int decided =
            ReadersTakeTheRest(static_cast<std::size_t>(offered - taken)) ? DRAIN_LEAVE : DRAIN_ALL;
        drain_.compare_exchange_strong(drain, decided, std::memory_order_relaxed);
        drain = drain_.load(std::memory_order_relaxed);
    }
    return drain == DRAIN_LEAVE;
}

void ListingWorkers::ReadOne(Worker& worker, char* entry, std::uint32_t ordinal)
{
    const auto kind = static_cast<EntryKind>(entry[0]);
    const char* name = entry + 1;
    if (kind != EntryKind::Regular && kind != EntryKind::Unknown)
        return;
    if (worker.directory < 0 || worker.reader == nullptr || cold_.load(std::memory_order_relaxed))
        return;
    if (RestGoesToReaders())
        return;
    EntryRead read = worker.reader->WithoutOpen(worker.directory, name, kind);
    std::size_t length = 0;
    if (read == EntryRead::Retry) {
        const int flags = OpenFlagsFor(worker.directory, name, kind);
        const EntryPolicy policy{plan_.largest_file_bytes, true, nullptr, 0};
        read = flags < 0 ? EntryRead::Gone
                         : worker.reader->ReadEntry(worker.directory, name, flags, policy, worker.tails.get(), &length);
    }
    switch (read) {
    case EntryRead::Gone:
        SetKind(entry, EntryKind::Gone);
        return;
    case EntryRead::Empty:
        SetKind(entry, EntryKind::Scanned);
        return;
    case EntryRead::Whole:
        if (length == 0)
            SetKind(entry, EntryKind::Scanned);
        else if (Keep(worker.tails.get(), length, ordinal))
            SetKind(entry, EntryKind::Held);
        return;
    case EntryRead::NotInMemory:
        if (FolderIsCold(misses_.fetch_add(1, std::memory_order_relaxed) + 1))
            cold_.store(true, std::memory_order_relaxed);
        return;
    case EntryRead::Ready:
    case EntryRead::Larger:
    case EntryRead::GivenBack:
    case EntryRead::Streamed:
    case EntryRead::Retry:
        return;  // read at its turn
    }
}

void ListingWorkers::AwaitListingEnd()
{
    for (;;) {
        const std::uint32_t seen = posted_.Seen();
        if (ended_.load(std::memory_order_seq_cst))
            return;
        posted_.SleepUnless(seen, [this] { return ended_.load(std::memory_order_seq_cst); });
    }
}

void ListingWorkers::Work(Worker& worker)
{
    std::uint32_t ordinals[TAKE_ENTRIES];
    char* entries[TAKE_ENTRIES];
    for (;;) {
        const bool ended = ended_.load(std::memory_order_acquire);  // before the take: then none is left
        const std::size_t count = Take(ordinals, entries);
        for (std::size_t k = 0; k < count; ++k)
            ReadOne(worker, entries[k], ordinals[k]);
        if (count > 0)
            continue;
        if (ended)
            return;
        bool offered = false;
        for (int spin = 0; spin < SPINS_BEFORE_SLEEP && !offered; ++spin) {
            threads::CpuRelax();
            offered = taken_.load(std::memory_order_relaxed) < offered_.load(std::memory_order_acquire)
                || ended_.load(std::memory_order_acquire);
        }
        if (offered)
            continue;
        const std::uint32_t seen = posted_.Seen();
        posted_.SleepUnless(seen, [this] {
            return taken_.load(std::memory_order_seq_cst) < offered_.load(std::memory_order_seq_cst)
                || ended_.load(std::memory_order_seq_cst);
        });
    }
}

// Readies `worker` to scan on `directory`, reading through `block_reader`;
// without the memory for it, the worker takes entries and leaves them all
// for their turn.
void ListingWorkers::ReadyWorker(Worker& worker, int directory, BlockReader& block_reader)
{
    worker.directory = directory;
    // A buffer that an entry fitting a slot is read into whole, and its tails
    // then take.
    worker.tails.reset(new (std::nothrow) char[std::max(plan_.held_bytes, SLOT_BUFFER_BYTES)]);
    worker.reader.reset(new (std::nothrow) EntryReader(output_, sizes_are_true_, directory_device_, &plan_,
                                                       &block_reader, &abandon_));
    if (worker.tails == nullptr || worker.reader == nullptr || !worker.reader->Scans())
        worker.reader.reset();
}

void ListingWorkers::WorkerJob(void* context, char* scratch)
{
    ListingWorkers& readers = *static_cast<ListingWorkers*>(context);
    const ThreadNamed named(LISTING_WORKER_THREAD_NAME);
    BlockReader block_reader(scratch, BlockReader::BytesFor(READ_BLOCK_BYTES));
    Worker worker;
    bool own_table = false;
    const int directory = DirectoryForJob(readers.tables_, readers.own_tables_, &own_table);
    readers.ReadyWorker(worker, directory, block_reader);
    if (readers.budget_.workers_wait_for_the_listing)
        readers.AwaitListingEnd();
    CountBusyThreads(+1);
    readers.Work(worker);
    CountBusyThreads(-1);
    worker.reader.reset();
    if (own_table && worker.directory >= 0) {
        const DescriptorCalls calls;
        close(worker.directory);
    }
}

void ListingWorkers::EndOffers()
{
    offered_.store(offering_, std::memory_order_seq_cst);
    ended_.store(true, std::memory_order_seq_cst);
    posted_.Notify();
}

void ListingWorkers::Stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    if (workers_ > 0 && !ended_.load(std::memory_order_relaxed))
        EndOffers();
    ToolPool().Finish(job_);
}

void ListingWorkers::Finish()
{
    // The listing thread takes what is left beside the workers: it would
    // only wait for them otherwise (with two CPUs, one of the two). Its
    // opens are those that the walk would make at the entries' turn.
    if (workers_ > 0) {
        EndOffers();
        Worker self;
        ReadyWorker(self, directory_, WalkReader());  // the listing thread is the walk's, which reads nothing yet
        Work(self);
    }
    Stop();
    // The held tails, in the order of their ordinals.
    const std::size_t end
        = std::min(held_used_.load(std::memory_order_relaxed), held_end_.load(std::memory_order_relaxed));
    try {
        for (std::size_t at = 0; at + HELD_HEADER_BYTES <= end;) {
            std::uint32_t header[2];
            std::memcpy(header, held_bytes_ + at, sizeof header);
            held_.push_back({header[0], static_cast<std::uint32_t>(at)});
            at += RoundUpTo4(HELD_HEADER_BYTES + header[1]);
        }
    } catch (...) {
        held_.clear();  // no room to say which: each is read again at its turn
    }
    std::sort(held_.begin(), held_.end(), [](const HeldEntry& a, const HeldEntry& b) { return a.ordinal < b.ordinal; });
}

const char* ListingWorkers::TailsOf(std::uint32_t tag, std::size_t* length) const
{
    std::uint32_t header[2];
    std::memcpy(header, held_bytes_ + tag, sizeof header);
    *length = header[1];
    return held_bytes_ + tag + HELD_HEADER_BYTES;
}
