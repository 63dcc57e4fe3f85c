// The filler that reads entries into their slots through io_uring, a batch
// a round trip (RingFiller), on a ring of its own (RingBatch), with the
// plain steps of one entry (plain_filler.h) as its fallback. Whether
// io_uring works is decided here, once a run (SetUpRing): MakeRingFiller
// gives no ring filler where it does not, and a ring that fails midway
// leaves the rest of its batch, and every later one, to the plain steps.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/entry_prefetch.h"
#include "posix/read_ahead/plain_filler.h"
#include "posix/read_ahead/prefetch_state.h"

#if PLUCK_HAVE_IO_URING
#include <liburing.h>
#endif

namespace prefetch {

#if PLUCK_HAVE_IO_URING

namespace {

// Whether io_uring works here: decided once a run, by the first ring set
// up (or refused).
enum RingDecision : int { UNDECIDED, RING_WORKS, RING_REFUSED };
std::atomic<int> ring_decision{UNDECIDED};

// Submission queue: a batch's opens, its reads (two an entry) and its
// closes, with the closes of the batch before.
constexpr unsigned RING_ENTRIES = 4 * PREFETCH_BATCH_ENTRIES;
// An io_uring_enter that fails for a reason that may pass (EINTR, EAGAIN,
// EBUSY) is tried again, this many times in a row at most.
constexpr int RING_RETRIES = 64;
// How long a ring that failed is waited on for each completion still due.
constexpr long ABANDON_WAIT_NANOSECONDS = 100'000'000;  // 100 ms

enum Operation : std::uint64_t { OPEN = 0, FIRST_READ = 1, SECOND_READ = 2, OPERATION_KINDS = 4 };
constexpr std::uint64_t CLOSE_TAG = ~std::uint64_t{0};

// Sets up `ring` in the calling thread, its only submitter. Returns false,
// and decides for the plain calls, where the kernel refuses io_uring (ENOSYS,
// EPERM from a seccomp profile or io_uring_disabled, ENOMEM from a memory
// limit) or lacks what is used here (kernel 5.17: the operations, and
// completions skipped on success).
bool SetUpRing(io_uring* ring)
{
    if (ring_decision.load(std::memory_order_relaxed) == RING_REFUSED)
        return false;
    io_uring_params parameters{};
    // Completions are reaped only where the filler asks for them, by its one
    // thread: no interrupts for task work.
    parameters.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER |
                       IORING_SETUP_DEFER_TASKRUN;
    int result = io_uring_queue_init_params(RING_ENTRIES, ring, &parameters);
    if (result == -EINVAL) {  // a kernel before 6.1
        parameters = {};
        result = io_uring_queue_init_params(RING_ENTRIES, ring, &parameters);
    }
    if (result != 0) {
        int expected = UNDECIDED;
        if (result != -EMFILE && result != -ENFILE)  // a descriptor missing says nothing of io_uring
            ring_decision.compare_exchange_strong(expected, RING_REFUSED);
        return false;
    }
    if (ring_decision.load(std::memory_order_relaxed) == UNDECIDED) {
        bool has = (parameters.features & IORING_FEAT_CQE_SKIP) != 0;
        if (io_uring_probe* probe = io_uring_get_probe_ring(ring)) {
            has = has && io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                  io_uring_opcode_supported(probe, IORING_OP_READ) &&
                  io_uring_opcode_supported(probe, IORING_OP_CLOSE);
            io_uring_free_probe(probe);
        } else {
            has = false;
        }
        int expected = UNDECIDED;
        ring_decision.compare_exchange_strong(expected, has ? RING_WORKS : RING_REFUSED);
    }
    if (ring_decision.load(std::memory_order_relaxed) != RING_WORKS) {
        io_uring_queue_exit(ring);
        return false;
    }
    return true;
}

// --- The ring ------------------------------------------------------------

// One thread's io_uring for the batches of its filler: submission entries,
// the closes queued on them, submitting with a retry for the failures that
// pass, the one loop over completions, and giving the ring up. It knows
// nothing of entries: each operation carries the caller's tag, and each
// completion is handed back with it. Closes report only a failure, which
// is dropped.
class RingBatch {
public:
    // `closes_at_once`: the ring's descriptors live in the walk's own table,
    // so the closes go to the kernel at the end of each batch rather than
    // with the next.
    explicit RingBatch(bool closes_at_once) : closes_at_once_(closes_at_once) {}
    ~RingBatch() { GiveUp(); }
    RingBatch(const RingBatch&) = delete;
    RingBatch& operator=(const RingBatch&) = delete;

