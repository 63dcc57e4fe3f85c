// The listed entries, compactly (entry_list.h).
//
// Memory: chunks are mapped, not allocated, so that each one given back
// leaves the process at once (an allocator may keep freed blocks), and the
// records are mapped whole once their count is known and filled front to
// back, so only the part written is resident. While MakeRecords turns the names,
// what is held goes from the listing's size (19 bytes an entry on names
// `entry-NNNNNNN.log`) down to records and rests (16): the peak is the
// listing itself.
//
// The sort: over the 12-byte records, comparing the 8 bytes that follow
// the shared prefix as one number, so that most comparisons never leave the
// record array; only names equal in those bytes compare their rests. A
// large listing is sorted by the walk's thread and the readers together,
// which are idle until the order is known: a quicksort whose ranges are
// split in place (no memory beyond the records) and shared, each range
// below SORT_LEAF_RECORDS sorted whole by std::sort on one thread. The
// records sort in about a third of the time that offsets into one array of
// names compared with strcmp take (row empty).
//
// Short of memory (entry_list.h): a rest that no new chunk can take is left
// in the listing's chunk, its kind written into the byte before it (a byte
// of the name that the record's key or the shared prefix already holds);
// from then on that chunk and every later one become chunks of rests as
// they stand. Records that cannot be mapped go into the free end of the
// last chunk; where they do not fit there, as many as can be had hold the
// smallest entries, chosen with a heap as the entries are turned
// (O(n log m) for m records), and the walk covers that many.
#include "posix/listing/entry_list.h"

#include <dirent.h>
#include <sys/mman.h>

#include "threads/wait_wake.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t NAME_CHUNK_BYTES = std::size_t{1} << 20;  // 1 MiB
// Where a whole chunk cannot be had, a smaller one is tried, down to one
// that holds a name of any length; positions still count NAME_CHUNK_BYTES a
// chunk.
constexpr std::size_t SMALLEST_CHUNK_BYTES = 4096;
static_assert(SMALLEST_CHUNK_BYTES >= NAME_BUFFER_BYTES + 1);
// Positions are counted in 32 bits: 4 GiB of names, far more than any
// directory holds.
constexpr std::size_t CHUNKS_LIMIT = static_cast<std::size_t>((std::uint64_t{1} << 32) / NAME_CHUNK_BYTES - 1);
// Chunks of rests at most: those of the listing once in place, and one more,
// since the new chunks taken before never outnumber the listing's so far
// (rests are never longer than their entries, and both are filled in order).
constexpr std::size_t REST_CHUNKS_LIMIT = CHUNKS_LIMIT + 1;
constexpr std::size_t KEY_BYTES = 8;

// The `length` bytes of a name past the shared prefix as the record's key:
// its first KEY_BYTES, big-endian, NUL-padded.
std::uint64_t KeyOf(const char* name, std::size_t length)
{
    std::uint64_t key = 0;
    for (std::size_t k = 0; k < KEY_BYTES; ++k)
        key = key << 8 | (k < length ? static_cast<unsigned char>(name[k]) : 0u);
    return key;
}

}  // namespace

struct [[gnu::packed]] EntryList::Record {
    std::uint64_t key;   // the name's bytes after the shared prefix, big-endian, NUL-padded
    std::uint32_t rest;  // position of the rest in rests_
};

EntryKind KindOfDirent(unsigned char type)
{
    switch (type) {
    case DT_REG:
        return EntryKind::Regular;
    case DT_DIR:
        return EntryKind::Directory;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK:
        return EntryKind::Special;
    default:  // a symbolic link, or a file system that does not say
        return EntryKind::Unknown;
    }
}

EntryList::EntryList() = default;

EntryList::~EntryList()
{
    Unmap(listing_);
    Unmap(rests_);
    if (records_bytes_ > 0)
        UnmapBytes(records_, records_bytes_);
}

void* EntryList::MapBytes(std::size_t bytes)
{
    if (bytes > map_budget_)
        return nullptr;
    void* mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return nullptr;
    map_budget_ -= bytes;
    return mapping;
}

void EntryList::UnmapBytes(void* mapping, std::size_t bytes)
{
    munmap(mapping, bytes);
    map_budget_ = std::max(map_budget_, map_budget_ + bytes);  // saturates where no limit is set
}

