// Opens and first reads of the entries ahead of the walk (entry_prefetch.h).
//
// On io_uring each entry takes two steps on the ring: an OPENAT relative to
// the listed directory, into a plain descriptor; once it is in and fstat has
// said it is a regular file (nothing else is ever read), two READs at the
// file position, hard-linked (a short first read, the end of a small file,
// would cut an ordinary link): the first fills the entry's slot, the second
// proves the end with a 0 or carries on into a longer file. A completion
// queues the entry's next step, and whatever is queued goes to the kernel
// with the next io_uring_enter. New entries are started
// PREFETCH_BATCH_ENTRIES at a time, each batch with one io_uring_enter that
// also carries the steps and closes queued since the last one, so that in
// the steady state a batch of entries costs one io_uring_enter and a fstat
// an entry, with up to PREFETCH_DEPTH_ENTRIES entries on their way while the
// scan works. Releases queue a CLOSE on the ring: no system call of their
// own. Completions come in any order; each lands in its entry's slot, and
// Take waits for the one it names. Work a batch: O(batch); memory: fixed.
//
// Plain descriptors rather than fixed file slots: fstat needs a descriptor,
// and Continue has the ordinary descriptor it hands over without
// IORING_OP_FIXED_FD_INSTALL (kernel 6.8) or a reopen by name.
//
// Where the ring cannot be set up (ENOSYS, EPERM from a seccomp profile or
// io_uring_disabled, ENOMEM from a locked-memory limit, a kernel before 5.6
// without these operations), each Take opens its entry at once: openat,
// fstat, nothing read ahead. Decided once a run, silently.
#include "posix/entry_prefetch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#if PLUCK_HAVE_IO_URING
#include <liburing.h>
#endif

namespace {

// O_NONBLOCK: an entry that has become a FIFO since the listing does not
// wait for a writer at the open; the type check then turns it away.
constexpr int ENTRY_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// A file under another process's lease: the open without blocking fails
// with EWOULDBLOCK but asks for the lease to be broken, which the kernel
// does itself after /proc/sys/fs/lease-break-time (45 s by default). The
// open is tried again now and then until then, still without blocking, so
// that an entry replaced by a FIFO meanwhile cannot block the walk.
constexpr long LEASE_RETRY_NANOSECONDS = 10'000'000;  // 10 ms
constexpr int LEASE_RETRIES = 6'000;                  // 60 s in all

// The plain open: the entry's descriptor when it opens and is a regular
// file (its size in `size`), -1 otherwise.
int OpenRegularEntry(int directory, const char* name, off_t* size)
{
    int descriptor = openat(directory, name, ENTRY_OPEN_FLAGS);
    for (int retry = 0; descriptor < 0 && errno == EWOULDBLOCK && retry < LEASE_RETRIES; ++retry) {
        const timespec pause = {0, LEASE_RETRY_NANOSECONDS};
        nanosleep(&pause, nullptr);
        descriptor = openat(directory, name, ENTRY_OPEN_FLAGS);
    }
    if (descriptor < 0)
        return -1;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return -1;
    }
    *size = status.st_size;
    return descriptor;
}

#if PLUCK_HAVE_IO_URING

enum class Way { Undecided, Ring, Plain };
Way decided_way = Way::Undecided;

// A batch of new entries is started once this many slots are free: one
// io_uring_enter for the batch. With 128 entries in flight, four batches
// are on their way, more than the two enters an entry's steps need.
constexpr std::size_t PREFETCH_BATCH_ENTRIES = 32;
// Descriptors left to the rest of the tool when a low RLIMIT_NOFILE narrows
// the window: standard streams, the directory, the ring, the output's file.
constexpr rlim_t RESERVED_DESCRIPTORS = 16;
// Below this many entries in flight, reading ahead is not worth a ring.
constexpr std::size_t SMALLEST_WINDOW_ENTRIES = 4;
// Submission queue: each slot queues at most two steps (the reads) and the
// close of its previous entry before the next enter.
constexpr unsigned RING_ENTRIES = 4 * PREFETCH_DEPTH_ENTRIES;
constexpr std::size_t SLOT_BUFFER_BYTES = PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES;

// What a completion is for: the slot's number times OPERATION_KINDS plus the
// kind; a close carries CLOSE_TAG and is for no slot (the slot is free once
// its close is queued).
enum Operation : std::uint64_t { OPEN = 0, FIRST_READ = 1, SECOND_READ = 2, OPERATION_KINDS = 3 };
constexpr std::uint64_t CLOSE_TAG = ~std::uint64_t{0};

