// The listed entries of a walk, in byte order of their names, stored
// compactly: a walk over a million entries holds every name at once.
//
// While the listing is read, names go one after the other into chunks of
// NAME_CHUNK_BYTES (no vector that doubles, so no moment with two copies).
// MakeRecords works out the prefix that every name shares, keeps it once, and
// turns each name into a sort record (the 8 bytes after the shared prefix,
// as one big-endian number, and where the rest of the name is) and the rest
// of the name; each chunk of the listing is given back as soon as it has
// been turned. The sort compares the 8-byte numbers and only on a tie the
// rests. On 1,000,000 names `entry-NNNNNNN.log` that is 12 bytes of record
// and 4 of rest an entry, against 19 while the listing is read.
//
// Short of memory, MakeRecords needs none beyond the listing's own where it can:
// a rest that no new chunk can take is left where the listing holds it, and
// records that cannot be mapped go into the free end of the listing's last
// chunk; the order is the same. Only where even that does not hold them all
// do fewer entries come out: the first ones of the order, as many as the
// records that could be had.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "threads/event.h"

// What the listing says an entry is, learnt before it is opened.
enum class EntryKind : std::uint8_t {
    Regular,    // a regular file: opened without following a link
    Directory,  // yields nothing
    Special,    // a FIFO, socket or device: never opened through a wildcard
    Unknown,    // a symbolic link, or a file system that does not say
    Excluded,   // standard output's own file
    // Read and scanned whole, from one open, while the directory was still
    // listed (read_ahead/listing_workers.h), and so never opened again:
    Scanned,  // nothing of it is to be written
    Held,     // its tails are held, found by HeldTag
    Gone,     // it could not be opened, or must not be read: skipped
};

// An entry of kind Held, by its place in the listing (the first Add is 0),
// and the tag that finds its tails where they are held.
struct HeldEntry {
    std::uint32_t ordinal;
    std::uint32_t tag;
};

// The kind of an entry as the listing's d_type gives it.
EntryKind KindOfDirent(unsigned char type);

// Room for any name and its terminating NUL.
inline constexpr std::size_t NAME_BUFFER_BYTES = 256 + 1;

class EntryList {
public:
    EntryList();
    ~EntryList();
    EntryList(const EntryList&) = delete;
    EntryList& operator=(const EntryList&) = delete;

    // Adds a name of at most NAME_BUFFER_BYTES - 1 bytes. Returns false when
    // it cannot be stored (the list is full, or memory is out): the listing
    // then ends there. With `stored`, where the entry is stored until
    // MakeRecords: its kind byte, then its name and a NUL. Until then another
    // thread may read that name and write that kind byte (to Scanned, Held
    // or Gone, from Regular or Unknown); MakeRecords must come after all it
    // wrote.
    bool Add(const char* name, EntryKind kind, char** stored = nullptr);

    // After the last Add, the entries are put in byte order of their names
    // in two steps, so that other threads can help with the sort of a large
    // listing; only then do the accessors below take an index. MakeRecords
    // turns the names into sort records: Count is then final, the order not
    // yet. It returns false when memory ran out so that not every entry
    // could be kept: Count then says how many are, and they are the first of
    // the byte order. `held`: the entries of kind Held, in the order of
    // their ordinals; one that is not among them, or that memory is too
    // short to keep a tag for, is turned into Regular (read again at its
    // turn). Sort then sorts; any thread that calls HelpSort meanwhile
    // takes part, and the result is the same order.
    bool MakeRecords(const HeldEntry* held = nullptr, std::size_t held_count = 0);
    void Sort();
    // From any thread, at any time once MakeRecords has returned: waits
    // until Sort begins, takes part in it, and returns once the order is
    // whole (at once where it is already). Every call must be followed by a
    // Sort.
    void HelpSort();

    std::size_t Count() const { return count_; }
    // Once MakeRecords has returned: how many entries of Count are still to be
    // read, of kind Regular or Unknown (at most Count).
    std::size_t Unread() const { return unread_; }

