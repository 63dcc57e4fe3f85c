// The entries of the walk opened and first read ahead of it, handed over
// strictly in walk order.
//
// When the walk has many entries and the process may use more than one CPU,
// reader threads (a job of the tool's pool, threads.h) open and read the
// entries ahead, each with a descriptor table of its own and, where the
// kernel allows it, an io_uring of its own; the walk's thread takes them in
// order, scans and writes them, as with one thread. The readers only open,
// check and read: nothing they do reaches the output but through the walk,
// so what is written, in which order, and the status are the same whatever
// their number. With one CPU, or few entries, the walk's thread reads
// ahead itself, a batch at a time through io_uring; where io_uring cannot
// be had, it opens each entry when its turn comes. Which way is decided
// here, silently, and callers see the same results on every one.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/listing/entry_list.h"
#include "scan/scan.h"

// The first read of an entry; a file of at most this many bytes is handed
// over whole and ended (a second read at its end returned 0). A larger one
// is not read ahead: the walk opens it at its turn.
inline constexpr std::size_t PREFETCH_SLOT_BYTES = 28 * 1024;  // 28 KiB
// The second read, just past the first: it proves the end of a file that
// fits the first, and carries on into a longer one.
inline constexpr std::size_t PREFETCH_TAIL_BYTES = 4 * 1024;  // 4 KiB
// Entries read ahead of the walk at most, with readers: a ring of slots of
// PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES (16 MiB of address space; only
// the pages that reads fill become resident). Without readers the walk's
// thread reads ahead PREFETCH_BATCH_ENTRIES at a time. 512 and not 256: the
// walk wakes sleeping readers once a stretch of 3/4 of the ring, so on
// make bench's 50,500 files its FUTEX_WAKE calls fell from about 320 to
// about 165, and 1,000,000 empty files took 0.73 s against 0.81 s, at the
// price of up to 8 MiB more resident where every file fills its slot
// (3,000 files of 28 KiB: 15.7 MiB peak against 8.5 MiB).
inline constexpr std::size_t PREFETCH_SLOTS = 512;
inline constexpr std::size_t PREFETCH_BATCH_ENTRIES = 32;

// Readers start only for at least this many entries still to be read, but
// where the folder's files are larger than a slot: below it the threads
// cost more than they save. Measured with hyperfine on files of 200 B to
// 4 KB in the page cache, 15 cores: 256 files took 7.1 ms with 12 readers
// and 7.3 ms alone, 1,024 files 8.5 ms against 14.2 ms.
inline constexpr std::size_t READERS_FROM_ENTRIES = 256;

// The name of each reader thread, as /proc and perf show it.
inline constexpr char READER_THREAD_NAME[] = "pluck-reader";

// How the prefetch may read. The tool always takes Automatic; PlainOnly lets
// a test run the plain calls on a machine where io_uring works.
enum class PrefetchWay { Automatic, PlainOnly };

// The reader count that the tool takes: worked out from the entries and the
// CPUs the process may use. A test gives a number instead (0: no readers).
inline constexpr std::size_t AUTOMATIC_READERS = static_cast<std::size_t>(-1);

// A file by device and inode; `known` is false where there is none.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// One entry as the prefetch hands it over.
struct PrefetchedEntry {
    // The entry's bytes, as read; valid until Release. Empty when none were
    // read ahead: the rest is then the whole entry, from Continue.
    const char* data = nullptr;
    std::size_t length = 0;
    // A read after `length` bytes returned 0: the entry holds exactly these
    // bytes, and nothing more is to be read. Set whenever `length` is not 0.
    bool ended = false;
    // Scanned by its reader (ScanAhead): `data` holds the entry's tails,
    // held as output/output.h says (each behind its length where the plan asked
    // for them apart), and nothing more is to be read. Set with `ended`.
    bool scanned = false;
    // Scanned, and still being scanned by its reader: `data` holds its
    // first tails, the rest come from NextTails. Set with `scanned`.
    bool streamed = false;
};

