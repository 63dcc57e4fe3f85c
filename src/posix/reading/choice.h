// Who reads an entry, and how: every rule that picks the way, with the
// thresholds it goes by, in one place. Each says why in a sentence and
// names the make bench rows that measure it; the figures are in
// docs/benchmarks.md, with the machine they were taken on.
//
// The ways, in the order an entry may meet them:
//   - while the directory is listed, the listing's workers read and scan
//     what they can whole (ListingWorkersFor, LARGEST_READ_AHEAD_BYTES), until
//     the folder proves cold (FolderIsCold) or the rest is left to the
//     readers (ReadersTakeTheRest);
//   - ahead of the walk, readers (ReadersFor) read a file that fits a slot
//     into it (FitsASlot), and read and scan larger ones whole up to
//     LargestReadWhole, streaming the tails that pass the slot of a file
//     below LARGEST_READ_AHEAD_BYTES;
//   - the walk reads the rest at its turn: a file of 64 MiB or more split in
//     ranges where the CPUs allow (WayFor; the ranges may still decline:
//     nothing to write, not in the page cache, dense output), one of
//     MAP_THRESHOLD_BYTES or more that it reads alone mapped, everything
//     else read through its block reader.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "posix/reading/read_entry.h"

// A regular file at least this large is scanned in ranges on several
// threads where the CPU budget allows two or more: starting the workers
// costs about a millisecond, which a smaller file does not win back (rows
// rare, mid-100mib, mid-rotated).
inline constexpr off_t RANGE_THRESHOLD_BYTES = 64 * 1024 * 1024;

// --- Reading ahead --------------------------------------------------------

// A file of at most this many bytes is read ahead into a slot and handed
// over whole: a slot's worth is a cheap read and most small files end in
// it (rows many, empty).
inline constexpr std::size_t PREFETCH_SLOT_BYTES = 28 * 1024;  // 28 KiB
// The second read, just past the first: it proves the end of a file that
// fits the first, and carries on into a longer one.
inline constexpr std::size_t PREFETCH_TAIL_BYTES = 4 * 1024;  // 4 KiB

// A slot's buffer: the two reads' bytes; also what a reader holds of an
// entry's tails before they stream.
inline constexpr std::size_t SLOT_BUFFER_BYTES = PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES;

inline bool FitsASlot(off_t size)
{
    return size <= static_cast<off_t>(PREFETCH_SLOT_BYTES);
}

// Workers read while the directory is listed once it has given this many
// matching names, one for each CPU but one (the listing thread's), at most
// the limit: below it the threads cost more than they save, and past it
// each more is one more to wake while the listing is the limit (rows many,
// empty).
inline constexpr std::size_t LISTING_WORKERS_FROM_ENTRIES = 256;
inline constexpr std::size_t LISTING_WORKERS_LIMIT = 12;
std::size_t ListingWorkersFor(std::size_t cpus);

// The listing's workers, and the readers in a folder of small files, read
// and scan a file whole below this; a larger one is the walk's, which splits
// it into ranges on every CPU. A reader streams the tails that pass a slot
// only of a file below it too: a larger one's dense tails go back to the
// walk, whose ranges keep it writing (rows dense, mid-100mib).
inline constexpr off_t LARGEST_READ_AHEAD_BYTES = RANGE_THRESHOLD_BYTES;

// A file the listing's workers found not in memory is left for its turn,
// to be read in walk order; once this many have been, the folder is on the
// disk and they leave every entry (rows many-cold, mid-cold).
inline constexpr std::size_t MISSES_FOR_COLD = 16;
inline bool FolderIsCold(std::size_t misses)
{
    return misses >= MISSES_FOR_COLD;
}

// Once the listing has ended, nothing its workers hold is written before
// the last of them is done, while the prefetch's readers have their tails
// written as they go. So once `held_bytes` of tails held pass
// `drain_held_bytes` after the listing's end, with 3 workers or more, the
// choice is made, once: the rest is left to the readers where enough
// entries are left for them to start (`entries_left`), and drained by the
// workers otherwise. With fewer workers the writing is a smaller part of
// the time, and draining is faster (rows mid-sparse, mid-2cpu).
inline constexpr std::size_t LEAVE_THE_REST_FROM_WORKERS = 3;
inline bool TimeToChooseWhoTakesTheRest(std::size_t workers, std::size_t held_bytes, std::size_t drain_held_bytes)
{
    return workers >= LEAVE_THE_REST_FROM_WORKERS && held_bytes >= drain_held_bytes;
}
bool ReadersTakeTheRest(std::size_t entries_left);