enum class Step : unsigned char { Idle, Opening, Reading, Ready, Refused };

struct Slot {
    std::size_t index = 0;  // the entry held, while the step is not Idle
    Step step = Step::Idle;
    bool abandoned = false;  // released while operations were in flight
    unsigned pending = 0;    // operations queued or in flight for this entry
    int descriptor = -1;
    int open_error = 0;  // errno of a failed open
    int first_result = 0;
    int second_result = 0;
    char* buffer = nullptr;  // SLOT_BUFFER_BYTES
    std::size_t length = 0;  // once Ready: bytes at the start of `buffer`,
                             // also the descriptor's file position
    bool ended = false;
    off_t size = 0;  // as fstat gave it at the open
};

bool SetUpRing(io_uring* ring)
{
    io_uring_params parameters{};
    // Completions are reaped only where the walk asks for them, by its one
    // thread: no interrupts of the walk for task work.
    parameters.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN |
                       IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
    int result = io_uring_queue_init_params(RING_ENTRIES, ring, &parameters);
    if (result == -EINVAL) {  // a kernel before 6.1
        parameters = {};
        result = io_uring_queue_init_params(RING_ENTRIES, ring, &parameters);
    }
    return result == 0;
}

// True when the kernel has every operation the prefetch uses (5.6 and
// later); a kernel with io_uring but without them takes the plain path.
bool RingHasOperations(io_uring* ring)
{
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (probe == nullptr)
        return false;
    const bool has = io_uring_opcode_supported(probe, IORING_OP_OPENAT) &&
                     io_uring_opcode_supported(probe, IORING_OP_READ) &&
                     io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    io_uring_free_probe(probe);
    return has;
}

// Sets up `ring` when io_uring is to be used, deciding the way on the first
// call. Returns false for the plain path.
bool SetUpRingOnce(io_uring* ring)
{
    if (decided_way == Way::Plain)
        return false;
    if (!SetUpRing(ring)) {
        if (decided_way == Way::Undecided)
            decided_way = Way::Plain;
        return false;
    }
    if (decided_way == Way::Undecided) {
        decided_way = RingHasOperations(ring) ? Way::Ring : Way::Plain;
        if (decided_way == Way::Plain) {
            io_uring_queue_exit(ring);
            return false;
        }
    }
    return true;
}

#endif  // PLUCK_HAVE_IO_URING

}  // namespace

struct EntryPrefetch::State {
    int directory = -1;
    std::span<const char* const> names;
    bool reads_ahead = false;

    // The plain path: the one entry held, and the first that may be taken.
    std::size_t plain_next = 0;
    int plain_descriptor = -1;
    off_t plain_size = 0;

#if PLUCK_HAVE_IO_URING
    io_uring ring;
    std::unique_ptr<char[]> buffers;
    std::vector<Slot> slots;  // entry i in slots[i % window]
    // Entries in flight at most: PREFETCH_DEPTH_ENTRIES, fewer where the
    // descriptor limit is low (each entry in flight holds one).
    std::size_t window = PREFETCH_DEPTH_ENTRIES;
    std::size_t batch = PREFETCH_BATCH_ENTRIES;
    // Every entry below `held_from` is released; entries from `held_from` up
    // to `next_start` have been started. next_start - held_from <= window.
    std::size_t held_from = 0;
    std::size_t next_start = 0;
    std::size_t in_flight = 0;  // operations queued or in flight, closes included
    // An open failed for want of descriptors: from then on no entry is
    // started ahead of the one taken, so that the descriptors that closes
    // give back go to the entries that need them.
    bool short_of_descriptors = false;

    Slot& SlotOf(std::size_t index) { return slots[index % window]; }
    std::uint64_t Tag(const Slot& slot, Operation operation) const
    {
        return static_cast<std::uint64_t>(&slot - slots.data()) * OPERATION_KINDS + operation;
    }

    // A free submission entry, the queue handed to the kernel first when
    // fewer than `needed` are free (the two linked reads must go together).
    io_uring_sqe* NextSqe(unsigned needed = 1)
    {
        if (io_uring_sq_space_left(&ring) < needed)
            io_uring_submit(&ring);
        io_uring_sqe* sqe;
        while ((sqe = io_uring_get_sqe(&ring)) == nullptr)
            io_uring_submit(&ring);
        ++in_flight;
        return sqe;
    }

