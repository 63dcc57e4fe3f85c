/*
 * Reads a file block by block and hands each block to a consumer. A reader's memory is mapped or
 * given by the caller, and either way base_ ends up on a page boundary with whole pages in front
 * of it for the carry. Run loops over placing, moving the carry, reading and Consume, and what the
 * consumer leaves unfinished is the next block's carry. Run and ReadAt fill the same buffer, so
 * bytes left there last only until a later read lands on them; both need a reader that is Ready.
 */
#include "posix/reading/block_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "posix/opening/descriptor_calls.h"

namespace {

std::size_t PageBytes()
{
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The front room a reader keeps before its first page boundary: the carry
// of up to CARRY_BYTES goes there in front of a read at a page's start.
std::size_t FrontRoomBytes()
{
    // Rounded up to whole pages, so that adding it to a page boundary gives a page boundary again.
    return (CARRY_BYTES + PageBytes() - 1) / PageBytes() * PageBytes();
}

// The buffer from its first page boundary on: a read lands up to a page
// less one byte past it, and takes a block.
std::size_t AlignedBytesFor(std::size_t block_bytes)
{
    return FrontRoomBytes() + PageBytes() + block_bytes;
}

char* PageAbove(char* memory)
{
    const std::uintptr_t page = PageBytes();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(memory);
    // The outer remainder keeps memory that is already aligned where it is: with 4096-byte pages,
    // an offset of 100 moves it up 3996 bytes, an offset of 0 none.
    return memory + ((page - at % page) % page);
}

}  // namespace

// The largest page the tool runs with (arm64 kernels of 64 KiB pages), for
// the walk's reader's memory, which is had before the page size is known.
constexpr std::size_t MAX_PAGE_BYTES = 64 * 1024;
// The three pages cover the front room, a read's offset within its page and the shift to a page
// boundary, which holds for a CARRY_BYTES of up to 64 KiB.
constexpr std::size_t WALK_READER_BYTES = READ_BLOCK_BYTES + 3 * MAX_PAGE_BYTES;
alignas(64) char walk_reader_memory[WALK_READER_BYTES];

std::size_t BlockReader::BytesFor(std::size_t block_bytes)
{
    return AlignedBytesFor(block_bytes) + PageBytes();
}

BlockReader::BlockReader(std::size_t block_bytes) : block_bytes_(block_bytes)
{
    const std::size_t bytes = AlignedBytesFor(block_bytes);
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    mapping_ = static_cast<char*>(mapping);
    mapping_bytes_ = bytes;
    base_ = mapping_ + FrontRoomBytes();
}

BlockReader::BlockReader(char* memory, std::size_t bytes, std::size_t block_bytes) : block_bytes_(block_bytes)
{
    if (memory == nullptr || bytes < BytesFor(block_bytes))
        return;
    base_ = PageAbove(memory) + FrontRoomBytes();
}

BlockReader::~BlockReader()
{
    if (mapping_ != nullptr)
        munmap(mapping_, mapping_bytes_);
}

char* BlockReader::PlaceFor(off_t position) const
{
    return base_ + static_cast<std::size_t>(position) % PageBytes();
}

BlockReader::Result BlockReader::Run(off_t position, const char* carry, std::size_t carry_length,
                                     BlockConsumer& consumer, ReadCall read, void* context, off_t bound,
                                     bool bound_ends)
{
    const bool bounded = bound != NO_BOUND;
    std::size_t kept = carry_length;
    for (;;) {
        char* const to = PlaceFor(position);
        // The front room holds only CARRY_BYTES, so neither the caller's carry nor the consumer's
        // unfinished count may exceed that.
        char* const block = to - kept;
        // This must come before the read, which can overwrite a carry lying in this buffer; the
        // two places may overlap, hence memmove.
        if (kept > 0)
            std::memmove(block, carry, kept);
        std::size_t wanted = block_bytes_;
        // The position must not be past the bound, as a negative difference would turn into a huge
        // size. At the bound itself nothing is read, and the consumer still gets the carry.
        if (bounded)
            wanted = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(wanted), bound - position));
        std::ptrdiff_t got = wanted > 0 ? read(context, to, wanted, position) : 0;
        if (got == GIVE_UP)
            return {Ended::GivenUp, position};
        got = std::max<std::ptrdiff_t>(got, 0);
        NoteWritten(to, static_cast<std::size_t>(got));
        const off_t after = position + static_cast<off_t>(got);
        const bool reached = bounded && after == bound;
        if (bounded && got == 0 && !reached)
            return {Ended::Short, position - static_cast<off_t>(kept)};
        const bool at_end = bounded ? reached && bound_ends : got == 0;
        const std::size_t length = kept + static_cast<std::size_t>(got);
        const std::size_t unfinished = consumer.Consume(block, length, at_end);
        // Checked before the count is used, since STOP_READING is a signal and not a number of
        // bytes.
        if (unfinished == STOP_READING)
            return {Ended::Stopped, after};
        if (at_end)
            return {Ended::AtEnd, after};
        if (reached)
            return {Ended::AtBound, bound - static_cast<off_t>(unfinished)};
        carry = block + length - unfinished;
        kept = unfinished;
        position = after;
    }
}

const char* BlockReader::ReadAt(int descriptor, off_t position, std::size_t length, std::size_t* got)
{
    char* const to = PlaceFor(position);
    length = std::min(length, block_bytes_);
    std::size_t total = 0;
    while (total < length) {
        const std::ptrdiff_t part =
            PreadRetried(descriptor, to + total, length - total, position + static_cast<off_t>(total));
        // An error and the end look alike here: the caller sees only a smaller count.
        if (part <= 0)
            break;
        NoteWritten(to + total, static_cast<std::size_t>(part));
        total += static_cast<std::size_t>(part);
    }
    *got = total;
    return to;
}

BlockReader& WalkReader()
{
    static BlockReader reader(walk_reader_memory, sizeof walk_reader_memory);
    return reader;
}

std::ptrdiff_t ReadRetried(int descriptor, char* to, std::size_t length)
{
    for (;;) {
        ssize_t got;
        int error;
        {
            const DescriptorCalls calls;  // a reader's descriptor is in a table of its own
            got = read(descriptor, to, length);
            // Saved before the guard's destructor runs, which could change errno, and put back
            // after it for the caller.
            error = errno;
        }
        errno = error;
        if (got >= 0 || error != EINTR)
            return got;
    }
}

std::ptrdiff_t PreadRetried(int descriptor, char* to, std::size_t length, off_t position)
{
    for (;;) {
        ssize_t got;
        int error;
        {
            const DescriptorCalls calls;
            got = pread(descriptor, to, length, position);
            error = errno;
        }
        errno = error;
        if (got >= 0 || error != EINTR)
            return got;
    }
}
