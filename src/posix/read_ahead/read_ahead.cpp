#include "posix/read_ahead/read_ahead.h"

#include <unistd.h>

#include "posix/listing/entry_list.h"
#include "posix/reading/block_reader.h"

void SealSampleOf(int directory, const char* name, const FileIdentity& output, const SearchString& search)
{
    if (ScanSampleSealed())
        return;  // sealed for the run already: its file is not read again
    // The bytes a slot's reads would give of it.
    constexpr std::size_t SAMPLE_READ_BYTES = SLOT_BUFFER_BYTES;
    const char* sample = "";
    std::size_t got = 0;
    if (name != nullptr && name[0] != '\0') {
        const int flags = OpenFlagsFor(directory, name, EntryKind::Regular);
        const int descriptor = flags < 0 ? -1 : openat(directory, name, flags);
        OpenedFile file;
        if (descriptor >= 0) {
            if (MayRead(descriptor, output, &file))
                sample = WalkReader().ReadAt(descriptor, 0, SAMPLE_READ_BYTES, &got);
            close(descriptor);
        }
    }
    SealScanSample(search, sample, got);
}
