// The Windows filler of the ring (entry_prefetch.h): CreateFileW with the
// walk's own flags and share mode, GetFileType (a file on disk only), two
// ReadFile calls into the slot, and the text-mode translation of the slot.
//
// The translation runs in the reader, not when the slot is taken: the walk's
// thread is the one serial part, and a reader translates beside it. A slot
// only ever holds a whole file (its end proven), so the reader translates it
// as the end of the entry: a CR as its last byte stays, and no CR is held
// back across a slot's end; a byte 26 ends the entry there. A file that is
// not whole in its slot is not translated at all: the walk reads it from its
// first byte.
#include "windows/entry_prefetch.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <vector>

#include <windows.h>

#include "ring/hand_off.h"
#include "ring/slot_ring.h"
#include "thread_stack.h"
#include "windows/long_path.h"
#include "windows/text_mode.h"

namespace {

// The second read, just past the first: it proves the end of a file that
// fits the first.
constexpr std::size_t TAIL_BYTES = 4 * 1024;
constexpr std::size_t SLOT_BUFFER_BYTES = WINDOWS_SLOT_BYTES + TAIL_BYTES;
constexpr std::size_t LARGEST_BATCH = 32;

// An open that another moment can mend: the walk opens it at its turn.
bool OpenMayBeRetried(DWORD error)
{
    return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_OUTOFMEMORY;
}

}  // namespace

struct WindowsPrefetch::State {
    const wchar_t* const* paths = nullptr;
    std::size_t count = 0;
    ring::SlotRing ring;
    ring::HandOff hand_off;
    char* slab = nullptr;
    std::vector<HANDLE> threads;

    // ring::HandOff's view of the readers.
    bool AwaitEntry(std::size_t index)
    {
        if (threads.empty())
            return false;
        ring.AwaitDone(index);
        return true;
    }
    void FreeSlot(std::size_t index) { ring.Free(index); }
    const ring::Slot& SlotOf(std::size_t index) { return ring.SlotOf(index); }

    void Fill(std::size_t index, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS]);
};

// Opens, checks and reads entry `index` into its slot, and publishes it.
void WindowsPrefetch::State::Fill(std::size_t index, wchar_t (&long_path)[LONG_PATH_BUFFER_CHARS])
{
    ring::Slot& slot = ring.SlotOf(index);
    if (paths[index] == nullptr) {  // longer than any path the open accepts: skipped
        ring.Publish(index, ring::Outcome::Refused);
        return;
    }
    // As the walk opens an entry (OpenEntryStream): shared for reading only,
    // so that a file another process holds open for writing is not opened.
    HANDLE file = CreateFileW(LongPathForm(paths[index], long_path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ring.Publish(index, OpenMayBeRetried(GetLastError()) ? ring::Outcome::Deferred : ring::Outcome::Refused);
        return;
    }
    // A device (`aux.txt`), a pipe: never read, as at the walk's open.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        ring.Publish(index, ring::Outcome::Refused);
        return;
    }
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) == 0 || size.QuadPart > static_cast<LONGLONG>(WINDOWS_SLOT_BYTES)) {
        CloseHandle(file);
        ring.Publish(index, ring::Outcome::Deferred);
        return;
    }
    DWORD first = 0;
    DWORD second = 0;
    const bool first_read = ReadFile(file, slot.buffer, WINDOWS_SLOT_BYTES, &first, nullptr) != 0;
    const bool second_read =
        first_read && ReadFile(file, slot.buffer + first, TAIL_BYTES, &second, nullptr) != 0;
    CloseHandle(file);
    // Only a read that returned 0 proves the end.
    slot.ended = first_read && second_read && second == 0;
    if (!slot.ended) {
        ring.Publish(index, ring::Outcome::Deferred);
        return;
    }
    const ReadTranslation translated = TextModeKernels().front()->translate_read(slot.buffer, first, true);
    slot.length = translated.length;
    ring.Publish(index, ring::Outcome::Ready);
}

