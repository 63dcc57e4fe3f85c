// The Windows reading unit: one entry at a time, opened with CreateFileW,
// read with ReadFile, and translated as the runtime's text mode reads.
#pragma once

#include <cstddef>

#include "reading.h"
#include "windows/text_mode.h"

struct EntryStream {
    void* file;  // the HANDLE that OpenEntryStream opened; nullptr: the entry is whole in a reader's slot
    // With no file: the whole entry, already translated as a text-mode read.
    const char* slot_data = nullptr;
    std::size_t slot_length = 0;
};

// Opens `path` as an entry is read: for reading, shared with other
// processes for reading only, so that a file another process holds open
// for writing is not opened, and while it is open nobody can open it for
// writing. Returns false, with nothing open, when the open fails or `path`
// is not a file on disk (a directory; a device, which a name such as
// `aux.txt` opens). A path too long for MAX_PATH is opened in its `\\?\`
// form (windows/long_path.h).
bool OpenEntryStream(const wchar_t* path, EntryStream& stream);

void CloseEntryStream(EntryStream& stream);

// Largest read: 256 KiB.
inline constexpr std::size_t READ_BLOCK_BYTES = 256 * 1024;

// ReadEntry with reads of `block_bytes` (1 to READ_BLOCK_BYTES) and the
// given kernel, so that the tests put block edges at every offset and run
// every kernel. ReadEntry is this with READ_BLOCK_BYTES and the fastest.
void ReadEntryWith(EntryStream* stream, BlockConsumer& consumer, std::size_t block_bytes,
                   const TextModeKernel& kernel);