    // True once the ring is set up (in the calling thread, its only
    // submitter). May throw std::bad_alloc; nothing after it does.
    bool SetUp();
    bool Has() const { return has_ring_; }
    // A batch begins: nothing of the last one is in flight.
    void Begin() { broken_ = false; }
    // The ring failed in a way that trying again does not mend.
    bool Broken() const { return broken_; }
    unsigned InFlight() const { return in_flight_; }

    // Queues an open of `name` (which must outlive its submission), or two
    // linked reads of a slot's buffer at the descriptor's position, with
    // RWF_NOWAIT unless `may_wait`. False, nothing queued and the ring
    // broken, where no submission entry can be had.
    bool QueueOpen(int directory, const char* name, int flags, std::uint64_t tag);
    bool QueueReads(int descriptor, char* buffer, bool may_wait, std::uint64_t first_tag, std::uint64_t second_tag);
    // Queues a close, or closes at once where the queue cannot take it.
    void QueueClose(int descriptor);

    // Submits and waits for what is in flight, handing each completion to
    // `complete(tag, result)` as it comes; returns once `done()` or the
    // ring failed (false: submissions refused, or failed too often in a
    // row). Each completion is reaped in this one loop.
    template <class Complete, class Done>
    bool Run(Complete&& complete, Done&& done);

    // The batch is done: its closes go to the kernel where they must now.
    void End();

    // The ring failed: what is in flight is waited for while the ring still
    // answers (a submission that never reached the kernel never completes:
    // the wait is bounded), each completion handed to `complete` as in Run,
    // the queued closes done plainly, and the ring given up.
    template <class Complete>
    void Abandon(Complete&& complete);

    // Gives the ring up without waiting: the closes still queued are handed
    // to the kernel, or done plainly.
    void GiveUp();

private:
    io_uring_sqe* NextSqe(unsigned needed = 1);
    template <class Complete>
    unsigned Reap(Complete&& complete);
    // The end of the ring: the closes still queued done plainly, where
    // `submitted` says they did not go with a last submission.
    void Exit(bool submitted);

