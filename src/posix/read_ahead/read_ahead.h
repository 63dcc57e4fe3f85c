// What reading ahead of the walk is asked to do and how large its parts
// are: the slots' sizes, when readers start, what the readers scan for
// (ScanPlan). Shared by the prefetch (entry_prefetch.h), its fillers and
// readers, the listing's workers and the entry reader.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/opening/entry_open.h"
#include "posix/reading/choice.h"
#include "scan/scan.h"

// Entries read ahead of the walk at most, with readers: a ring of slots of
// SLOT_BUFFER_BYTES (16 MiB of address space; only the pages that reads
// fill become resident). Without readers the walk's thread reads ahead
// PREFETCH_BATCH_ENTRIES at a time. The walk wakes sleeping readers once a
// stretch of 3/4 of the ring, so a larger ring wakes them less often, for
// up to 8 MiB more resident where every file fills its slot (rows many,
// empty).
inline constexpr std::size_t PREFETCH_SLOTS = 512;
inline constexpr std::size_t PREFETCH_BATCH_ENTRIES = 32;

// The name of each reader thread, as /proc and perf show it.
inline constexpr char READER_THREAD_NAME[] = "pluck-reader";

// What only the tests change of the prefetch: its way (PlainOnly runs the
// plain calls on a machine where io_uring works), its readers (a number in
// place of the one the entries and the CPUs give; 0: none), and whether
// the readers' job takes its threads to share the walk's table, as where
// no table of their own may be had, whatever tables the threads kept from
// an earlier job.
enum class PrefetchWay { Automatic, PlainOnly };
inline constexpr std::size_t AUTOMATIC_READERS = static_cast<std::size_t>(-1);
struct PrefetchOverrides {
    PrefetchWay way = PrefetchWay::Automatic;
    std::size_t readers = AUTOMATIC_READERS;
    bool readers_without_tables_of_their_own = false;
};

// Where the readers scan what they read, not only read it: the entry's
// tails are then handed over in its slot, and the walk's thread only
// writes them. A reader opens, reads and scans a regular file whole, from
// one open, where it is larger than its slot too (up to
// `largest_file_bytes`, or more in a folder of larger files: see
// LargestReadWhole in reading/choice.h; larger ones are the walk's, which
// may split them into ranges). An entry whose tails pass `held_bytes` (at
// most a slot's buffer) is streamed: handed over with the tails so far, the
// rest written by the walk as its reader scans them (output/tail_stream.h);
// where it cannot be (the stream's memory, a reader that fills out of
// order, a file the walk would split), or where a read fails before, it
// is given back, nothing of it kept, and the walk reads it from a new open
// at its turn. The scan's sample is to be
// sealed before the prefetch is made (scan.h): readers never take it.
struct ScanPlan {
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

// Work that the readers do before their first entry, while the walk's
// thread does the same (the sort of a large listing, EntryList::HelpSort):
// each reader calls `run(context)` once before it reads anything, and it
// must return only once the entries are in walk order.
struct ReaderPrelude {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
};

// Before threads that scan start, on the walk's thread: the scan's sample,
// from the first bytes of entry `name` (a regular file; none where `name`
// is empty) read through the walk's reader (WalkReader), sealed whatever
// could be read (scan.h); nothing is read where it is sealed already.
void SealSampleOf(int directory, const char* name, const FileIdentity& output, const SearchString& search);
