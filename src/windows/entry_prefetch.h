// The Windows build's readers ahead of the walk, on the ring that both
// builds share (ring/): reader threads open and read the listed entries
// into the ring's slots, the walk takes them in order. Only whole files are
// handed over from a slot (a read that returned 0 proved the end); a file
// larger than its slot, or whose end was not proven, goes back to the walk,
// which opens it at its turn and reads it from its first byte, as with one
// thread. The readers only open, check and read: what is written, in which
// order, and the status are the same whatever their number.
#pragma once

#include <cstddef>

// The first read of an entry: a file of at most this many bytes is handed
// over whole from its slot.
inline constexpr std::size_t WINDOWS_SLOT_BYTES = 28 * 1024;
// Entries read ahead at most.
inline constexpr std::size_t WINDOWS_PREFETCH_SLOTS = 256;
// Readers start only for at least this many entries, and at most this many
// run (as on POSIX).
inline constexpr std::size_t WINDOWS_READERS_FROM_ENTRIES = 256;
inline constexpr std::size_t WINDOWS_READERS_LIMIT = 12;

// The CPUs the process may use: its affinity, narrowed by a job object's
// hard CPU rate limit where one is set.
std::size_t UsableCpuCount();

// The readers the tool starts for `entries` entries on `cpus` CPUs: none
// below WINDOWS_READERS_FROM_ENTRIES or with one CPU.
std::size_t AutomaticReaders(std::size_t entries, std::size_t cpus);

// One entry as the prefetch hands it over.
struct PrefetchedSlot {
    const char* data = nullptr;  // the whole entry, already translated as a text-mode read
    std::size_t length = 0;
};

class WindowsPrefetch {
public:
    // `paths`: `count` null-terminated paths, in walk order, that outlive
    // the prefetch. Starts up to `readers` threads (fewer, or none, where
    // they cannot be had: every entry is then opened at its turn).
    WindowsPrefetch(const wchar_t* const* paths, std::size_t count, std::size_t readers);
    ~WindowsPrefetch();  // stops and joins every reader
    WindowsPrefetch(const WindowsPrefetch&) = delete;
    WindowsPrefetch& operator=(const WindowsPrefetch&) = delete;

    // The readers running.
    std::size_t Readers() const;

    enum class Taken { Skip, FromSlot, OpenAtTurn };
    // Entry `index`, in order (earlier ones are given back): Skip when it
    // cannot be opened or must not be read; FromSlot with its bytes in
    // `slot` (valid until the next Take or the end); OpenAtTurn when the
    // walk is to open it itself.
    Taken Take(std::size_t index, PrefetchedSlot* slot);

    struct State;

private:
    State* state_;
};