    io_uring ring_{};
    bool has_ring_ = false;
    bool broken_ = false;  // a submission failed in this batch
    const bool closes_at_once_;
    unsigned in_flight_ = 0;  // opens and reads queued or in flight
    // Closes queued since the last submission that went through: if the
    // ring fails before they go, they are done plainly.
    std::vector<int> queued_closes_;
};

bool RingBatch::SetUp()
{
    queued_closes_.reserve(RING_ENTRIES);  // no submission queue holds more
    has_ring_ = SetUpRing(&ring_);
    return has_ring_;
}

// A free submission entry, the queue handed to the kernel first when fewer
// than `needed` are free (the two linked reads must go together); nullptr,
// the ring then broken, when the kernel takes none.
io_uring_sqe* RingBatch::NextSqe(unsigned needed)
{
    if (io_uring_sq_space_left(&ring_) < needed) {
        if (io_uring_submit(&ring_) < 0) {
            broken_ = true;
            return nullptr;
        }
        queued_closes_.clear();
    }
    return io_uring_get_sqe(&ring_);
}

bool RingBatch::QueueOpen(int directory, const char* name, int flags, std::uint64_t tag)
{
    io_uring_sqe* sqe = NextSqe();
    if (sqe == nullptr)
        return false;
    io_uring_prep_openat(sqe, directory, name, flags, 0);
    io_uring_sqe_set_data64(sqe, tag);
    ++in_flight_;
    return true;
}

bool RingBatch::QueueReads(int descriptor, char* buffer, bool may_wait, std::uint64_t first_tag,
                           std::uint64_t second_tag)
{
    io_uring_sqe* first = NextSqe(2);
    if (first == nullptr)
        return false;
    io_uring_prep_read(first, descriptor, buffer, PREFETCH_SLOT_BYTES, -1);
    first->rw_flags = may_wait ? 0 : RWF_NOWAIT;
    io_uring_sqe_set_data64(first, first_tag);
    // Hard-linked: a short first read, the end of a small file, would cut
    // an ordinary link.
    first->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe* second = io_uring_get_sqe(&ring_);  // there is room for both
    io_uring_prep_read(second, descriptor, buffer + PREFETCH_SLOT_BYTES, PREFETCH_TAIL_BYTES, -1);
    second->rw_flags = first->rw_flags;
    io_uring_sqe_set_data64(second, second_tag);
    in_flight_ += 2;
    return true;
}

void RingBatch::QueueClose(int descriptor)
{
    io_uring_sqe* sqe = queued_closes_.size() < queued_closes_.capacity() ? NextSqe() : nullptr;
    if (sqe == nullptr) {
        const DescriptorCalls calls;
        close(descriptor);
        return;
    }
    io_uring_prep_close(sqe, descriptor);
    io_uring_sqe_set_data64(sqe, CLOSE_TAG);
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    queued_closes_.push_back(descriptor);
}

// Hands every completion ready now to `complete`; returns how many there were.
template <class Complete>
unsigned RingBatch::Reap(Complete&& complete)
{
    unsigned head;
    unsigned count = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe)
    {
        ++count;
        const std::uint64_t tag = io_uring_cqe_get_data64(cqe);
        if (tag == CLOSE_TAG)
            continue;  // a close that failed: nothing to do
        --in_flight_;
        complete(tag, cqe->res);
    }
    io_uring_cq_advance(&ring_, count);
    return count;
}

template <class Complete, class Done>
bool RingBatch::Run(Complete&& complete, Done&& done)
{
    int failures = 0;
    while (!done()) {
        if (broken_ || in_flight_ == 0)
            return false;
        const int result = io_uring_submit_and_wait(&ring_, in_flight_);
        if (result >= 0) {
            failures = 0;
            queued_closes_.clear();
        } else if ((result != -EINTR && result != -EAGAIN && result != -EBUSY) || ++failures > RING_RETRIES) {
            return false;
        }
        Reap(complete);
    }
    return true;
}

void RingBatch::End()
{
    if (closes_at_once_ && !queued_closes_.empty() && io_uring_submit(&ring_) >= 0)
        queued_closes_.clear();
}

template <class Complete>
void RingBatch::Abandon(Complete&& complete)
{
    if (io_uring_submit(&ring_) >= 0)
        queued_closes_.clear();
    for (int tries = 0; in_flight_ > 0 && tries < RING_RETRIES; ++tries) {
        __kernel_timespec wait = {0, ABANDON_WAIT_NANOSECONDS};
        io_uring_cqe* first;
        const int result = io_uring_wait_cqe_timeout(&ring_, &first, &wait);
        if (result < 0 && result != -EINTR && result != -EAGAIN && result != -EBUSY)
            break;  // -ETIME among them: nothing more is coming
        Reap(complete);
    }
    Exit(false);
}

void RingBatch::GiveUp()
{
    if (has_ring_)
        Exit(io_uring_submit(&ring_) >= 0);
}

void RingBatch::Exit(bool submitted)
{
    if (!submitted) {
        const DescriptorCalls calls;
        for (const int descriptor : queued_closes_)
            close(descriptor);
    }
    queued_closes_.clear();
    io_uring_queue_exit(&ring_);
    has_ring_ = false;
    in_flight_ = 0;
}

// --- The filler ----------------------------------------------------------

// The same steps as the plain filler's through the ring: one round trip
// for the batch's opens, an fstat for each that opened, one round trip for
// their reads (two linked reads an entry, as on the plain path); the closes
// go with the next round trip. The reads go first with RWF_NOWAIT: a file
// that cannot say whether a read would wait (a kernel log, a file of
// another pseudo file system) refuses it with EOPNOTSUPP and is read with
// the plain calls, as the walk would read it (O_NONBLOCK: a read that would
// wait gives nothing), since the ring would make its read wait whatever the
// open's flags; a file of an ordinary file system whose bytes are not in
// memory refuses it with EAGAIN, and its reads are queued again without the
// flag, to wait for the disk on the ring. A file larger than its slot is
// read with the plain steps once the rest of its batch is published
// (ReadTheLarger). Work a batch: O(batch) and two io_uring_enter calls.
class RingFiller final : public Filler {
public:
    RingFiller(State& state, int directory, EntryReader& reader, TailStream* stream, bool closes_at_once)
        : Filler(state, directory), steps_(state, directory, reader, stream), ring_(closes_at_once)
    {
    }