    void QueueClose(int descriptor)
    {
        io_uring_sqe* sqe = NextSqe();
        io_uring_prep_close(sqe, descriptor);
        io_uring_sqe_set_data64(sqe, CLOSE_TAG);
    }

    // Gives an abandoned slot back once nothing of its entry is in flight.
    void Settle(Slot& slot)
    {
        if (!slot.abandoned || slot.pending != 0)
            return;
        if (slot.descriptor >= 0)
            QueueClose(slot.descriptor);
        slot.descriptor = -1;
        slot.abandoned = false;
        slot.step = Step::Idle;
    }

    void ReleaseSlot(Slot& slot)
    {
        if (slot.step == Step::Idle)
            return;
        slot.abandoned = true;
        Settle(slot);
    }

    void Start(std::size_t index)
    {
        Slot& slot = SlotOf(index);
        slot.index = index;
        slot.step = Step::Opening;
        slot.descriptor = -1;
        slot.open_error = 0;
        slot.pending = 1;
        io_uring_sqe* sqe = NextSqe();
        io_uring_prep_openat(sqe, directory, names[index], ENTRY_OPEN_FLAGS, 0);
        io_uring_sqe_set_data64(sqe, Tag(slot, OPEN));
    }

    // Starts the entries that fit the window, a batch at a time unless
    // `index` is not started yet or the names run out. Returns true when it
    // started any.
    bool StartEntries(std::size_t index)
    {
        const std::size_t end =
            std::min(names.size(), short_of_descriptors ? index + 1 : held_from + window);
        if (next_start >= end)
            return false;
        if (end - next_start < batch && end != names.size() && index < next_start)
            return false;
        const std::size_t first = next_start;
        while (next_start < end && SlotOf(next_start).step == Step::Idle)
            Start(next_start++);
        return next_start != first;
    }

