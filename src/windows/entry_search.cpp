// The entry search on Windows: FindFirstFileExW and FindNextFileW, whose
// wildcards, case rules and order of entries are the file system's own.
//
// An entry is opened inside the pattern's directory: the directory part of
// the pattern (up to its last `\` or `/`, or a drive `C:`) joined with the
// entry's bare name, so that `logs\*.txt` scans the files in `logs` and not
// their namesakes in the working directory.
//
// A pattern whose full form is too long for MAX_PATH goes to FindFirstFileExW
// in its `\\?\` form (windows/opening/long_path.h), as an entry's path goes to
// CreateFileW (OpenEntryStream); any other goes exactly as it stands.
//
// Where the process may use more than one CPU, the whole listing is read
// first (the same names in the same order, and a FindNextFileW that fails
// mid-listing still ends the walk failed after the entries before it), so
// that reader threads can open and read the entries ahead of the walk
// (windows/read_ahead/entry_prefetch.h), and scan them there: the walk then only
// writes the tails they hand over. With one CPU the walk lists and opens
// one entry at a time.
#include <cstdint>
#include <cwchar>
#include <new>
#include <vector>

#include <windows.h>

#include "threads/cpu_budget.h"
#include "pluck.h"
#include "windows/read_ahead/entry_prefetch.h"
#include "windows/opening/long_path.h"
#include "windows/reading/read_entry.h"

namespace {

// The longest path that the wide file calls accept, its null counted.
constexpr std::size_t PATH_BUFFER_CHARS = LONG_PATH_BUFFER_CHARS;

}  // namespace

struct EntrySearch {
    HANDLE handle = INVALID_HANDLE_VALUE;  // valid while the search runs
    WIN32_FIND_DATAW record = {};
    std::size_t directory_length = 0;  // chars of `path` that hold the directory part
    bool failed = false;  // FindNextFileW ended on a code other than ERROR_NO_MORE_FILES
    // The pattern's directory part, then the current entry's name (OpenEntry).
    mutable wchar_t path[PATH_BUFFER_CHARS] = {};
    wchar_t long_pattern[LONG_PATH_BUFFER_CHARS] = {};  // the pattern's `\\?\` form, where it is long

    // The whole listing, where it was read first: each entry's path (the
    // directory part and its name; nullptr for one too long to open), and
    // the entry the walk is at.
    bool listed = false;
    std::vector<wchar_t> path_chars;
    std::vector<std::size_t> path_starts;  // SIZE_MAX: too long
    std::vector<const wchar_t*> paths;
    std::size_t index = 0;
    bool listing_failed = false;
    // What the readers scan for: the search string, and the first file
    // listed (not a directory) for the scan's sample and the folder's size.
    WindowsScanPlan scan_plan;
    std::size_t sample_index = NO_SAMPLE;
    WindowsPrefetch* prefetch = nullptr;

    static constexpr std::size_t NO_SAMPLE = static_cast<std::size_t>(-1);
};