    bool SetUp() { return ring_.SetUp(); }
    void Fill(std::size_t first, std::size_t count) override;
    void GiveUpRing() override { ring_.GiveUp(); }

private:
    // An entry of the batch on its way through the ring.
    struct Pending {
        std::size_t index = 0;
        bool published = false;
        int descriptor = -1;
        unsigned operations = 0;  // queued or in flight
        int first_result = 0;
        int second_result = 0;
        bool may_wait = false;  // the reads go without RWF_NOWAIT
        bool larger = false;    // larger than its slot: read once the rest is published
        off_t size = 0;         // by fstat
        char name[NAME_BUFFER_BYTES];  // read by the kernel when the open is submitted
    };

    static std::uint64_t Tag(std::size_t k, Operation operation) { return k * OPERATION_KINDS + operation; }

    void FillBatch(std::size_t first, std::size_t count);
    void Start(std::size_t k, std::size_t index);
    void QueueReads(std::size_t k);
    void Complete(std::uint64_t tag, int result);
    void FinishReads(std::size_t k);
    void ReadPlainly(Pending& pending);
    void ReadTheLarger(std::size_t count);
    void Abandon(std::size_t count);
    void Publish(Pending& pending, Outcome outcome);

    PlainSteps steps_;  // what the ring cannot do, and every entry's checks and scan
    RingBatch ring_;
    Pending pending_[PREFETCH_BATCH_ENTRIES];
    std::size_t unpublished_ = 0;
    std::size_t larger_ = 0;  // of them, files larger than a slot, open, for ReadTheLarger
};

void RingFiller::Fill(std::size_t first, std::size_t count)
{
    for (std::size_t done = 0; done < count; done += PREFETCH_BATCH_ENTRIES)
        FillBatch(first + done, std::min(count - done, PREFETCH_BATCH_ENTRIES));
}

void RingFiller::FillBatch(std::size_t first, std::size_t count)
{
    if (!ring_.Has()) {
        FillEachPlainly(state_, steps_, first, count);
        return;
    }
    unpublished_ = 0;
    larger_ = 0;
    ring_.Begin();
    for (std::size_t k = 0; k < count; ++k)
        Start(k, first + k);
    const bool ran = ring_.Run([this](std::uint64_t tag, int result) { Complete(tag, result); },
                               [this] { return unpublished_ <= larger_; });
    if (!ran) {
        Abandon(count);
        return;
    }
    ReadTheLarger(count);
    ring_.End();
}

void RingFiller::Publish(Pending& pending, Outcome outcome)
{
    pending.published = true;
    --unpublished_;
    if (outcome != Outcome::Streaming)  // a streamed entry is published by its stream
        state_.Publish(pending.index, outcome);
}

void RingFiller::Start(std::size_t k, std::size_t index)
{
    Pending& pending = pending_[k];
    pending = {};
    pending.index = index;
    ++unpublished_;
    state_.entries->Name(index, pending.name);
    Outcome known;
    if (steps_.KnownWithoutOpen(index, pending.name, &known)) {
        Publish(pending, known);
        return;
    }
    Slot& slot = state_.SlotOf(index);
    slot.open_flags = OpenFlagsFor(directory_, pending.name, state_.entries->Kind(index));
    if (slot.open_flags < 0 || slot.buffer == nullptr) {
        Publish(pending, slot.open_flags < 0 ? Outcome::Refused : Outcome::Deferred);
        return;
    }
    if (ring_.QueueOpen(directory_, pending.name, slot.open_flags, Tag(k, OPEN)))
        pending.operations = 1;  // else left to the plain calls
}

void RingFiller::QueueReads(std::size_t k)
{
    Pending& pending = pending_[k];
    if (ring_.QueueReads(pending.descriptor, state_.SlotOf(pending.index).buffer, pending.may_wait,
                         Tag(k, FIRST_READ), Tag(k, SECOND_READ)))
        pending.operations += 2;  // else left to the plain calls
}

void RingFiller::Complete(std::uint64_t tag, int result)
{
    const std::size_t k = tag / OPERATION_KINDS;
    Pending& pending = pending_[k];
    --pending.operations;
    switch (static_cast<Operation>(tag % OPERATION_KINDS)) {
    case OPEN:
        if (result < 0) {
            Publish(pending, OpenMayBeRetried(-result) ? Outcome::Deferred : Outcome::Refused);
            return;
        }
        pending.descriptor = result;
        if (!steps_.Reader().Check(pending.descriptor, &pending.size)) {
            ring_.QueueClose(pending.descriptor);
            pending.descriptor = -1;
            Publish(pending, Outcome::Refused);
            return;
        }
        if (!FitsASlot(pending.size)) {
            pending.larger = true;
            ++larger_;
            return;
        }
        QueueReads(k);
        return;
    case FIRST_READ:
        pending.first_result = result;
        break;
    case SECOND_READ:
        pending.second_result = result;
        break;
    case OPERATION_KINDS:
        return;
    }
    if (pending.operations == 0)
        FinishReads(k);
}

// Both reads are back. Both read at the file position, so what the second
// gave follows what the first gave in the file: it is moved up to it. A
// read that did not prove the end gives the entry back to the walk.
void RingFiller::FinishReads(std::size_t k)
{
    Pending& pending = pending_[k];
    const auto refused = [&](int error) { return pending.first_result == error || pending.second_result == error; };
    if (refused(-EAGAIN) && !pending.may_wait) {
        bool from_start;
        {
            const DescriptorCalls calls;
            from_start = lseek(pending.descriptor, 0, SEEK_SET) == 0;
        }
        if (from_start) {
            pending.may_wait = true;  // not in memory: read it waiting, on the ring
            pending.first_result = pending.second_result = 0;
            QueueReads(k);
            return;
        }
    }
    if (refused(-EOPNOTSUPP) || refused(-EAGAIN)) {
        ReadPlainly(pending);
        return;
    }
    Slot& slot = state_.SlotOf(pending.index);
    const std::size_t first = pending.first_result > 0 ? static_cast<std::size_t>(pending.first_result) : 0;
    const std::size_t second = pending.second_result > 0 ? static_cast<std::size_t>(pending.second_result) : 0;
    NoteWritten(slot.buffer, first);
    NoteWritten(slot.buffer + PREFETCH_SLOT_BYTES, second);
    if (second > 0 && first < PREFETCH_SLOT_BYTES)
        std::memmove(slot.buffer + first, slot.buffer + PREFETCH_SLOT_BYTES, second);
    slot.length = first + second;
    ring_.QueueClose(pending.descriptor);
    pending.descriptor = -1;
    Publish(pending, steps_.Settle(pending.index, pending.first_result >= 0 && pending.second_result == 0));
}

// A read that the ring refused (RWF_NOWAIT not known to the file, or EAGAIN
// where no second try on the ring could be made) is made again with the
// plain calls, which give what the walk's own read(2) would. Where the
// refused first read let the second take bytes that cannot be read again,
// the entry goes back to the walk.
void RingFiller::ReadPlainly(Pending& pending)
{
    const int descriptor = pending.descriptor;
    pending.descriptor = -1;
    bool from_start;
    {
        const DescriptorCalls calls;
        from_start = lseek(descriptor, 0, SEEK_SET) == 0 || (pending.first_result <= 0 && pending.second_result <= 0);
    }
    const Outcome outcome =
        from_start ? steps_.ReadOpened(pending.index, descriptor, pending.size, false) : Outcome::Deferred;
    {
        const DescriptorCalls calls;
        close(descriptor);
    }
    Publish(pending, outcome);
}

// The batch's files larger than a slot, open and checked, once the rest of
// the batch is published: each is read and scanned whole with the plain
// steps, in index order, so that every earlier entry of the batch is
// published when it is and its tails may stream past the slot.
void RingFiller::ReadTheLarger(std::size_t count)
{
    for (std::size_t k = 0; k < count && larger_ > 0; ++k) {
        Pending& pending = pending_[k];
        if (!pending.larger)
            continue;
        pending.larger = false;
        --larger_;
        const Outcome outcome = steps_.ReadOpened(pending.index, pending.descriptor, pending.size, true);
        ring_.QueueClose(pending.descriptor);
        pending.descriptor = -1;
        Publish(pending, outcome);
    }
}

// The ring failed in a way that trying again does not mend: once what is in
// flight is in, a slot that the kernel may still write into gets a buffer
// of its own; the entries not yet published are done with the plain steps,
// and so is every later batch of this filler.
void RingFiller::Abandon(std::size_t count)
{
    ring_.Abandon([this](std::uint64_t tag, int result) {
        Pending& pending = pending_[tag / OPERATION_KINDS];
        --pending.operations;
        if (tag % OPERATION_KINDS == OPEN && result >= 0)
            pending.descriptor = result;
    });
    for (std::size_t k = 0; k < count; ++k) {
        Pending& pending = pending_[k];
        if (pending.published)
            continue;
        if (pending.operations > 0)
            state_.ReplaceBuffer(pending.index);
        if (pending.descriptor >= 0) {
            const DescriptorCalls calls;
            close(pending.descriptor);  // a read in flight holds its own reference
        }
    }
    for (std::size_t k = 0; k < count; ++k)
        if (!pending_[k].published)
            FillEachPlainly(state_, steps_, pending_[k].index, 1);
    unpublished_ = 0;
    larger_ = 0;
}

}  // namespace

#endif  // PLUCK_HAVE_IO_URING

// A filler on a ring of its own, set up in the calling thread (the walk's,
// `for_walk`, or a reader's); nullptr where the way is PlainOnly or
// io_uring cannot be had.
std::unique_ptr<Filler> MakeRingFiller(State& state, int directory, EntryReader& reader, TailStream* stream,
                                       bool for_walk)
{
#if PLUCK_HAVE_IO_URING
    if (state.way == PrefetchWay::Automatic) {
        auto ring = std::make_unique<RingFiller>(state, directory, reader, stream, for_walk);
        if (ring->SetUp())
            return ring;
    }
#else
    (void)state;
    (void)directory;
    (void)reader;
    (void)stream;
    (void)for_walk;
#endif
    return nullptr;
}

}  // namespace prefetch

bool EntryPrefetch::UsesIoUring()
{
#if PLUCK_HAVE_IO_URING
    using namespace prefetch;
    if (ring_decision.load() == UNDECIDED) {
        io_uring ring;
        if (SetUpRing(&ring))
            io_uring_queue_exit(&ring);
    }
    return ring_decision.load() == RING_WORKS;
#else
    return false;
#endif
}