void EntryList::Unmap(std::vector<Chunk>& chunks)
{
    for (Chunk& chunk : chunks)
        if (chunk.bytes != nullptr)
            UnmapBytes(chunk.bytes, chunk.capacity);
    chunks.clear();
}

std::int64_t EntryList::Append(std::vector<Chunk>& chunks, const char* bytes, std::size_t length)
{
    if (chunks.empty() || chunks.back().capacity - chunks.back().used < length) {
        if (chunks.size() >= CHUNKS_LIMIT)
            return -1;
        if (chunks.capacity() == chunks.size()) {
            try {
                chunks.reserve(chunks.size() + 64);
            } catch (...) {
                return -1;
            }
        }
        Chunk chunk;
        for (chunk.capacity = NAME_CHUNK_BYTES; chunk.capacity >= SMALLEST_CHUNK_BYTES; chunk.capacity /= 2) {
            chunk.bytes = static_cast<char*>(MapBytes(chunk.capacity));
            if (chunk.bytes != nullptr)
                break;
        }
        if (chunk.bytes == nullptr)
            return -1;
        chunks.push_back(chunk);
    }
    Chunk& chunk = chunks.back();
    const std::int64_t position =
        static_cast<std::int64_t>((chunks.size() - 1) * NAME_CHUNK_BYTES + chunk.used);
    std::memcpy(chunk.bytes + chunk.used, bytes, length);
    chunk.used += length;
    return position;
}

bool EntryList::AdoptChunk(Chunk& chunk)
{
    if (rests_.size() >= REST_CHUNKS_LIMIT)
        return false;
    if (rests_.size() == rests_.capacity()) {
        try {
            rests_.reserve(rests_.size() + 64);
        } catch (...) {
            return false;
        }
    }
    rests_.push_back(chunk);
    chunk.bytes = nullptr;  // rests_ holds it now
    return true;
}

bool EntryList::Add(const char* name, EntryKind kind, char** stored)
{
    const std::size_t length = std::strlen(name);
    if (length + 1 > NAME_BUFFER_BYTES)
        return false;
    char entry[NAME_BUFFER_BYTES + 1];
    entry[0] = static_cast<char>(kind);
    std::memcpy(entry + 1, name, length + 1);
    const std::int64_t position = Append(listing_, entry, length + 2);
    if (position < 0)
        return false;
    if (stored != nullptr)
        *stored = listing_.back().bytes + position % NAME_CHUNK_BYTES;
    // The prefix that every name shares: the first name, cut at the first
    // byte where a later one differs.
    if (count_ == 0) {
        std::memcpy(prefix_, name, length);
        prefix_length_ = length;
    } else {
        std::size_t same = 0;
        while (same < prefix_length_ && name[same] == prefix_[same])
            ++same;
        prefix_length_ = same;
    }
    ++count_;
    return true;
}

namespace {

// Leaves the rest of the entry at `at` of `bytes` (its kind, then its name
// of `length` bytes and a NUL) where it is: the kind goes into the byte
// just before the name's bytes past the shared prefix and the key, a byte
// that the prefix or the key already holds (the NUL's own place holds the
// empty rest of a short name). Returns the rest's offset.
std::size_t TurnInPlace(char* bytes, std::size_t at, std::size_t length, std::size_t shared)
{
    const std::size_t rest = at + std::min(length, shared + KEY_BYTES);
    bytes[rest] = bytes[at];
    return rest;
}

}  // namespace

// The turn of the listing into records, entry after entry.
struct EntryList::Turning {
    const HeldEntry* held;
    std::size_t held_count;
    std::size_t next_held = 0;  // of `held`
    std::size_t written = 0;    // records so far
    std::size_t unread = 0;
    bool in_place = false;  // the rests stay in the listing's chunks from here on
    bool stopped = false;   // rests_ could take no chunk: the entries turned so far stay
};

bool EntryList::KeepChunkInPlace(Chunk& chunk)
{
    if (!rests_.empty() && rests_.back().bytes == chunk.bytes)
        return true;
    char* const bytes = chunk.bytes;
    if (!AdoptChunk(chunk))
        return false;
    chunk.bytes = bytes;  // still read by the turn; rests_ owns it
    return true;
}

