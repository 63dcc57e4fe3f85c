// The reader threads of the prefetch (entry_prefetch.h): how many the walk
// takes, the ring's slots and their buffers, and the readers' start, their
// loop over the batches they claim and their stop. Each reader fills its
// batches through a filler of its own (plain_filler.h, or the io_uring one
// of ring_filler.cpp) from a descriptor table of its own.
#include "posix/read_ahead/prefetch_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

#include "threads/cpu_budget.h"
#include "posix/reading/block_reader.h"
#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/entry_reader.h"
#include "posix/read_ahead/plain_filler.h"
#include "posix/system/threads.h"

namespace prefetch {

namespace {

// A reader as a helper of the walk's split (range_scan.h), through the
// file as its thread reaches it (a copy where its table is its own, which
// an earlier job may have made so), and its thread's scratch, which its
// scan does not use while it helps.
class ReaderHelper final : public RangeHelper {
public:
    ReaderHelper(const State& state, char* scratch, std::size_t scratch_bytes)
        : state_(state), scratch_(scratch), scratch_bytes_(scratch_bytes)
    {
    }

    int Reach(int descriptor) override { return ReachWalkDescriptor(state_.tables, descriptor, &copy_); }

    void Leave(int descriptor) override
    {
        if (copy_) {
            const DescriptorCalls calls;
            close(descriptor);
        }
    }

    char* Scratch(std::size_t bytes) override
    {
        if (scratch_bytes_ >= bytes)
            return scratch_;
        more_.reset();
        more_bytes_ = 0;
        more_.reset(new (std::nothrow) char[bytes]);
        more_bytes_ = more_ != nullptr ? bytes : 0;
        return more_.get();
    }

private:
    const State& state_;
    bool copy_ = false;  // what Reach gave is a copy, closed by Leave
    char* const scratch_;
    const std::size_t scratch_bytes_;
    // Where a split asks for more than the thread's scratch: kept for later splits.
    std::unique_ptr<char[]> more_;
    std::size_t more_bytes_ = 0;
};

// A reader thread: claims batches until the entries run out or the
// prefetch stops. Every entry it claims is published, whatever fails.
// While it waits for the slots of a batch, it takes a share of the ranges
// of the file the walk is on, where the walk offers them.
void ReaderJob(void* context, char* scratch)
{
    State& state = *static_cast<State*>(context);
    const ThreadNamed named(READER_THREAD_NAME);
    // A table of its own: the readers' opens and closes never take one lock.
    // Where none can be had the reader shares the walk's and takes no ring,
    // whose descriptor the walk may need. Nor in a folder of larger files:
    // a ring batches opens, which are then few against the reads, and each
    // ring's setting up and tearing down maps and unmaps, which stalls every
    // other reader's page faults on the process's address space while they
    // start (row mid-10mib).
    bool own_table = false;
    const int directory = DirectoryForJob(state.tables, state.own_tables, &own_table);
    const std::size_t scratch_bytes = BlockReader::BytesFor(READ_BLOCK_BYTES);
    BlockReader block_reader(scratch, scratch_bytes);
    EntryReader reader(state.output, state.sizes_are_true, state.directory_device, state.scan_plan, &block_reader,
                       &state.stopping);
    const std::size_t stream_index = state.next_stream.fetch_add(1, std::memory_order_relaxed);
    TailStream* const stream =
        reader.Scans() && stream_index < state.stream_count ? &state.streams[stream_index] : nullptr;
    PlainFiller plain(state, directory, reader, stream);
    DeferringFiller deferring(state, directory);
    Filler* filler = directory < 0 ? static_cast<Filler*>(&deferring) : &plain;
    std::unique_ptr<Filler> ring;
    if (directory >= 0 && own_table && !state.larger_files) {
        try {
            ring = MakeRingFiller(state, directory, reader, stream, false);
        } catch (...) {
            ring = nullptr;  // no memory for one: the plain calls
        }
        if (ring != nullptr)
            filler = ring.get();
    }
    // Set up: now the work before the first entry, beside the walk's thread.
    if (state.prelude.run != nullptr)
        state.prelude.run(state.prelude.context);
    std::size_t first;
    std::size_t claimed;
    ReaderHelper range_helper(state, scratch, scratch_bytes);
    ring::Helper helper;
    helper.self = static_cast<RangeHelper*>(&range_helper);
    // A reader counts among the process's helper threads while it fills a
    // batch, not while it waits for one: the split that it may help
    // meanwhile counts its workers itself.
    while (state.ring.ClaimBatch(&first, &claimed, &helper)) {
        CountBusyThreads(+1);
        filler->Fill(first, claimed);
        CountBusyThreads(-1);
    }
    ring.reset();
    // The entries have run out (or the prefetch stops): the reader helps
    // the walk's splits until the prefetch ends.
    state.ring.HelpUntilStop(helper);
    if (own_table && directory >= 0) {
        const DescriptorCalls calls;
        close(directory);
    }
}

}  // namespace

off_t SampleSize(const State& state)
{
    const ScanPlan* plan = state.scan_plan;
    if (plan == nullptr || plan->sample_name == nullptr || plan->sample_name[0] == '\0')
        return -1;
    struct stat status;
    if (fstatat(state.directory, plan->sample_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return status.st_size;
}

// The ring's slots for `wanted` entries, their buffers in one mapping.
bool MapSlots(State& state, std::size_t wanted)
{
    if (!state.ring.Make(wanted))
        return false;
    const std::size_t count = state.ring.Count();
    const std::size_t bytes = count * SLOT_BUFFER_BYTES;
    void* slab = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slab == MAP_FAILED) {
        state.ring.Clear();
        return false;
    }
    state.slab = static_cast<char*>(slab);
    state.slab_bytes = bytes;
    for (std::size_t i = 0; i < count; ++i)
        state.ring.SlotOf(i).buffer = state.slab + i * SLOT_BUFFER_BYTES;
    return true;
}

void UnmapSlots(State& state)
{
    if (state.slab != nullptr && !state.slab_poisoned.load())
        munmap(state.slab, state.slab_bytes);
    state.slab = nullptr;
    state.ring.Clear();
}

// Has up to `wanted` readers run, a job of the tool's pool (threads.h),
// whose threads take no signal: one sent to the process goes to the walk.
// Returns how many run.
std::size_t StartReaders(State& state, std::size_t wanted)
{
    // Without their streams the readers give back what their slots cannot
    // hold.
    if (state.scan_plan != nullptr && wanted > 0) {
        state.streams.reset(new (std::nothrow) TailStream[wanted]);
        state.stream_count = state.streams != nullptr ? wanted : 0;
    }
    state.readers = wanted > 0 ? ToolPool().Begin(state.readers_job, ReaderJob, &state, wanted,
                                                  BlockReader::BytesFor(READ_BLOCK_BYTES))
                               : 0;
    return state.readers;
}

}  // namespace prefetch

void prefetch::State::StopReaders()
{
    if (readers == 0)
        return;
    stopping.store(true, std::memory_order_relaxed);
    ring.Stop();
    for (std::size_t i = 0; i < stream_count; ++i)
        streams[i].Stop();
    ToolPool().Finish(readers_job);
    readers = 0;
}
