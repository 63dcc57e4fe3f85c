// One entry read ahead of the walk, by whoever reads it there: the
// listing's workers, the prefetch's plain filler, and the io_uring filler
// once its ring has opened the entry (its open and its first reads stay
// submissions of its own). A thread has one reader. The reader knows an
// empty file without an open where it may, checks an opened entry (a
// regular file, not standard output's own), reads it from that one open
// (a file that fits a slot's buffer in two reads, the second proving its
// end; a larger one a block at a time through the thread's block reader)
// and scans it where a plan says what for, and says what became of it.
// Each caller maps that onto its own carrier (the listing's kind byte, a
// slot's outcome) in a few lines.
//
// Every byte of an entry that reaches the walk from here comes from the one
// open made for it here: an entry that cannot be had whole from it is
// given back with nothing of it kept, and the walk opens it anew at its
// turn.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "output/tail_stream.h"
#include "posix/listing/entry_list.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/read_ahead.h"
#include "posix/reading/block_reader.h"

// What became of an entry.
enum class EntryRead {
    Gone,         // not there, not to be opened, not a regular file, or standard output's own: skipped
    Empty,        // known to be an empty regular file without an open
    Ready,        // whole in the buffer, its end proven, not scanned (no plan, or its tails pass the buffer)
    Whole,        // read to its proven end and scanned: the buffer holds its tails
    Larger,       // larger than the caller takes: not read
    NotInMemory,  // its bytes would come from the disk, where only memory was to be read: not read on
    GivenBack,    // a read failed, it grew past its proven end, its tails passed the buffer where it could
                  // not stream, or the walk ends: nothing of it is kept
    Streamed,     // published as streaming by the caller's StreamStart, and streamed to its end
    Retry,        // its open failed for a reason that its turn may mend (no descriptor left, a lease)
};

// What the caller lets the reader do with one entry.
struct EntryPolicy {
    off_t largest_bytes;      // a file of this size or more is Larger
    bool only_from_memory;    // RWF_NOWAIT reads: a file not in memory is NotInMemory
    // Where tails that pass the buffer go on (nullptr: such an entry is
    // given back), for a file below `largest_streamed_bytes`.
    const StreamStart* streaming;
    off_t largest_streamed_bytes;
};

class EntryReader {
public:
    // A reader for entries of the directory whose file system gives true
    // sizes (`sizes_are_true`) on `directory_device`, skipping `output`'s
    // own file. With `plan` (which outlives it) it scans what it reads,
    // through `block_reader` for files larger than a slot, and gives up a
    // file being read once `stop` is set; without, it only reads.
    EntryReader(const FileIdentity& output, bool sizes_are_true, dev_t directory_device, const ScanPlan* plan,
                BlockReader* block_reader, const std::atomic<bool>* stop);
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Whether it scans: a plan, and the memory for it.
    bool Scans() const { return scanning_; }

    // Before an open: where the last entry this reader read was empty, an
    // entry the listing called a regular file that fstatat (no link
    // followed) finds a regular file of size 0 on the directory's own
    // device is Empty (Gone where it is standard output's own) without an
    // open. Retry: it is to be opened.
    EntryRead WithoutOpen(int directory, const char* name, EntryKind kind);

    // Opens `name` in `directory` with `flags` (OpenFlagsFor's) and reads
    // it as ReadOpened does, into `buffer` (a slot's buffer); closes it.
    EntryRead ReadEntry(int directory, const char* name, int flags, const EntryPolicy& policy, char* buffer,
                        std::size_t* length);

    // The one test of an opened descriptor (MayRead): true with its size.
    bool Check(int descriptor, off_t* size);

    // The open, checked regular file `descriptor` of `size` bytes, at its
    // first byte: a file that fits a slot read with two reads into
    // `buffer` (Settle), a larger one read and scanned a block at a time,
    // its tails into `buffer`, or streamed past it as `policy` allows. With
    // `*length` the bytes or the tails in `buffer`.
    EntryRead ReadOpened(int descriptor, off_t size, const EntryPolicy& policy, char* buffer, std::size_t* length);

    // `*length` bytes of an entry in `buffer`, read by the caller, `ended`
    // where a read after them returned 0: Ready or Whole (scanned in place,
    // where its tails fit) where ended, GivenBack otherwise.
    EntryRead Settle(char* buffer, std::size_t* length, bool ended);

private:
    EntryRead ReadIntoBuffer(int descriptor, bool only_from_memory, char* buffer, std::size_t* length);
    EntryRead ReadAndScan(int descriptor, off_t size, const EntryPolicy& policy, char* buffer, std::size_t* length);

    const FileIdentity output_;
    const bool sizes_are_true_;
    const dev_t directory_device_;
    const ScanPlan* const plan_;
    BlockReader* const block_reader_;
    const std::atomic<bool>* const stop_;
    std::unique_ptr<char[]> tails_;  // a slot's tails while they are scanned, before they are known to fit
    bool scanning_ = false;
    // The last entry it read was empty: the next is looked at with an
    // fstatat first, which costs less than an open where it is empty too.
    bool last_was_empty_ = false;
};
