// The one loop through which every read of an entry's bytes goes on
// Windows: the walk's, the readers' (a file larger than its slot), and,
// through ReadFirstBytes, the slots' and the scan's sample.
//
// The reader owns its buffer and decides where each read lands: the buffer
// starts on a page, and a read at file position P lands at P's offset
// within its page, the bytes the block before left unfinished (and a CR
// held back) moved to just in front of it. On some machines the copy of a
// read out of the system's file cache runs several times slower into a
// destination whose offset within its page differs from the source's (under
// Wine it is the Linux kernel's copy; make bench's copy-offset row shows
// the machine's).
//
// Each block is translated in place as the runtime's text mode reads it
// (CR LF arrives as LF, a lone CR stays, a byte of value 26 ends the
// entry), so that a block without CR and 26 costs one SIMD pass and no
// copy. The buffer: [unfinished bytes, at most CARRY_BYTES][a CR held
// back, 0 or 1][the block read]. A CR that ends a block is held back until
// the next read tells whether a LF follows it; at the end of the entry (or
// a read that fails) it stays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "reading.h"
#include "windows/text_mode/text_mode.h"

// Largest read: large enough that the cost of a call vanishes, small enough
// that the block stays in the core's cache while it is translated and
// scanned (make bench: the Windows rows).
inline constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

class BlockReader {
public:
    // The memory a reader placed over a caller's buffer needs for blocks of
    // `block_bytes`, wherever that buffer starts.
    static std::size_t BytesFor(std::size_t block_bytes);

    // A reader with a buffer of its own (VirtualAlloc); Ready() says
    // whether it could be had.
    explicit BlockReader(std::size_t block_bytes = READ_BLOCK_BYTES);
    // A reader over `memory`, `bytes` long (at least BytesFor(block_bytes)),
    // which the caller owns and which outlives the reader.
    BlockReader(char* memory, std::size_t bytes, std::size_t block_bytes = READ_BLOCK_BYTES);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    bool Ready() const { return base_ != nullptr; }
    std::size_t BlockBytes() const { return block_bytes_; }

    // The caller's read: up to `length` bytes (>= 1) at the file's position
    // into `to`. Returns how many (0 at the end), or -1 where it failed.
    using ReadCall = std::ptrdiff_t (*)(void* context, char* to, std::size_t length);

    // Reads the open file `file` from its position, `position` bytes into
    // the file, to its end (a read that returns 0, or a byte 26) with
    // ReadFile calls of at most `block_bytes` (1 to BlockBytes()), and hands
    // the translated blocks to `consumer` as ReadEntry does. Returns false
    // where a read failed: the entry was ended there, as its end would end
    // it.
    bool ReadTranslated(void* file, std::uint64_t position, BlockConsumer& consumer, std::size_t block_bytes,
                        const TextModeKernel& kernel);

    // ReadTranslated with the caller's read in place of ReadFile.
    bool ReadTranslatedWith(std::uint64_t position, BlockConsumer& consumer, std::size_t block_bytes,
                            const TextModeKernel& kernel, ReadCall read, void* context);

    template <class Read>
    bool ReadTranslatedWith(std::uint64_t position, BlockConsumer& consumer, std::size_t block_bytes,
                            const TextModeKernel& kernel, Read&& read)
    {
        using Callable = std::remove_reference_t<Read>;
        return ReadTranslatedWith(
            position, consumer, block_bytes, kernel,
            [](void* context, char* to, std::size_t length) { return (*static_cast<Callable*>(context))(to, length); },
            const_cast<void*>(static_cast<const void*>(&read)));
    }

private:
    // Where a read at `position` lands.
    char* PlaceFor(std::uint64_t position) const;

    char* allocation_ = nullptr;  // what it allocated, or nullptr where placed over a caller's
    char* base_ = nullptr;        // the first page boundary past its front room; nullptr: none
    std::size_t block_bytes_ = 0;
};

// What ReadFirstBytes found.
struct FirstBytes {
    std::size_t length = 0;  // the bytes read
    bool failed = false;     // a read failed
    bool ended = false;      // a read that returned 0 proved the end
};

// The first bytes of the open file `file`, read from its start into
// `buffer` (page-aligned: a slot's, where each read lands at its file
// position's offset within a page): one ReadFile of up to `first_bytes`,
// and, where `capacity` leaves room, one more just past what came, which
// proves the end of a file that fits the first where it returns 0.
FirstBytes ReadFirstBytes(void* file, char* buffer, std::size_t first_bytes, std::size_t capacity);
