// The Windows reading unit: an entry opened with CreateFileW and read
// through the stream's block reader (block_reader.h), which translates it
// as the runtime's text mode reads it; or whole from a reader's slot.
#include "windows/reading/read_entry.h"

#include <windows.h>

#include "output/output.h"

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

void ReadEntryWith(EntryStream* stream, BlockConsumer& consumer, std::size_t block_bytes,
                   const TextModeKernel& kernel)
{
    if (stream->file == nullptr) {  // read ahead whole, and translated, by a reader
        consumer.Consume(stream->slot_data, stream->slot_length, true);
        return;
    }
    // Opened at its first byte.
    stream->buffer->reader.ReadTranslated(stream->file, 0, consumer, block_bytes, kernel);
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
