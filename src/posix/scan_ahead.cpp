#include "posix/scan_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "output.h"
#include "posix/descriptor_calls.h"
#include "posix/read_entry.h"
#include "reading.h"
#include "ring/tail_stream.h"

// Both arguments are kept as references, so they must outlive this object.
ReaderScan::ReaderScan(const ScanAhead& plan, const std::atomic<bool>& stop) : plan_(plan), stop_(stop) {}

ReaderScan::~ReaderScan() = default;

std::unique_ptr<ReaderScan> ReaderScan::Make(const ScanAhead& plan, const std::atomic<bool>& stop)
{
    std::unique_ptr<ReaderScan> scan(new (std::nothrow) ReaderScan(plan, stop));
    if (scan == nullptr)
        return nullptr;
    scan->block_.reset(new (std::nothrow) char[READ_BUFFER_BYTES]);
    scan->tails_.reset(new (std::nothrow) char[std::max<std::size_t>(plan.held_bytes, 1)]);
    if (scan->block_ == nullptr || scan->tails_ == nullptr)
        return nullptr;
    return scan;
}

bool ReaderScan::ScanSlot(char* buffer, std::size_t* length)
{
    // The buffer is the scan's input here, so tails written into it would overwrite bytes not yet
    // scanned.
    HeldTails tails(tails_.get(), plan_.held_bytes, plan_.tails_apart);
    ScanBlocks(plan_.search, tails, [&](BlockConsumer& scan) { scan.Consume(buffer, *length, true); });
    if (tails.Overflowed())
        return false;
    std::memcpy(buffer, tails.Bytes(), tails.Used());
    *length = tails.Used();
    return true;
}

ReaderScan::Read ReaderScan::ReadAndScan(int descriptor, off_t size, char* buffer, std::size_t* length,
                                         bool* not_in_memory, const Streaming* streaming)
{
    bool only_from_memory = not_in_memory != nullptr;
    // The slot holds nothing of this file: the tails go straight into it.
    HeldTails tails(buffer, plan_.held_bytes, plan_.tails_apart);
    ring::SlotThenStream output(tails, streaming, plan_.tails_apart);
    bool failed = false;
    if (size > static_cast<off_t>(READ_BLOCK_BYTES)) {
        // A larger read-ahead, where it is read from disk; a file of one
        // block is read in one go and needs no advice.
        const DescriptorCalls calls;
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ScanBlocks(plan_.search, output, [&](BlockConsumer& scan) {
        char* const block = block_.get();
        std::size_t kept = 0;
        for (;;) {
            ssize_t got;
            {
                const DescriptorCalls calls;
                if (only_from_memory) {
                    iovec vector = {block + kept, READ_BLOCK_BYTES};
                    got = preadv2(descriptor, &vector, 1, -1, RWF_NOWAIT);
                    if (got < 0 && errno == EOPNOTSUPP) {
                        only_from_memory = false;  // the file system cannot tell: read as usual
                        got = read(descriptor, block + kept, READ_BLOCK_BYTES);
                    }
                } else {
                    got = read(descriptor, block + kept, READ_BLOCK_BYTES);
                }
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && only_from_memory && errno == EAGAIN)
                *not_in_memory = true;
            if (got < 0 && output.Begun())
                got = 0;  // part of it is out: the failed read ends it, as on the walk's reads
            if (got < 0) {
                failed = true;  // the walk reads it again, and meets what it meets
                return;
            }
            if (stop_.load(std::memory_order_relaxed)) {
                failed = true;  // the walk ends: nobody takes this entry
                return;
            }
            const bool at_end = got == 0;
            const std::size_t size_now = kept + static_cast<std::size_t>(got);
            const std::size_t unfinished = scan.Consume(block, size_now, at_end);
            if (at_end || unfinished == STOP_READING)
                return;
            std::memmove(block, block + size_now - unfinished, unfinished);
            kept = unfinished;
        }
    });
    if (output.Begun()) {
        streaming->stream->End();  // the walk writes the rest at its turn
        return Read::Streamed;
    }
    if (failed || tails.Overflowed())
        return Read::GivenBack;
    *length = tails.Used();
    return Read::Whole;
}
