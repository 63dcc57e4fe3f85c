// The Windows reading unit: one entry at a time, opened with CreateFileW,
// read with ReadFile, and translated as the runtime's text mode reads.
#pragma once

#include <cstddef>

#include "reading.h"
#include "windows/reading/block_reader.h"
#include "windows/opening/long_path.h"
#include "windows/text_mode/text_mode.h"

// Where a streamed entry's tails come from once its slot's are written:
// the readers ahead of the walk (read_ahead/entry_prefetch.h).
class TailsAhead {
public:
    // The next part of entry `index`'s tails, held as its slot's are; false
    // at their end.
    virtual bool NextTails(std::size_t index, const char** data, std::size_t* length) = 0;

protected:
    ~TailsAhead() = default;
};

// What a stream is opened and read with: the stream owner's, not the
// reading's, so that threads that each have a stream and buffers of their
// own open and read at the same time.
struct ReadBuffer {
    // A reader with a buffer of its own.
    ReadBuffer() = default;
    // A reader over `memory` (BlockReader::BytesFor(READ_BLOCK_BYTES) at least).
    ReadBuffer(char* memory, std::size_t bytes) : reader(memory, bytes) {}
    BlockReader reader;
    wchar_t long_path[LONG_PATH_BUFFER_CHARS];  // the `\\?\` form of a long path to open
};

struct EntryStream {
    void* file;  // the HANDLE that OpenEntryStream opened; nullptr: the entry is whole in a reader's slot
    ReadBuffer* buffer = nullptr;  // needed to open and read a file; not for an entry in a slot
    // With no file: the whole entry, already translated as a text-mode read;
    // or, where `scanned`, the tails that its reader's scan wrote, held as
    // output/output.h says (each behind its length where `tails_apart`), which
    // are all that is left to write of it.
    const char* slot_data = nullptr;
    std::size_t slot_length = 0;
    bool scanned = false;
    bool tails_apart = false;
    // Scanned, and the slot holds only the first tails: the rest come from
    // the prefetch's stream of entry `index`.
    TailsAhead* streamed_from = nullptr;
    std::size_t index = 0;
};

// Opens `path` as an entry is read: for reading, shared with other
// processes for reading only, so that a file another process holds open
// for writing is not opened, and while it is open nobody can open it for
// writing. Returns false, with nothing open, when the open fails or `path`
// is not a file on disk (a directory; a device, which a name such as
// `aux.txt` opens). A path too long for MAX_PATH is opened in its `\\?\`
// form (windows/opening/long_path.h). The stream's `buffer` is set beforehand.
bool OpenEntryStream(const wchar_t* path, EntryStream& stream);

// The open of OpenEntryStream, for whoever reads an entry (the walk, a
// reader ahead of it): the HANDLE of `path` opened as an entry is, its
// `\\?\` form made in `long_path` where it needs one; nullptr where it
// does not open, with `*error` the open's error, or ERROR_BAD_FILE_TYPE
// where it opened something other than a file on disk (closed again).
void* OpenEntryFile(const wchar_t* path, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS], unsigned long* error);

void CloseEntryStream(EntryStream& stream);

// ReadEntry with reads of `block_bytes` (1 to READ_BLOCK_BYTES) and the
// given kernel, so that the tests put block edges at every offset and run
// every kernel. ReadEntry is this with READ_BLOCK_BYTES and the fastest.
void ReadEntryWith(EntryStream* stream, BlockConsumer& consumer, std::size_t block_bytes,
                   const TextModeKernel& kernel);