// Readers start for at least this many entries still to be read (below it
// the threads cost more than they save), one a CPU up to READERS_LIMIT;
// where the folder's files are larger than a slot, from two entries, up to
// LARGER_FILES_READERS_LIMIT, each entry a whole file's read and scan (rows
// many, empty, mid-*).
inline constexpr std::size_t READERS_FROM_ENTRIES = 256;
inline constexpr std::size_t READERS_LIMIT = 8;
inline constexpr std::size_t LARGER_FILES_READERS_LIMIT = 14;

// The folder's files are taken for files larger than a slot where the first
// regular file listed is (`first_file_bytes`; -1: none).
inline bool FolderOfLargerFiles(off_t first_file_bytes)
{
    return first_file_bytes > static_cast<off_t>(PREFETCH_SLOT_BYTES);
}

// The CPUs the readers are planned for: one (no readers) where too few
// entries are left and the folder's files are small, else `usable`.
std::size_t CpusForReaders(std::size_t unread, bool larger_files, std::size_t usable);
// The readers for `count` entries on `cpus` CPUs: none with one CPU.
std::size_t ReadersFor(std::size_t count, std::size_t cpus, bool larger_files);

// The largest file a reader reads and scans whole: LARGEST_READ_AHEAD_BYTES;
// where readers run in a folder of larger files (`first_file_bytes`) and
// the `unread` entries give every core a file, files up to
// WHOLE_FILE_SAMPLES times the first one's size, at most 1 GiB: every core
// reads a file of its own, while a file far larger than the first is split,
// so that it is not the one thread left reading at the end (rows mid-10mib,
// mid-100mib, mid-rotated).
inline constexpr off_t WHOLE_FILE_SAMPLES = 4;
inline constexpr off_t LARGEST_WHOLE_FILE_BYTES = off_t{1} << 30;
off_t LargestReadWhole(off_t largest_read_ahead_bytes, off_t first_file_bytes, std::size_t unread,
                       std::size_t readers, std::size_t cpus);

// --- The walk's reading of one entry ---------------------------------------

// Below this a file that the walk reads alone is read, not mapped: a read
// lands page-aligned in a buffer that stays in the core's cache, as fast as
// mapping up to a few hundred MiB and faster on files of tens of MiB, whose
// pages the page cache holds in smaller folios that a mapping faults in a
// few at a time; mapping gains a little on larger files in large folios
// (rows rare-1cpu, memory on 1 CPU).
inline constexpr off_t MAP_THRESHOLD_BYTES = 128 * 1024 * 1024;

// The workers that AUTOMATIC_WORKERS takes at most: each reads its range
// into a block buffer of its own, and the run stays within its memory
// bound (README); more than 12 still paid on 15 cores (row rare).
inline constexpr std::size_t MAX_WORKERS = 14;

// How the rest of an entry, from `offset`, is read.
struct Way {
    std::size_t workers;  // of the ranges; 0: not split
    bool mapped;
};

// A regular file of limits.range_threshold_bytes or more is split where
// the consumer may be split (`splittable`) and the CPU budget gives two
// workers or more; one of limits.map_threshold_bytes or more is mapped
// where a fault can only come from the file's shrinking (no file system of
// memory, no holes); everything else, and what a split leaves, is read.
Way WayFor(const EntryStream& stream, off_t offset, bool splittable, const ReadLimits& limits);

// The workers for a file of `size` bytes: 0 where it is not split.
std::size_t WorkersFor(off_t size, const ReadLimits& limits);

// True when nearly all of [from, size) of the open file is in the page
// cache (7 pages in 8), or when that cannot be told: one thread reading a
// file from the disk in order, the kernel reading ahead of it, is faster
// than workers that each fault in a stretch of their own (row rare-cold).
bool MostlyCached(int descriptor, off_t from, off_t size);