std::size_t EntryList::TurnEntry(Chunk& chunk, std::size_t at, Turning& turning)
{
    const std::size_t shared = prefix_length_;
    // A held entry's tag goes after its rest's NUL; where the rests stay in
    // place there is no room for it, and it is read again at its turn.
    bool has_tag = false;
    std::uint32_t tag = 0;
    if (chunk.bytes[at] == static_cast<char>(EntryKind::Held)) {
        while (turning.next_held < turning.held_count && turning.held[turning.next_held].ordinal < turning.written)
            ++turning.next_held;
        has_tag = !turning.in_place && turning.next_held < turning.held_count &&
                  turning.held[turning.next_held].ordinal == turning.written;
        if (has_tag)
            tag = turning.held[turning.next_held].tag;
        else
            chunk.bytes[at] = static_cast<char>(EntryKind::Regular);
    }
    const char kind = chunk.bytes[at];
    const char* name = chunk.bytes + at + 1 + shared;
    const std::size_t length = std::strlen(name);
    const std::uint64_t key = KeyOf(name, length);  // before a rest turned in place writes over the name
    std::int64_t position = -1;
    if (!turning.in_place) {
        const std::size_t rest_length = length > KEY_BYTES ? length - KEY_BYTES : 0;
        char rest[NAME_BUFFER_BYTES + 1 + sizeof tag];
        rest[0] = kind;
        std::memcpy(rest + 1, name + length - rest_length, rest_length);
        rest[rest_length + 1] = '\0';
        std::memcpy(rest + rest_length + 2, &tag, sizeof tag);
        position = Append(rests_, rest, rest_length + 2 + (has_tag ? sizeof tag : 0));
        // No chunk for the rests: this one's bytes before `at` are turned,
        // so it can hold its own rests as they stand.
        turning.in_place = position < 0;
    }
    if (turning.in_place) {
        if (chunk.bytes[at] == static_cast<char>(EntryKind::Held))
            chunk.bytes[at] = static_cast<char>(EntryKind::Regular);
        if (!KeepChunkInPlace(chunk)) {
            turning.stopped = true;
            return at;
        }
        position = static_cast<std::int64_t>((rests_.size() - 1) * NAME_CHUNK_BYTES +
                                             TurnInPlace(chunk.bytes, at, shared + length, shared));
    }
    records_[turning.written++] = {key, static_cast<std::uint32_t>(position)};
    turning.unread += kind == static_cast<char>(EntryKind::Regular) || kind == static_cast<char>(EntryKind::Unknown);
    return at + shared + length + 2;
}

bool EntryList::MakeRecords(const HeldEntry* held, std::size_t held_count)
{
    if (count_ > 0) {
        records_bytes_ = count_ * sizeof(Record);
        records_ = static_cast<Record*>(MapBytes(records_bytes_));
        if (records_ == nullptr) {
            records_bytes_ = 0;
            return FinishInPlace();
        }
    }
    try {
        rests_.reserve(listing_.size() + 1);  // room to take every chunk of the listing in place
    } catch (...) {
        // AdoptChunk tries again where it must
    }
    Turning turning{held, held_count};
    for (Chunk& chunk : listing_) {
        for (std::size_t at = 0; at < chunk.used && !turning.stopped;)
            at = TurnEntry(chunk, at, turning);
        if (chunk.bytes != nullptr && (rests_.empty() || rests_.back().bytes != chunk.bytes))
            UnmapBytes(chunk.bytes, chunk.capacity);
        chunk.bytes = nullptr;
    }
    std::vector<Chunk>().swap(listing_);
    const bool whole = turning.written == count_;
    count_ = turning.written;
    unread_ = turning.unread;
    return whole;
}

bool EntryList::Before(const Record& a, const Record& b) const
{
    const std::uint64_t a_key = a.key;
    const std::uint64_t b_key = b.key;
    if (a_key != b_key)
        return a_key < b_key;
    return std::strcmp(RestAt(a.rest) + 1, RestAt(b.rest) + 1) < 0;
}