    // Safe from several threads at once, as long as nothing calls SetKind.
    EntryKind Kind(std::size_t index) const;
    // Writes the name of entry `index` into `buffer` (NAME_BUFFER_BYTES),
    // NUL-terminated, and returns `buffer`.
    const char* Name(std::size_t index, char* buffer) const;

    void SetKind(std::size_t index, EntryKind kind);

    // The tag of entry `index`, of kind Held.
    std::uint32_t HeldTag(std::size_t index) const;

    // For tests: from now on a mapping fails, as when memory runs out, where
    // it would take more than `bytes` beyond what the list holds now (what
    // the list gives back counts again).
    void LimitMappings(std::size_t bytes) { map_budget_ = bytes; }

private:
    struct Chunk {
        char* bytes = nullptr;  // `capacity` bytes, mapped
        std::size_t used = 0;
        std::size_t capacity = 0;  // NAME_CHUNK_BYTES, or less where memory is short
    };
    struct Record;

    // Appends `length` bytes to `chunks`, starting a chunk where they do not
    // fit; returns their position (chunk number times NAME_CHUNK_BYTES plus
    // the offset), or -1 when no chunk can be had.
    std::int64_t Append(std::vector<Chunk>& chunks, const char* bytes, std::size_t length);
    // Makes listing chunk `chunk` the last of rests_, its rests left in place
    // from then on. Returns false when rests_ cannot take another chunk.
    bool AdoptChunk(Chunk& chunk);
    // MakeRecords where the records cannot be mapped: every rest stays in the
    // listing's chunks, and the records go where room is left.
    bool FinishInPlace();
    // MakeRecords's steps: the entry at `at` of `chunk` into its record and its
    // rest, returning the next entry's offset; and `chunk` kept where it is
    // as the last chunk of rests_ (once), its bytes still readable through
    // it, false where rests_ can take no more.
    struct Turning;
    std::size_t TurnEntry(Chunk& chunk, std::size_t at, Turning& turning);
    bool KeepChunkInPlace(Chunk& chunk);
    void* MapBytes(std::size_t bytes);
    void UnmapBytes(void* mapping, std::size_t bytes);
    void Unmap(std::vector<Chunk>& chunks);
    const char* RestAt(std::uint32_t position) const;
    bool Before(const Record& a, const Record& b) const;
    // Sorts pieces of records_ taken from sort_ranges_ until none is left.
    void SortRanges();
    // Publishes the order as whole: HelpSort returns.
    void EndSort();

    std::size_t map_budget_ = static_cast<std::size_t>(-1);  // bytes that mappings may still take
    std::size_t count_ = 0;
    std::size_t unread_ = 0;
    // While listing: one entry after the other, each its kind, its name and
    // a NUL. Empty once MakeRecords has run.
    std::vector<Chunk> listing_;
    // After MakeRecords: the prefix every name shares, then the records in sort
    // order, each naming its rest: the kind, the bytes of the name past the
    // record's 8, and a NUL.
    char prefix_[NAME_BUFFER_BYTES] = {};
    std::size_t prefix_length_ = 0;
    Record* records_ = nullptr;  // count_ of them
    std::size_t records_bytes_ = 0;  // their mapping's size; 0 where they lie in a chunk of rests_
    std::vector<Chunk> rests_;

    // The sort, shared with the threads that help (HelpSort).
    enum SortPhase : std::uint32_t { UNSORTED, SORTING, SORTED };
    std::atomic<std::uint32_t> sort_phase_{UNSORTED};
    // Pieces of records_ still to be sorted, each a range that no other
    // piece overlaps; taken and split under `sort_lock_`.
    struct SortRange {
        std::size_t first;
        std::size_t last;
        unsigned depth;  // splits that made it
    };
    static constexpr std::size_t SORT_RANGES_QUEUED = 128;
    std::mutex sort_lock_;
    SortRange sort_ranges_[SORT_RANGES_QUEUED] = {};
    std::size_t sort_ranges_queued_ = 0;
    // Moved on each time a range is put up or the sort ends; threads with
    // no range sleep on it.
    threads::Event sort_posted_;
    std::atomic<std::size_t> sort_placed_{0};  // records in sorted ranges that are done
};