    // The type check of an entry just opened: fstat, a system call in the
    // walk's thread. A STATX on the ring (AT_EMPTY_PATH) saves the call but
    // always runs on an io-wq worker, and the hop cost more than the call:
    // 50,000 files of 200 B to 4 KB, warm, a loop of Take / Release, median
    // of 7 interleaved rounds on a loaded machine: 0.259 s with fstat,
    // 0.302 s with STATX (bench/prefetch_bench.cpp). Returns false, the
    // descriptor queued for closing and the entry refused, when it is not a
    // regular file.
    bool IsRegular(Slot& slot)
    {
        struct stat status;
        if (fstat(slot.descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
            slot.size = status.st_size;
            return true;
        }
        QueueClose(slot.descriptor);
        slot.descriptor = -1;
        slot.step = Step::Refused;
        return false;
    }

    void Complete(std::uint64_t tag, int result)
    {
        --in_flight;
        if (tag == CLOSE_TAG)
            return;
        Slot& slot = slots[tag / OPERATION_KINDS];
        --slot.pending;
        switch (static_cast<Operation>(tag % OPERATION_KINDS)) {
        case OPEN:
            if (result < 0) {
                slot.open_error = -result;
                short_of_descriptors |= result == -EMFILE || result == -ENFILE;
                slot.step = Step::Refused;
                break;
            }
            slot.descriptor = result;
            if (slot.abandoned)
                break;
            if (!IsRegular(slot))
                break;
            {
                io_uring_sqe* first = NextSqe(2);
                io_uring_prep_read(first, slot.descriptor, slot.buffer, PREFETCH_SLOT_BYTES, -1);
                io_uring_sqe_set_data64(first, Tag(slot, FIRST_READ));
                first->flags |= IOSQE_IO_HARDLINK;
                io_uring_sqe* second = NextSqe();
                io_uring_prep_read(second, slot.descriptor, slot.buffer + PREFETCH_SLOT_BYTES,
                                   PREFETCH_TAIL_BYTES, -1);
                io_uring_sqe_set_data64(second, Tag(slot, SECOND_READ));
                slot.pending += 2;
                slot.step = Step::Reading;
            }
            break;
        case FIRST_READ:
            slot.first_result = result;
            break;
        case SECOND_READ:
            slot.second_result = result;
            break;
        case OPERATION_KINDS:
            break;
        }
        if (slot.step == Step::Reading && slot.pending == 0)
            FinishReads(slot);
        Settle(slot);
    }

    // Both reads are back. Both read at the file position, so what the
    // second read gave follows what the first gave in the file: it is moved
    // up to it, and the position is `length`. A failed read (EAGAIN on a
    // file system without non-blocking reads) gave nothing, and the entry
    // goes on through Continue.
    static void FinishReads(Slot& slot)
    {
        const std::size_t first = slot.first_result > 0 ? static_cast<std::size_t>(slot.first_result) : 0;
        const std::size_t second = slot.second_result > 0 ? static_cast<std::size_t>(slot.second_result) : 0;
        if (second > 0 && first < PREFETCH_SLOT_BYTES)
            std::memmove(slot.buffer + first, slot.buffer + PREFETCH_SLOT_BYTES, second);
        slot.length = first + second;
        slot.ended = slot.first_result >= 0 && slot.second_result == 0;
        slot.step = Step::Ready;
    }

    // Reaps every completion that is in.
    void ReapCompletions()
    {
        unsigned head;
        unsigned count = 0;
        io_uring_cqe* cqe;
        io_uring_for_each_cqe(&ring, head, cqe)
        {
            Complete(io_uring_cqe_get_data64(cqe), cqe->res);
            ++count;
        }
        io_uring_cq_advance(&ring, count);
    }

    // Gives the ring up for the rest of the run of this prefetch: it failed
    // in a way that waiting cannot mend, or its own descriptor is the one
    // that the entries lack. What is in flight is waited for where the ring
    // still answers; the descriptors the slots hold are closed, the ring is
    // closed, and the slots are freed only when nothing can still be written
    // into them. The entries from `index` on are then opened plainly.
    void AbandonRing(std::size_t index)
    {
        while (in_flight > 0 && SubmitAndReap(1)) {
        }
        for (Slot& slot : slots)
            if (slot.descriptor >= 0 && slot.pending == 0) {
                close(slot.descriptor);
                slot.descriptor = -1;
            }
        io_uring_queue_exit(&ring);
        if (in_flight == 0)
            buffers.reset();
        else
            static_cast<void>(buffers.release());  // the kernel may still write there
        reads_ahead = false;
        plain_next = index;
    }

    // Hands the queued operations to the kernel and waits for at least
    // `wanted` completions (0: only those already in). Returns false on an
    // error that waiting again cannot mend.
    bool SubmitAndReap(unsigned wanted)
    {
        const int result = wanted == 0 ? io_uring_submit_and_get_events(&ring)
                                       : io_uring_submit_and_wait(&ring, wanted);
        ReapCompletions();
        return result >= 0 || result == -EINTR || result == -EAGAIN || result == -EBUSY;
    }
#endif  // PLUCK_HAVE_IO_URING
};

EntryPrefetch::EntryPrefetch(int directory, std::span<const char* const> names, PrefetchWay way)
    : state_(new State)
{
    state_->directory = directory;
    state_->names = names;
#if PLUCK_HAVE_IO_URING
    std::size_t window = PREFETCH_DEPTH_ENTRIES;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        window = limit.rlim_cur <= RESERVED_DESCRIPTORS
                     ? 0
                     : std::min<rlim_t>(window, (limit.rlim_cur - RESERVED_DESCRIPTORS) / 2);
    if (way == PrefetchWay::Automatic && window >= SMALLEST_WINDOW_ENTRIES && !names.empty() &&
        SetUpRingOnce(&state_->ring)) {
        // Where the slots cannot be had (an address-space limit), this
        // prefetch takes the plain path: the tool goes on, the same bytes out.
        state_->buffers.reset(new (std::nothrow) char[window * SLOT_BUFFER_BYTES]);
        bool slots_had = state_->buffers != nullptr;
        if (slots_had) {
            try {
                state_->slots.resize(window);
            } catch (const std::bad_alloc&) {
                slots_had = false;
            }
        }
        if (slots_had) {
            state_->reads_ahead = true;
            state_->window = window;
            state_->batch = std::min(PREFETCH_BATCH_ENTRIES, window / 4);
            for (std::size_t i = 0; i < window; ++i)
                state_->slots[i].buffer = state_->buffers.get() + i * SLOT_BUFFER_BYTES;
        } else {
            state_->buffers.reset();
            io_uring_queue_exit(&state_->ring);
        }
    }
#else
    (void)way;
#endif
}

EntryPrefetch::~EntryPrefetch()
{
#if PLUCK_HAVE_IO_URING
    if (state_->reads_ahead) {
        for (Slot& slot : state_->slots)
            state_->ReleaseSlot(slot);
        // The kernel may still write into the slots: wait for every
        // operation before they go.
        while (state_->in_flight > 0)
            if (!state_->SubmitAndReap(1))
                break;
        io_uring_queue_exit(&state_->ring);
        if (state_->in_flight > 0)
            static_cast<void>(state_->buffers.release());  // the kernel may still write there
    }
#endif
    if (state_->plain_descriptor >= 0)
        close(state_->plain_descriptor);
    delete state_;
}

bool EntryPrefetch::Take(std::size_t index, PrefetchedEntry* entry)
{
    *entry = {};
    if (index >= state_->names.size())
        return false;
#if PLUCK_HAVE_IO_URING
    if (state_->reads_ahead) {
        State& state = *state_;
        if (index < state.held_from)
            return false;  // released already
        for (; state.held_from < std::min(index, state.next_start); ++state.held_from)
            state.ReleaseSlot(state.SlotOf(state.held_from));
        state.held_from = index;
        state.next_start = std::max(state.next_start, index);
        bool ring_works = !state.StartEntries(index) || state.SubmitAndReap(0);
        Slot& slot = state.SlotOf(index);
        while (ring_works && (slot.index != index || (slot.step != Step::Ready && slot.step != Step::Refused))) {
            ring_works = state.in_flight > 0 && state.SubmitAndReap(1);
            if (ring_works)
                state.StartEntries(index);
        }
        const bool out_of_descriptors =
            slot.step == Step::Refused && (slot.open_error == EMFILE || slot.open_error == ENFILE);
        if (ring_works && slot.step == Step::Refused &&
            (out_of_descriptors || slot.open_error == EWOULDBLOCK)) {
            // Out of descriptors while entries were in flight, or a file
            // under a lease: once the closes queued so far are done, the
            // entry is opened at once, as on the plain path.
            state.SubmitAndReap(0);
            slot.descriptor = OpenRegularEntry(state.directory, state.names[index], &slot.size);
            if (slot.descriptor >= 0) {
                slot.length = 0;
                slot.ended = false;
                slot.step = Step::Ready;
            } else if (errno == EMFILE || errno == ENFILE) {
                ring_works = false;  // the ring's own descriptor may be the one missing
            }
        }
        if (ring_works) {
            if (slot.step != Step::Ready)
                return false;
            entry->data = slot.buffer;
            entry->length = slot.length;
            entry->ended = slot.ended;
            return true;
        }
        // The ring failed: this entry and the rest are opened plainly, with
        // the same bytes out.
        state.AbandonRing(index);
    }
#endif
    if (state_->plain_descriptor >= 0)
        close(state_->plain_descriptor);
    state_->plain_descriptor = -1;
    if (index < state_->plain_next)
        return false;  // released already
    state_->plain_next = index + 1;
    state_->plain_descriptor = OpenRegularEntry(state_->directory, state_->names[index], &state_->plain_size);
    return state_->plain_descriptor >= 0;
}

int EntryPrefetch::Continue(std::size_t index, off_t* size)
{
#if PLUCK_HAVE_IO_URING
    if (state_->reads_ahead) {
        Slot& slot = state_->SlotOf(index);
        if (slot.index != index || slot.step != Step::Ready || slot.abandoned)
            return -1;
        *size = slot.size;
        return slot.descriptor;
    }
#else
    (void)index;
#endif
    *size = state_->plain_size;
    return state_->plain_descriptor;
}

void EntryPrefetch::Release(std::size_t index)
{
#if PLUCK_HAVE_IO_URING
    if (state_->reads_ahead) {
        State& state = *state_;
        Slot& slot = state.SlotOf(index);
        if (slot.index == index && index >= state.held_from && index < state.next_start)
            state.ReleaseSlot(slot);
        if (index == state.held_from)
            ++state.held_from;
        return;
    }
#else
    (void)index;
#endif
    if (state_->plain_descriptor >= 0)
        close(state_->plain_descriptor);
    state_->plain_descriptor = -1;
}

bool EntryPrefetch::UsesIoUring()
{
#if PLUCK_HAVE_IO_URING
    if (decided_way == Way::Undecided) {
        io_uring ring;
        if (SetUpRingOnce(&ring))
            io_uring_queue_exit(&ring);
    }
    return decided_way == Way::Ring;
#else
    return false;
#endif
}

bool EntryPrefetch::ReadsAhead() const
{
    return state_->reads_ahead;
}