namespace {

// A list of fewer entries is sorted by the thread that calls Sort alone,
// with std::sort, in a few milliseconds: the helpers would cost more to
// wake than they save. On a larger one the helpers take most of the sort;
// the first split of the whole range, on one thread, is most of what is
// left (row empty).
constexpr std::size_t SHARED_SORT_FROM = std::size_t{1} << 17;
// A range this short is sorted whole by the thread that takes it.
constexpr std::size_t SORT_LEAF_RECORDS = std::size_t{1} << 14;
// Splits past this depth (a run of bad pivots) leave the range to one
// thread's std::sort, which bounds its own time.
constexpr unsigned SORT_DEPTH_LIMIT = 48;

// Splits [first, last) (at least 3 records, all distinct) around the median
// of its first, middle and last record: returns the point before which
// every record comes before every one at or after it; neither side empty.
template <typename Record, typename Before>
Record* SplitRange(Record* first, Record* last, const Before& before)
{
    Record* middle = first + (last - first) / 2;
    Record* end = last - 1;
    // The median of the three, moved to the front: the pivot.
    if (before(*middle, *first))
        std::swap(*middle, *first);
    if (before(*end, *middle)) {
        std::swap(*end, *middle);
        if (before(*middle, *first))
            std::swap(*middle, *first);
    }
    std::swap(*first, *middle);
    const Record pivot = *first;
    Record* low = first - 1;
    Record* high = last;
    for (;;) {
        do
            ++low;
        while (before(*low, pivot));
        do
            --high;
        while (before(pivot, *high));
        if (low >= high)
            return high + 1;
        std::swap(*low, *high);
    }
}

}  // namespace

void EntryList::Sort()
{
    if (sort_phase_.load(std::memory_order_relaxed) == SORTED)
        return;
    const auto before = [this](const Record& a, const Record& b) { return Before(a, b); };
    if (count_ < SHARED_SORT_FROM) {
        std::sort(records_, records_ + count_, before);
        EndSort();
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(sort_lock_);
        sort_ranges_[0] = {0, count_, 0};
        sort_ranges_queued_ = 1;
    }
    sort_phase_.store(SORTING, std::memory_order_release);
    threads::WakeAll(sort_phase_);
    HelpSort();  // until the last range is sorted, by whichever thread
}

// A thread with no range to take sleeps on the posts' event until one is
// put up or the sort ends (threads/event.h says why no post is missed).
void EntryList::HelpSort()
{
    while (sort_phase_.load(std::memory_order_acquire) == UNSORTED)
        threads::WaitWhile(sort_phase_, UNSORTED);
    while (sort_phase_.load(std::memory_order_acquire) != SORTED) {
        const std::uint32_t seen = sort_posted_.Seen();
        SortRanges();
        sort_posted_.SleepUnless(seen, [this] { return sort_phase_.load(std::memory_order_acquire) == SORTED; });
    }
}

void EntryList::SortRanges()
{
    const auto before = [this](const Record& a, const Record& b) { return Before(a, b); };
    for (;;) {
        SortRange range;
        {
            const std::lock_guard<std::mutex> hold(sort_lock_);
            if (sort_ranges_queued_ == 0)
                return;
            range = sort_ranges_[--sort_ranges_queued_];
        }
        // Split off the upper part for another thread while the range is
        // long; sort what is left.
        while (range.last - range.first > SORT_LEAF_RECORDS && range.depth < SORT_DEPTH_LIMIT) {
            Record* split = SplitRange(records_ + range.first, records_ + range.last, before);
            const SortRange upper = {static_cast<std::size_t>(split - records_), range.last, range.depth + 1};
            range = {range.first, upper.first, range.depth + 1};
            bool posted = false;
            {
                const std::lock_guard<std::mutex> hold(sort_lock_);
                if (sort_ranges_queued_ < SORT_RANGES_QUEUED) {
                    sort_ranges_[sort_ranges_queued_++] = upper;
                    posted = true;
                }
            }
            if (posted) {
                sort_posted_.Notify();
            } else {
                std::sort(records_ + upper.first, records_ + upper.last, before);
                if (sort_placed_.fetch_add(upper.last - upper.first, std::memory_order_acq_rel) +
                        (upper.last - upper.first) == count_)
                    EndSort();
            }
        }
        std::sort(records_ + range.first, records_ + range.last, before);
        if (sort_placed_.fetch_add(range.last - range.first, std::memory_order_acq_rel) +
                (range.last - range.first) == count_)
            EndSort();
    }
}

void EntryList::EndSort()
{
    sort_phase_.store(SORTED, std::memory_order_release);
    sort_posted_.Notify();
    threads::WakeAll(sort_phase_);
}

