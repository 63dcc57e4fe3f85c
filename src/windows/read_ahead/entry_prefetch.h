// The Windows build's readers ahead of the walk, on the ring that both
// builds share (ring/): reader threads open and read the listed entries
// into the ring's slots, the walk takes them in order. Only whole files are
// handed over from a slot (a read that returned 0 proved the end); a file
// larger than its slot, or whose end was not proven, goes back to the walk,
// which opens it at its turn and reads it from its first byte, as with one
// thread. What is written, in which order, and the status are the same
// whatever the readers' number.
//
// Where the walk asks for it (WindowsScanPlan), the readers also scan what
// they read: an entry read whole, from the one handle its reader opened,
// is handed over as its tails alone, or as its first tails and a stream of
// the rest (output/tail_stream.h), and the walk's thread only writes them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "scan/scan.h"
#include "windows/reading/read_entry.h"

// The first read of an entry: a file of at most this many bytes is handed
// over whole from its slot.
inline constexpr std::size_t WINDOWS_SLOT_BYTES = 28 * 1024;
// A slot's buffer: the first read and the second, which proves the end.
inline constexpr std::size_t WINDOWS_SLOT_BUFFER_BYTES = WINDOWS_SLOT_BYTES + 4 * 1024;
// Entries read ahead at most.
inline constexpr std::size_t WINDOWS_PREFETCH_SLOTS = 256;
// Readers start only for at least this many entries (from two where the
// folder's files are larger than a slot), and at most this many run.
inline constexpr std::size_t WINDOWS_READERS_FROM_ENTRIES = 256;
inline constexpr std::size_t WINDOWS_READERS_LIMIT = 12;

// Where the readers scan what they read, not only read it. A reader scans
// a file whole in its slot; a file larger than its slot, of any size, it
// reads itself, from the handle it opened, with ReadFile in blocks
// translated as the walk's reading translates them, and scans. The entry's tails are handed over in
// its slot, in the held form of output/output.h: back to back, or each behind its
// length where `tails_apart`; they are the scan's own bytes, every LF a LF,
// which the walk's write translates as it translates any tail. An entry
// whose tails pass `held_bytes` (at most a slot's buffer) is streamed: the
// slot holds its first tails, and the walk takes the rest with NextTails
// as the reader scans them. Where it cannot be (the stream's memory could
// not be had, a file of `largest_streamed_bytes` or more), or its read
// fails before any of it is handed over, it is given back with nothing of
// it kept: the walk opens and reads it at its turn. The prefetch seals the scan's sample (scan.h), from the
// first bytes of `sample_path`, before any reader starts.
struct WindowsScanPlan {
    SearchString search = {};
    // The first file listed (not a directory): its first bytes give the
    // scan's sample, and its size as the listing gave it (`sample_bytes`)
    // tells whether the folder's files are larger than a slot. nullptr:
    // none.
    const wchar_t* sample_path = nullptr;
    std::uint64_t sample_bytes = 0;
    bool tails_apart = false;  // each tail to be written on its own (a console)
    std::size_t held_bytes = 0;
    std::uint64_t largest_streamed_bytes = 0;
};

// The tool's own plan's sizes. A file of 64 MiB or more is read whole by a
// reader where its tails fit its slot (the Windows walk splits no file, and
// a reader a file frees the walk to write), but not streamed: a stream of
// its dense tails took longer than the walk's own reading of them
// (docs/benchmarks.md, the Windows build).
inline constexpr std::size_t WINDOWS_SCAN_PLAN_HELD_BYTES = WINDOWS_SLOT_BUFFER_BYTES;
inline constexpr std::uint64_t WINDOWS_SCAN_PLAN_LARGEST_STREAMED_BYTES = 64 * 1024 * 1024;

// The readers the tool starts for `entries` entries on `cpus` CPUs: none
// with one CPU, or below WINDOWS_READERS_FROM_ENTRIES unless `larger_files`
// (the folder's files are larger than a slot: from two entries), and never
// more than the entries.
std::size_t AutomaticReaders(std::size_t entries, std::size_t cpus, bool larger_files = false);

// Whether a folder whose first file has `sample_bytes` bytes is taken for
// one of files larger than a slot, each read and scanned whole by a reader.
inline bool IsFolderOfLargerFiles(const WindowsScanPlan* plan)
{
    return plan != nullptr && plan->sample_path != nullptr && plan->sample_bytes > WINDOWS_SLOT_BYTES;
}

// One entry as the prefetch hands it over.
struct PrefetchedSlot {
    const char* data = nullptr;  // the whole entry, already translated as a text-mode read
    std::size_t length = 0;
    // Scanned by its reader: `data` holds the entry's tails, held as the
    // plan said (WindowsScanPlan), not its bytes.
    bool scanned = false;
    // Scanned, and only its first tails in `data`: the rest come from
    // NextTails.
    bool streamed = false;
};

class WindowsPrefetch final : public TailsAhead {
public:
    // `paths`: `count` null-terminated paths, in walk order, that outlive
    // the prefetch. Starts up to `readers` threads (fewer, or none, where
    // they cannot be had: every entry is then opened at its turn). With
    // `scan_plan`, which outlives the prefetch, the readers (never the
    // walk's thread) scan what they read as the plan says.
    WindowsPrefetch(const wchar_t* const* paths, std::size_t count, std::size_t readers,
                    const WindowsScanPlan* scan_plan = nullptr);
    ~WindowsPrefetch();  // stops and joins every reader
    WindowsPrefetch(const WindowsPrefetch&) = delete;
    WindowsPrefetch& operator=(const WindowsPrefetch&) = delete;

    // The readers running.
    std::size_t Readers() const;

    enum class Taken { Skip, FromSlot, OpenAtTurn };
    // Entry `index`, in order (earlier ones are given back): Skip when it
    // cannot be opened or must not be read; FromSlot with its bytes, or its
    // tails, in `slot` (valid until the next Take or the end); OpenAtTurn when the
    // walk is to open it itself.
    Taken Take(std::size_t index, PrefetchedSlot* slot);

    // After a Take that handed over entry `index` streamed: the next part
    // of its tails, in the held form, valid until the next call; false at
    // the end of them. An entry not written to its end is given up at the
    // next Take or the end of the prefetch, and its reader stops.
    bool NextTails(std::size_t index, const char** data, std::size_t* length) override;

    struct State;

private:
    State* state_;
};
