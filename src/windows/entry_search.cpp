// The entry search on Windows: FindFirstFileExW and FindNextFileW, whose
// wildcards, case rules and order of entries are the file system's own.
//
// An entry is opened inside the pattern's directory: the directory part of
// the pattern (up to its last `\` or `/`, or a drive `C:`) joined with the
// entry's bare name, so that `logs\*.txt` scans the files in `logs` and not
// their namesakes in the working directory.
//
// A pattern whose full form is too long for MAX_PATH goes to FindFirstFileExW
// in its `\\?\` form (windows/long_path.h), as an entry's path goes to
// CreateFileW (OpenEntryStream); any other goes exactly as it stands.
#include <cwchar>

#include <windows.h>

#include "pluck.h"
#include "windows/long_path.h"
#include "windows/read_entry.h"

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

}  // namespace

EntrySearch* FindFirstEntry(const wchar_t* pattern)
{
    EntrySearch* search = &the_search;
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
    return search;
}

bool FindNextEntry(EntrySearch* search)
{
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
    FindClose(search->handle);
    search->handle = INVALID_HANDLE_VALUE;
}

EntryStream* OpenEntry(EntrySearch* search)
{
    static EntryStream the_stream;  // at most one is open at a time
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
    CloseEntryStream(*stream);
}
