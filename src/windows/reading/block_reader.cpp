/*
 * Reads a file in blocks, has the kernel translate each one in place and passes the result to the
 * consumer, all inside one buffer. The room in front of base_, a page boundary, takes what a block
 * leaves over, so the consumer sees old and new bytes as one run. Each round places the leftovers,
 * reads, translates, consumes, then notes where the new leftovers lie. ReadFirstBytes stands
 * apart: it uses no BlockReader and translates nothing.
 */
#include "windows/reading/block_reader.h"

#include <cstring>

#include <windows.h>

namespace {

std::size_t PageBytes()
{
    static const std::size_t page = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

// Room before the first page boundary: the carry and a CR held back.
std::size_t FrontRoomBytes()
{
    // Rounded up to whole pages, so that adding it to a page boundary gives another one: with
    // pages of 4096 bytes, a sum of 4096 stays 4096 and 4097 becomes 8192.
    return (CARRY_BYTES + 1 + PageBytes() - 1) / PageBytes() * PageBytes();
}

std::size_t AlignedBytesFor(std::size_t block_bytes)
{
    // The extra page is for PlaceFor, which can start a block up to a page less one byte past
    // base_.
    return FrontRoomBytes() + PageBytes() + block_bytes;
}

char* PageAbove(char* memory)
{
    const std::uintptr_t page = PageBytes();
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(memory);
    // The outer remainder leaves an aligned address alone: at offset 100 of a 4096-byte page the
    // step is 3996, at offset 0 it is 0 and not 4096.
    return memory + ((page - at % page) % page);
}

}  // namespace

std::size_t BlockReader::BytesFor(std::size_t block_bytes)
{
    return AlignedBytesFor(block_bytes) + PageBytes();
}

BlockReader::BlockReader(std::size_t block_bytes) : block_bytes_(block_bytes)
{
    void* memory = VirtualAlloc(nullptr, AlignedBytesFor(block_bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (memory == nullptr)
        return;
    allocation_ = static_cast<char*>(memory);
    base_ = allocation_ + FrontRoomBytes();
}

BlockReader::BlockReader(char* memory, std::size_t bytes, std::size_t block_bytes) : block_bytes_(block_bytes)
{
    if (memory == nullptr || bytes < BytesFor(block_bytes))
        return;
    base_ = PageAbove(memory) + FrontRoomBytes();
}

BlockReader::~BlockReader()
{
    if (allocation_ != nullptr)
        VirtualFree(allocation_, 0, MEM_RELEASE);
}

char* BlockReader::PlaceFor(std::uint64_t position) const
{
    return base_ + static_cast<std::size_t>(position % PageBytes());
}

bool BlockReader::ReadTranslated(void* file, std::uint64_t position, BlockConsumer& consumer,
                                 std::size_t block_bytes, const TextModeKernel& kernel)
{
    return ReadTranslatedWith(position, consumer, block_bytes, kernel, [file](char* to, std::size_t length) {
        DWORD got = 0;
        if (ReadFile(file, to, static_cast<DWORD>(length), &got, nullptr) == 0)
            return std::ptrdiff_t{-1};
        return static_cast<std::ptrdiff_t>(got);
    });
}

bool BlockReader::ReadTranslatedWith(std::uint64_t position, BlockConsumer& consumer, std::size_t block_bytes,
                                     const TextModeKernel& kernel, ReadCall read, void* context)
{
    if (block_bytes < 1 || block_bytes > block_bytes_)
        block_bytes = block_bytes_;
    const char* carry = nullptr;  // the unfinished bytes, already translated
    std::size_t kept = 0;
    bool held_back = false;  // a CR ended the last block
    for (;;) {
        char* const to = PlaceFor(position);
        char* const fresh = to - (held_back ? 1 : 0);  // where this round's bytes start
        char* const block = fresh - kept;
        // Moved before the CR is stored and the read is made, since the carry still lies in the
        // last block's bytes and either could overwrite it. After a first read of 100 bytes the
        // next lands at base_ + 100, with the carry ending just below it.
        if (kept > 0)
            std::memmove(block, carry, kept);
        if (held_back)
            *fresh = CARRIAGE_RETURN;
        const std::ptrdiff_t got = read(context, to, block_bytes);
        // A read that fails ends the entry as its end does.
        const bool read_ok = got >= 0;
        const std::size_t fresh_bytes = read_ok ? static_cast<std::size_t>(got) : 0;
        bool at_end = fresh_bytes == 0;
        const ReadTranslation translated = kernel.translate_read(fresh, (held_back ? 1 : 0) + fresh_bytes, at_end);
        held_back = translated.held_back;
        at_end = at_end || translated.ended;
        const std::size_t length = kept + translated.length;
        const std::size_t unfinished = consumer.Consume(block, length, at_end);
        if (at_end || unfinished == STOP_READING)
            return read_ok;
        carry = block + length - unfinished;
        kept = unfinished;
        // Counts the file's bytes, not the translated ones, because PlaceFor goes by the file
        // position.
        position += fresh_bytes;
    }
}

FirstBytes ReadFirstBytes(void* file, char* buffer, std::size_t first_bytes, std::size_t capacity)
{
    FirstBytes bytes;
    DWORD first = 0;
    if (ReadFile(file, buffer, static_cast<DWORD>(first_bytes), &first, nullptr) == 0) {
        bytes.failed = true;
        return bytes;
    }
    bytes.length = first;
    if (first == 0) {
        bytes.ended = true;
        return bytes;
    }
    if (capacity <= first)
        return bytes;
    DWORD second = 0;
    if (ReadFile(file, buffer + first, static_cast<DWORD>(capacity - first), &second, nullptr) == 0) {
        bytes.failed = true;
        return bytes;
    }
    bytes.length += second;
    // A short second read proves nothing: only a 0 does.
    bytes.ended = second == 0;
    return bytes;
}
