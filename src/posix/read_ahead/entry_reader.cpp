#include "posix/read_ahead/entry_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "output/output.h"
#include "posix/opening/descriptor_calls.h"
#include "reading.h"

namespace {

// A read at the descriptor's position: with RWF_NOWAIT where only memory is
// to be read (`*only_from_memory`, turned off where the file system cannot
// tell), EINTR retried. Returns what read(2) returns, errno set.
std::ptrdiff_t ReadNext(int descriptor, char* to, std::size_t length, bool* only_from_memory)
{
    for (;;) {
        if (!*only_from_memory)
            return ReadRetried(descriptor, to, length);
        iovec vector = {to, length};
        ssize_t got;
        int error;
        {
            const DescriptorCalls calls;
            got = preadv2(descriptor, &vector, 1, -1, RWF_NOWAIT);
            error = errno;
        }
        errno = error;
        if (got >= 0 || (error != EINTR && error != EOPNOTSUPP))
            return got;
        if (error == EOPNOTSUPP)
            *only_from_memory = false;  // the file system cannot tell: read as usual
    }
}

}  // namespace

EntryReader::EntryReader(const FileIdentity& output, bool sizes_are_true, dev_t directory_device,
                         const ScanPlan* plan, BlockReader* block_reader, const std::atomic<bool>* stop)
    : output_(output), sizes_are_true_(sizes_are_true), directory_device_(directory_device), plan_(plan),
      block_reader_(block_reader), stop_(stop)
{
    if (plan_ == nullptr || block_reader_ == nullptr || !block_reader_->Ready() || stop_ == nullptr)
        return;
    tails_.reset(new (std::nothrow) char[std::max<std::size_t>(plan_->held_bytes, 1)]);
    scanning_ = tails_ != nullptr;
}

EntryRead EntryReader::WithoutOpen(int directory, const char* name, EntryKind kind)
{
    if (!last_was_empty_ || !sizes_are_true_ || kind != EntryKind::Regular)
        return EntryRead::Retry;
    struct stat status;
    bool empty;
    {
        const DescriptorCalls calls;
        empty = fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
                status.st_size == 0 && status.st_dev == directory_device_;
    }
    if (!empty) {
        last_was_empty_ = false;
        return EntryRead::Retry;
    }
    if (output_.known && status.st_dev == output_.device && status.st_ino == output_.inode)
        return EntryRead::Gone;
    return EntryRead::Empty;
}

bool EntryReader::Check(int descriptor, off_t* size)
{
    OpenedFile file;
    bool may_read;
    {
        const DescriptorCalls calls;
        may_read = MayRead(descriptor, output_, &file);
    }
    *size = file.size;
    return may_read;
}

EntryRead EntryReader::ReadEntry(int directory, const char* name, int flags, const EntryPolicy& policy, char* buffer,
                                 std::size_t* length)
{
    int descriptor;
    int error;
    {
        const DescriptorCalls calls;
        descriptor = openat(directory, name, flags);
        error = errno;
    }
    if (descriptor < 0)
        return OpenMayBeRetried(error) ? EntryRead::Retry : EntryRead::Gone;
    off_t size = 0;
    const EntryRead read =
        Check(descriptor, &size) ? ReadOpened(descriptor, size, policy, buffer, length) : EntryRead::Gone;
    {
        const DescriptorCalls calls;
        close(descriptor);
    }
    return read;
}

EntryRead EntryReader::ReadOpened(int descriptor, off_t size, const EntryPolicy& policy, char* buffer,
                                  std::size_t* length)
{
    if (FitsASlot(size))
        return ReadIntoBuffer(descriptor, policy.only_from_memory, buffer, length);
    last_was_empty_ = false;
    if (!scanning_)
        return EntryRead::GivenBack;  // the walk reads it at its turn
    if (size >= policy.largest_bytes)
        return EntryRead::Larger;
    return ReadAndScan(descriptor, size, policy, buffer, length);
}