namespace {

// One run starts one search at most.
EntrySearch the_search;

// Length of the pattern's directory part: up to and including its last
// separator, or the colon of a leading drive; 0 when there is none.
std::size_t DirectoryPartLength(const wchar_t* pattern)
{
    std::size_t length = 0;
    for (std::size_t i = 0; pattern[i] != L'\0'; ++i) {
        if (pattern[i] == L'\\' || pattern[i] == L'/' || (i == 1 && pattern[i] == L':'))
            length = i + 1;
    }
    return length;
}

constexpr std::size_t TOO_LONG = static_cast<std::size_t>(-1);

// Adds the record's entry to the listing.
void ListRecord(EntrySearch* search)
{
    const wchar_t* name = search->record.cFileName;
    const std::size_t name_length = std::wcslen(name);
    if (name_length >= PATH_BUFFER_CHARS - search->directory_length) {
        search->path_starts.push_back(TOO_LONG);
        return;
    }
    const std::size_t start = search->path_chars.size();
    search->path_chars.insert(search->path_chars.end(), search->path, search->path + search->directory_length);
    search->path_chars.insert(search->path_chars.end(), name, name + name_length + 1);
    search->path_starts.push_back(start);
    const WIN32_FIND_DATAW& record = search->record;
    if (search->sample_index == EntrySearch::NO_SAMPLE && (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        search->sample_index = search->path_starts.size() - 1;
        search->scan_plan.sample_bytes = (static_cast<std::uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
    }
}

// Reads the rest of the listing, and starts the readers where they pay.
// Memory that runs out ends the listing there, failed: the entries listed
// before it are walked.
void ListWhole(EntrySearch* search, std::size_t cpus)
{
    search->listed = true;
    try {
        ListRecord(search);
        while (FindNextFileW(search->handle, &search->record) != 0)
            ListRecord(search);
        search->listing_failed = GetLastError() != ERROR_NO_MORE_FILES;
    } catch (...) {
        search->listing_failed = true;
    }
    FindClose(search->handle);
    search->handle = INVALID_HANDLE_VALUE;
    try {
        search->paths.reserve(search->path_starts.size());
    } catch (...) {
        search->listing_failed = true;
        search->path_starts.clear();  // no room for the paths: nothing is walked
        return;
    }
    for (const std::size_t start : search->path_starts)
        search->paths.push_back(start == TOO_LONG ? nullptr : search->path_chars.data() + start);
    if (search->sample_index != EntrySearch::NO_SAMPLE)
        search->scan_plan.sample_path = search->paths[search->sample_index];
    const std::size_t readers = AutomaticReaders(search->paths.size(), cpus, IsFolderOfLargerFiles(&search->scan_plan));
    if (readers > 0)
        search->prefetch = new (std::nothrow)
            WindowsPrefetch(search->paths.data(), search->paths.size(), readers, &search->scan_plan);
}

}  // namespace

EntrySearch* FindFirstEntry(const wchar_t* pattern, const SearchString& search_string)
{
    EntrySearch* search = &the_search;
    search->scan_plan.search = search_string;
    search->scan_plan.tails_apart = StandardOutputIsTerminal();  // as the output decides (output/output.cpp)
    search->scan_plan.held_bytes = WINDOWS_SCAN_PLAN_HELD_BYTES;
    search->scan_plan.largest_streamed_bytes = WINDOWS_SCAN_PLAN_LARGEST_STREAMED_BYTES;
    // The names alone (no short 8.3 name is asked for: only cFileName is
    // read), fetched in large batches; the matching and the order are the
    // file system's, as with FindFirstFileW.
    search->handle = FindFirstFileExW(LongPathForm(pattern, search->long_pattern), FindExInfoBasic, &search->record,
                                      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (search->handle == INVALID_HANDLE_VALUE)
        return nullptr;
    search->failed = false;
    search->directory_length = DirectoryPartLength(pattern);
    if (search->directory_length >= PATH_BUFFER_CHARS)
        search->directory_length = PATH_BUFFER_CHARS;  // no entry fits: OpenEntry skips all
    else
        std::wmemcpy(search->path, pattern, search->directory_length);
    const std::size_t cpus = UsableCpuCount();
    if (cpus > 1)
        ListWhole(search, cpus);
    return search;
}

bool FindNextEntry(EntrySearch* search)
{
    if (search->listed) {
        if (search->index + 1 < search->paths.size()) {
            ++search->index;
            return true;
        }
        search->index = search->paths.size();
        search->failed = search->listing_failed;
        return false;
    }
    if (FindNextFileW(search->handle, &search->record) != 0)
        return true;
    // Straight away: any other call may overwrite the code.
    search->failed = GetLastError() != ERROR_NO_MORE_FILES;
    return false;
}

bool EntrySearchFailed(const EntrySearch* search)
{
    return search->failed;
}

void CloseEntrySearch(EntrySearch* search)
{
    delete search->prefetch;  // joins every reader
    search->prefetch = nullptr;
    if (search->handle != INVALID_HANDLE_VALUE)
        FindClose(search->handle);
    search->handle = INVALID_HANDLE_VALUE;
}

EntryStream* OpenEntry(EntrySearch* search)
{
    static EntryStream the_stream;  // at most one is open at a time
    // Static, not on the stack (the Windows default stack is 1 MiB), and
    // over memory of the program's own: it can always be had.
    alignas(64) static char read_memory[READ_BLOCK_BYTES + 3 * 64 * 1024];
    static ReadBuffer the_buffer(read_memory, sizeof read_memory);
    the_stream.buffer = &the_buffer;
    if (search->listed) {
        if (search->index >= search->paths.size() || search->paths[search->index] == nullptr)
            return nullptr;  // none, or longer than any path the open accepts
        if (search->prefetch != nullptr) {
            PrefetchedSlot slot;
            switch (search->prefetch->Take(search->index, &slot)) {
            case WindowsPrefetch::Taken::Skip:
                return nullptr;
            case WindowsPrefetch::Taken::FromSlot:
                the_stream.file = nullptr;
                the_stream.slot_data = slot.data;
                the_stream.slot_length = slot.length;
                the_stream.scanned = slot.scanned;
                the_stream.tails_apart = search->scan_plan.tails_apart;
                the_stream.streamed_from = slot.streamed ? search->prefetch : nullptr;
                the_stream.index = search->index;
                return &the_stream;
            case WindowsPrefetch::Taken::OpenAtTurn:
                break;
            }
        }
        if (!OpenEntryStream(search->paths[search->index], the_stream))
            return nullptr;
        return &the_stream;
    }
    const wchar_t* name = search->record.cFileName;
    const std::size_t name_length = std::wcslen(name);
    if (name_length >= PATH_BUFFER_CHARS - search->directory_length)
        return nullptr;  // longer than any path the open accepts
    std::wmemcpy(search->path + search->directory_length, name, name_length + 1);
    if (!OpenEntryStream(search->path, the_stream))
        return nullptr;
    return &the_stream;
}

void CloseEntry(EntryStream* stream)
{
    if (stream->file != nullptr)
        CloseEntryStream(*stream);
}