// Where the readers scan what they read, not only read it: the entry's
// tails are then handed over in its slot, and the walk's thread only
// writes them. A reader opens, reads and scans a regular file whole, from
// one open, where it is larger than its slot too (up to
// `largest_file_bytes`, or more in a folder of larger files: see
// WholeFileBytes in prefetch_state.h; larger ones are the walk's, which
// may split them into ranges). An entry whose tails pass `held_bytes` (at
// most a slot's buffer) is streamed: handed over with the tails so far, the
// rest written by the walk as its reader scans them (output/tail_stream.h);
// where it cannot be (the stream's memory, a reader that fills out of
// order, a file the walk would split), or where a read fails before, it
// is given back, nothing of it kept, and the walk reads it from a new open
// at its turn. The scan's sample is to be
// sealed before the prefetch is made (scan.h): readers never take it.
struct ScanAhead {
    SearchString search;
    // An entry of the folder (the first regular file listed), whose first
    // bytes give the scan's sample and whose size tells whether the
    // folder's files are larger than a slot; empty: none.
    const char* sample_name = nullptr;
    bool tails_apart = false;  // each tail to be written on its own (a terminal)
    std::size_t held_bytes = 0;
    off_t largest_file_bytes = 0;
};

// The tool's own plan's sizes.
inline constexpr std::size_t SCAN_AHEAD_HELD_BYTES = PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES;
inline constexpr off_t SCAN_AHEAD_LARGEST_FILE_BYTES = 64 * 1024 * 1024;

// Work that the readers do before their first entry, while the walk's
// thread does the same (the sort of a large listing, EntryList::HelpSort):
// each reader calls `run(context)` once before it reads anything, and it
// must return only once the entries are in walk order.
struct ReaderPrelude {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
};

class RangeHelpers;

class EntryPrefetch {
public:
    // `directory`: a descriptor of the listed directory, which the prefetch
    // does not own and which outlives it. `entries`: the walk's entries, in
    // walk order (or put in it by the readers' `prelude`), their count
    // final, and not changed while the prefetch lives; only those of kind
    // Regular or Unknown are ever opened. Every entry is opened
    // relative to `directory`, read-only, with O_NONBLOCK (a FIFO put in an
    // entry's place never blocks the open) and O_NOCTTY; one that the listing
    // called a regular file with O_NOFOLLOW (a link swapped in after the
    // listing is refused); and is read only if, once open, it is a regular
    // file other than `output` (standard output's own file).
    // With `scan_ahead`, the readers (never the walk's own thread) scan
    // what they read, as ScanAhead says; the plan must outlive the
    // prefetch.
    EntryPrefetch(int directory, const EntryList& entries, FileIdentity output,
                  PrefetchWay way = PrefetchWay::Automatic, std::size_t readers = AUTOMATIC_READERS,
                  ReaderPrelude prelude = {}, const ScanAhead* scan_ahead = nullptr);
    ~EntryPrefetch();  // stops the readers; releases every entry still held
    EntryPrefetch(const EntryPrefetch&) = delete;
    EntryPrefetch& operator=(const EntryPrefetch&) = delete;

    // Waits for entry `index`: entries are taken in order, each at most once
    // (an entry may be passed over: the next Take names a later index).
    // Taking an entry releases every earlier one still held. Returns false
    // when it cannot be opened or must not be read (skip it; nothing of it
    // was handed over); true with its first bytes in `entry` otherwise.
    bool Take(std::size_t index, PrefetchedEntry* entry);

    // After a Take that returned true and did not end: an ordinary
    // descriptor on the entry, opened at its turn and positioned at its
    // first byte (nothing of an entry is handed over unless all of it is),
    // with its size as fstat gives it in `size`; -1 when none can be had.
    // The descriptor stays the prefetch's: Release closes it.
    int Continue(std::size_t index, off_t* size);

    // After a Take that handed over a streamed entry: the next part of its
    // tails, held as `data` is, valid until the next call or Release; false
    // at their end. Waits while its reader scans.
    bool NextTails(std::size_t index, const char** data, std::size_t* length);

    // Done with entry `index`: its slot and descriptor are given back (a
    // streamed entry not written to its end is given up: its reader stops).
    void Release(std::size_t index);

    // True when Automatic prefetches can use io_uring here (decided once a
    // run).
    static bool UsesIoUring();

    // True when this prefetch reads entries ahead (readers, or the walk's
    // thread a batch at a time); false when each is opened at its turn.
    bool ReadsAhead() const;

    // The reader threads running (0: the walk's thread reads).
    std::size_t Readers() const;

    // The readers as helpers of the walk's split of the large file it is
    // on (range_scan.h): while it frees no slot, those that wait for one
    // scan ranges. nullptr where no reader runs.
    RangeHelpers* Helpers();

    struct State;

private:
    State* state_;
};