namespace {

DWORD WINAPI ReaderMain(void* argument)
{
    auto& state = *static_cast<WindowsPrefetch::State*>(argument);
    // Per reader: the `\\?\` form of a long path.
    using LongPath = wchar_t[LONG_PATH_BUFFER_CHARS];
    std::unique_ptr<LongPath[]> long_path(new (std::nothrow) LongPath[1]);
    std::size_t first;
    std::size_t count;
    while (state.ring.ClaimBatch(&first, &count))
        for (std::size_t index = first; index < first + count; ++index) {
            if (long_path == nullptr)
                state.ring.Publish(index, ring::Outcome::Deferred);
            else
                state.Fill(index, long_path[0]);
        }
    return 0;
}

}  // namespace

std::size_t UsableCpuCount()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::size_t cpus = 1;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0)
        cpus = static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process)));
    // A job object's hard cap: CpuRate is in hundredths of a percent of all
    // the machine's processors.
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate = {};
    if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof(rate), nullptr) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE) != 0 &&
        (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) != 0) {
        SYSTEM_INFO system_info;
        GetSystemInfo(&system_info);
        const std::size_t capped =
            (static_cast<std::size_t>(rate.CpuRate) * system_info.dwNumberOfProcessors + 9999) / 10000;
        cpus = std::clamp<std::size_t>(capped, 1, cpus);
    }
    return cpus;
}

std::size_t AutomaticReaders(std::size_t entries, std::size_t cpus)
{
    if (entries < WINDOWS_READERS_FROM_ENTRIES || cpus <= 1)
        return 0;
    return std::min(cpus, WINDOWS_READERS_LIMIT);
}

WindowsPrefetch::WindowsPrefetch(const wchar_t* const* paths, std::size_t count, std::size_t readers)
    : state_(new State)
{
    State& state = *state_;
    state.paths = paths;
    state.count = count;
    state.hand_off = ring::HandOff(count);
    if (readers == 0 || count == 0 || !state.ring.Make(std::min(count, WINDOWS_PREFETCH_SLOTS)))
        return;
    const std::size_t slots = state.ring.Count();
    state.slab = static_cast<char*>(
        VirtualAlloc(nullptr, slots * SLOT_BUFFER_BYTES, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (state.slab == nullptr) {
        state.ring.Clear();
        return;
    }
    for (std::size_t i = 0; i < slots; ++i)
        state.ring.SlotOf(i).buffer = state.slab + i * SLOT_BUFFER_BYTES;
    state.ring.PlanReaders(count, readers, UsableCpuCount(), LARGEST_BATCH);
    try {
        state.threads.reserve(readers);
    } catch (...) {
        readers = 0;
    }
    for (std::size_t i = 0; i < readers; ++i) {
        // A stack of the tool's own size, reserved (not committed).
        HANDLE thread =
            CreateThread(nullptr, THREAD_STACK_BYTES, ReaderMain, &state, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr)
            break;
        state.threads.push_back(thread);
    }
    if (state.threads.empty()) {  // no thread: every entry opened at its turn
        VirtualFree(state.slab, 0, MEM_RELEASE);
        state.slab = nullptr;
        state.ring.Clear();
    }
}

WindowsPrefetch::~WindowsPrefetch()
{
    State& state = *state_;
    if (!state.threads.empty()) {
        state.ring.Stop();
        for (HANDLE thread : state.threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        state.threads.clear();
    }
    if (state.slab != nullptr)
        VirtualFree(state.slab, 0, MEM_RELEASE);
    delete state_;
}

std::size_t WindowsPrefetch::Readers() const
{
    return state_->threads.size();
}

WindowsPrefetch::Taken WindowsPrefetch::Take(std::size_t index, PrefetchedSlot* slot)
{
    State& state = *state_;
    *slot = {};
    const ring::Slot* filled;
    switch (state.hand_off.Take(state, index, &filled)) {
    case ring::Turn::Skip:
        return Taken::Skip;
    case ring::Turn::OpenAtTurn:
        return Taken::OpenAtTurn;
    case ring::Turn::FromSlot:
        break;
    }
    slot->data = filled->buffer;
    slot->length = filled->length;
    return Taken::FromSlot;
}
