#include "posix/read_ahead/entry_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "output/output.h"
#include "posix/opening/descriptor_calls.h"
#include "posix/reading/read_entry.h"
#include "reading.h"
#include "output/tail_stream.h"

ReaderScan::ReaderScan(const ScanAhead& plan, const std::atomic<bool>& stop, BlockReader& reader)
    : plan_(plan), stop_(stop), reader_(reader)
{
}

ReaderScan::~ReaderScan() = default;

std::unique_ptr<ReaderScan> ReaderScan::Make(const ScanAhead& plan, const std::atomic<bool>& stop,
                                             BlockReader& reader)
{
    if (!reader.Ready())
        return nullptr;
    std::unique_ptr<ReaderScan> scan(new (std::nothrow) ReaderScan(plan, stop, reader));
    if (scan == nullptr)
        return nullptr;
    scan->tails_.reset(new (std::nothrow) char[std::max<std::size_t>(plan.held_bytes, 1)]);
    if (scan->tails_ == nullptr)
        return nullptr;
    return scan;
}

bool ReaderScan::ScanSlot(char* buffer, std::size_t* length)
{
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
    SlotThenStream output(tails, streaming, plan_.tails_apart);
    bool failed = false;
    if (size > static_cast<off_t>(READ_BLOCK_BYTES)) {
        // A larger read-ahead, where it is read from disk; a file of one
        // block is read in one go and needs no advice.
        const DescriptorCalls calls;
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // A read that fails gives the entry back (the walk reads it again, and
    // meets what it meets) unless part of it is out: it then ends the
    // entry, as on the walk's reads. The walk's end gives it back too:
    // nobody takes it.
    const auto read = [&](char* to, std::size_t length, off_t) -> std::ptrdiff_t {
        std::ptrdiff_t got;
        int error;
        for (;;) {
            if (!only_from_memory) {
                got = ReadRetried(descriptor, to, length);
                error = errno;
                break;
            }
            iovec vector = {to, length};
            {
                const DescriptorCalls calls;
                got = preadv2(descriptor, &vector, 1, -1, RWF_NOWAIT);
                error = errno;
            }
            if (got >= 0 || (error != EINTR && error != EOPNOTSUPP))
                break;
            if (error == EOPNOTSUPP)
                only_from_memory = false;  // the file system cannot tell: read as usual
        }
        if (got < 0 && only_from_memory && error == EAGAIN)
            *not_in_memory = true;
        if (got < 0 && output.Begun())
            return 0;
        if (got < 0 || stop_.load(std::memory_order_relaxed)) {
            failed = true;
            return GIVE_UP;
        }
        return got;
    };
    ScanBlocks(plan_.search, output, [&](BlockConsumer& scan) { reader_.Run(0, nullptr, 0, scan, read); });
    if (output.Begun()) {
        streaming->stream->End();  // the walk writes the rest at its turn
        return Read::Streamed;
    }
    if (failed || tails.Overflowed())
        return Read::GivenBack;
    *length = tails.Used();
    return Read::Whole;
}
