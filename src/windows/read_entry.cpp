// The Windows reading unit: the text-mode stream does the translation (CR LF
// arrives as LF, a byte of value 26 ends the stream), and the blocks are
// read with fread into one static buffer, the unfinished piece kept in front.
#include "windows/read_entry.h"

#include <cstring>

namespace {

// 256 KiB a read, as on POSIX: large enough that the per-read cost vanishes,
// small enough to stay in the L2 cache while it is searched.
constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

// Static, not on the stack: the Windows default stack is 1 MiB.
alignas(64) char read_buffer[CARRY_BYTES + READ_BLOCK_BYTES];

}  // namespace

void ReadEntry(EntryStream* stream, BlockConsumer& consumer)
{
    std::size_t kept = 0;  // unfinished bytes at the front of read_buffer
    for (;;) {
        const std::size_t got = std::fread(read_buffer + kept, 1, READ_BLOCK_BYTES, stream->file);
        const bool at_end = got == 0;
        const std::size_t length = kept + got;
        const std::size_t unfinished = consumer.Consume(read_buffer, length, at_end);
        if (at_end || unfinished == STOP_READING)
            return;
        std::memmove(read_buffer, read_buffer + length - unfinished, unfinished);
        kept = unfinished;
    }
}