bool EntryList::FinishInPlace()
{
    // The listing's chunks become the chunks of rests as they stand: the
    // same numbers, no copy, nothing to allocate.
    rests_.swap(listing_);
    const std::size_t shared = prefix_length_;
    // The records: in the free end of the last chunk where they all fit
    // there, else in the largest mapping that can be had or that free end,
    // whichever holds more.
    Chunk& last = rests_.back();
    const std::size_t tail_records = (last.capacity - last.used) / sizeof(Record);
    std::size_t room = tail_records;
    if (room < count_) {
        for (std::size_t wanted = count_ / 2; wanted > tail_records; wanted /= 2) {
            records_ = static_cast<Record*>(MapBytes(wanted * sizeof(Record)));
            if (records_ != nullptr) {
                records_bytes_ = wanted * sizeof(Record);
                room = wanted;
                break;
            }
        }
    }
    if (records_ == nullptr)
        records_ = reinterpret_cast<Record*>(last.bytes + last.used);
    room = std::min(room, count_);

    const auto before = [this](const Record& a, const Record& b) { return Before(a, b); };
    // While fewer than `room` are held the records simply fill; after that
    // they are a heap whose top is the largest held, and an entry before it
    // takes its place.
    std::size_t held = 0;
    for (std::size_t c = 0; c < rests_.size(); ++c) {
        Chunk& chunk = rests_[c];
        for (std::size_t at = 0; at < chunk.used;) {
            if (chunk.bytes[at] == static_cast<char>(EntryKind::Held))
                chunk.bytes[at] = static_cast<char>(EntryKind::Regular);  // no room for its tag
            const char* name = chunk.bytes + at + 1;
            const std::size_t length = std::strlen(name);
            const Record record = {KeyOf(name + shared, length - shared),
                                   static_cast<std::uint32_t>(c * NAME_CHUNK_BYTES +
                                                              TurnInPlace(chunk.bytes, at, length, shared))};
            at += length + 2;
            if (room == 0)
                continue;
            if (held < room) {
                records_[held++] = record;
                if (held == room && room < count_)
                    std::make_heap(records_, records_ + held, before);
            } else if (before(record, records_[0])) {
                std::pop_heap(records_, records_ + held, before);
                records_[held - 1] = record;
                std::push_heap(records_, records_ + held, before);
            }
        }
    }
    if (room < count_)
        std::sort_heap(records_, records_ + held, before);
    else
        std::sort(records_, records_ + held, before);
    const bool whole = held == count_;
    count_ = held;
    unread_ = 0;
    for (std::size_t index = 0; index < held; ++index) {
        const EntryKind kind = Kind(index);
        unread_ += kind == EntryKind::Regular || kind == EntryKind::Unknown;
    }
    EndSort();  // sorted already: Sort has nothing left to do
    return whole;
}
const char* EntryList::RestAt(std::uint32_t position) const
{
    return rests_[position / NAME_CHUNK_BYTES].bytes + position % NAME_CHUNK_BYTES;
}

EntryKind EntryList::Kind(std::size_t index) const
{
    return static_cast<EntryKind>(*RestAt(records_[index].rest));
}

void EntryList::SetKind(std::size_t index, EntryKind kind)
{
    const std::uint32_t position = records_[index].rest;
    rests_[position / NAME_CHUNK_BYTES].bytes[position % NAME_CHUNK_BYTES] = static_cast<char>(kind);
}

std::uint32_t EntryList::HeldTag(std::size_t index) const
{
    const char* rest = RestAt(records_[index].rest) + 1;
    std::uint32_t tag;
    std::memcpy(&tag, rest + std::strlen(rest) + 1, sizeof tag);
    return tag;
}

const char* EntryList::Name(std::size_t index, char* buffer) const
{
    char* out = buffer;
    std::memcpy(out, prefix_, prefix_length_);
    out += prefix_length_;
    const std::uint64_t key = records_[index].key;
    for (std::size_t k = 0; k < KEY_BYTES; ++k) {
        const char byte = static_cast<char>(key >> (8 * (KEY_BYTES - 1 - k)));
        if (byte == '\0')
            break;
        *out++ = byte;
    }
    const char* rest = RestAt(records_[index].rest) + 1;
    const std::size_t rest_length = std::strlen(rest);
    std::memcpy(out, rest, rest_length + 1);
    return buffer;
}
