// The Windows reading unit. An entry is read with ReadFile in blocks and
// translated in place, as the runtime's text mode reads it (CR LF arrives
// as LF, a lone CR stays, a byte of value 26 ends the entry), so that a
// block without CR and 26 costs one SIMD pass over it and no copy.
//
// The stream's buffer (its owner's; nothing here is shared between threads):
// [unfinished bytes, at most CARRY_BYTES][a CR held back, 0 or 1][the block read].
// A CR that ends a block is held back until the next read tells whether a
// LF follows it; at the end of the entry (or a read that fails) it stays.
#include "windows/read_entry.h"

#include <cstring>

#include <windows.h>

#include "output.h"
#include "windows/entry_prefetch.h"

void* OpenEntryFile(const wchar_t* path, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS], unsigned long* error)
{
    HANDLE file = CreateFileW(LongPathForm(path, long_path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;  // a directory (`.` and `..` too), no right to read, a writer
    }
    // A listed file whose name is a device's (`aux.txt`, `com1.txt`,
    // `nul.txt`) opens that device instead, and reading it can wait for
    // ever: only a file on disk is read.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        *error = ERROR_BAD_FILE_TYPE;
        return nullptr;
    }
    return file;
}

bool OpenEntryStream(const wchar_t* path, EntryStream& stream)
{
    unsigned long error;
    void* file = OpenEntryFile(path, stream.buffer->long_path, &error);
    if (file == nullptr)
        return false;
    stream.file = file;
    stream.scanned = false;
    stream.streamed_from = nullptr;
    return true;
}

void CloseEntryStream(EntryStream& stream)
{
    CloseHandle(stream.file);
}

bool ReadTranslatedBlocks(void* file, char* buffer, BlockConsumer& consumer, std::size_t block_bytes,
                          const TextModeKernel& kernel)
{
    std::size_t kept = 0;     // unfinished bytes at the front of buffer, already translated
    bool held_back = false;   // a CR ended the last block
    for (;;) {
        char* const fresh = buffer + kept;  // where this round's bytes start
        if (held_back)
            *fresh = CARRIAGE_RETURN;
        DWORD got = 0;
        // A read that fails ends the entry as its end does.
        const bool read = ReadFile(file, fresh + held_back, static_cast<DWORD>(block_bytes), &got, nullptr) != 0;
        bool at_end = !read || got == 0;
        const ReadTranslation translated = kernel.translate_read(fresh, held_back + (read ? got : 0), at_end);
        held_back = translated.held_back;
        at_end = at_end || translated.ended;
        const std::size_t length = kept + translated.length;
        const std::size_t unfinished = consumer.Consume(buffer, length, at_end);
        if (at_end || unfinished == STOP_READING)
            return read;
        std::memmove(buffer, buffer + length - unfinished, unfinished);
        kept = unfinished;
    }
}

void ReadEntryWith(EntryStream* stream, BlockConsumer& consumer, std::size_t block_bytes,
                   const TextModeKernel& kernel)
{
    if (stream->file == nullptr) {  // read ahead whole, and translated, by a reader
        consumer.Consume(stream->slot_data, stream->slot_length, true);
        return;
    }
    ReadTranslatedBlocks(stream->file, stream->buffer->bytes, consumer, block_bytes, kernel);
}

void ReadEntry(EntryStream* stream, BlockConsumer& consumer)
{
    ReadEntryWith(stream, consumer, READ_BLOCK_BYTES, *TextModeKernels().front());
}

// The Windows build reads an entry on one thread: a large file is not split.
// An entry that a reader read and scanned whole has only its tails left to
// write, from its slot and then, where it was streamed, from its reader's
// stream (only the walk's scan, which writes to an output, is handed one).
void ReadEntrySplittable(EntryStream* stream, SplittableConsumer& consumer, TailOutput& output)
{
    if (stream->file == nullptr && stream->scanned) {
        bool written = WriteHeldTails(output, stream->slot_data, stream->slot_length, stream->tails_apart);
        const char* more;
        std::size_t length;
        while (written && stream->streamed_from != nullptr &&
               stream->streamed_from->NextTails(stream->index, &more, &length))
            written = WriteHeldTails(output, more, length, stream->tails_apart);
        return;
    }
    ReadEntry(stream, consumer);
}