// The first read, then one just past it: a short first read (some file
// systems return them mid-file) loses nothing, and only a read that returns
// 0 proves the end. A descriptor opened O_NONBLOCK stays so: a file that
// would make its reader wait (a kernel log) gives what it has, as on the
// walk's own reads.
EntryRead EntryReader::ReadIntoBuffer(int descriptor, bool only_from_memory, char* buffer, std::size_t* length)
{
    bool from_memory = only_from_memory;
    const std::ptrdiff_t first = ReadNext(descriptor, buffer, PREFETCH_SLOT_BYTES, &from_memory);
    const bool missed = from_memory && first < 0 && errno == EAGAIN;
    const std::size_t got = first > 0 ? static_cast<std::size_t>(first) : 0;
    const std::ptrdiff_t second =
        missed ? -1 : ReadNext(descriptor, buffer + got, SLOT_BUFFER_BYTES - PREFETCH_SLOT_BYTES, &from_memory);
    if (missed || (from_memory && second < 0 && errno == EAGAIN)) {
        last_was_empty_ = false;
        return EntryRead::NotInMemory;
    }
    *length = got + (second > 0 ? static_cast<std::size_t>(second) : 0);
    NoteWritten(buffer, *length);
    return Settle(buffer, length, first >= 0 && second == 0);
}

EntryRead EntryReader::Settle(char* buffer, std::size_t* length, bool ended)
{
    last_was_empty_ = ended && *length == 0;
    if (!ended)
        return EntryRead::GivenBack;
    if (!scanning_)
        return EntryRead::Ready;
    HeldTails tails(tails_.get(), plan_->held_bytes, plan_->tails_apart);
    ScanBlocks(plan_->search, tails, [&](BlockConsumer& scan) { scan.Consume(buffer, *length, true); });
    if (tails.Overflowed())
        return EntryRead::Ready;
    std::memcpy(buffer, tails.Bytes(), tails.Used());
    *length = tails.Used();
    return EntryRead::Whole;
}

// Read from the descriptor's position to the read that returns 0, a block
// at a time, and scanned, the tails into `buffer` and, once they pass it,
// into the stream where the policy lets the entry stream. A read that
// fails gives the entry back (the walk reads it again, and meets what it
// meets) unless part of it is out: it then ends the entry, as on the walk's
// reads. The walk's end gives it back too: nobody takes it.
EntryRead EntryReader::ReadAndScan(int descriptor, off_t size, const EntryPolicy& policy, char* buffer,
                                   std::size_t* length)
{
    const bool streams = policy.streaming != nullptr && size < policy.largest_streamed_bytes;
    HeldTails tails(buffer, plan_->held_bytes, plan_->tails_apart);
    SlotThenStream output(tails, streams ? policy.streaming : nullptr, plan_->tails_apart);
    if (size > static_cast<off_t>(READ_BLOCK_BYTES)) {
        // A larger read-ahead, where it is read from disk; a file of one
        // block is read in one go and needs no advice.
        const DescriptorCalls calls;
        posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    bool only_from_memory = policy.only_from_memory;
    bool missed = false;
    bool failed = false;
    const auto read = [&](char* to, std::size_t wanted, off_t) -> std::ptrdiff_t {
        const std::ptrdiff_t got = ReadNext(descriptor, to, wanted, &only_from_memory);
        if (got < 0 && only_from_memory && errno == EAGAIN)
            missed = true;
        if (got < 0 && output.Begun())
            return 0;
        if (got < 0 || stop_->load(std::memory_order_relaxed)) {
            failed = true;
            return GIVE_UP;
        }
        return got;
    };
    ScanBlocks(plan_->search, output, [&](BlockConsumer& scan) { block_reader_->Run(0, nullptr, 0, scan, read); });
    if (output.Begun()) {
        policy.streaming->stream->End();  // the walk writes the rest at its turn
        return EntryRead::Streamed;
    }
    if (missed)
        return EntryRead::NotInMemory;
    if (failed || tails.Overflowed())
        return EntryRead::GivenBack;
    *length = tails.Used();
    return EntryRead::Whole;
}
