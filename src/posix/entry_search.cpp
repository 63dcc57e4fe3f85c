// The entry search on POSIX, in place of the Windows file search.
//
// Wildcards are the shell's for one file name (`*`, `?`, `[...]`, with
// fnmatch), matched against the pattern's last component; a leading dot is
// matched only by a dot in the pattern, and `.` and `..` never match. The
// directory part is taken literally. The listing is read when the search
// starts and visited in byte order of the names, which is the order of the
// shell's own expansion in the C locale. A last component without wildcards
// names one entry, looked up directly. In the last component, with
// wildcards or without, a backslash quotes the next character.
//
// Every listed entry is opened relative to a descriptor of the directory
// that was listed, so a directory renamed or replaced during the walk does
// not change which files the names resolve to. The entries to be opened are
// known once the listing is read; the prefetch (entry_prefetch.h) opens and
// reads them ahead of the walk.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pluck.h"
#include "posix/listing/entry_list.h"
#include "threads/cpu_budget.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/entry_prefetch.h"
#include "posix/read_ahead/listing_workers.h"
#include "posix/reading/read_entry.h"

namespace {

// In the last component a backslash quotes the next character, as the
// shell's would in an unquoted word: `x\*` names `x*`, `x\y` names `xy`, in a
// pattern with wildcards (fnmatch's own rule) and without alike. A backslash
// at the end quotes nothing and stands for itself, as in the shell.

// True when `text` ends in a backslash that quotes nothing.
bool EndsInLoneBackslash(const char* text)
{
    std::size_t trailing = 0;  // backslashes at the end
    for (const char* end = text + std::strlen(text); end > text && end[-1] == '\\'; --end)
        ++trailing;
    return trailing % 2 == 1;
}

// True when `text` holds a wildcard that no backslash quotes.
bool HasWildcard(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text == '\\' && text[1] != '\0')
            ++text;
        else if (*text == '*' || *text == '?' || *text == '[')
            return true;
    }
    return false;
}

// Standard output's own file, when it is a regular file: an entry that is
// that file is skipped, or the tool would read back what it wrote.
FileIdentity StandardOutputFile()
{
    FileIdentity output;
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode))
        output = {true, status.st_dev, status.st_ino};
    return output;
}

bool IsFile(const FileIdentity& file, dev_t device, ino_t inode)
{
    return file.known && file.device == device && file.inode == inode;
}

// The one stream open at a time; it is read through the walk's reader.
EntryStream open_stream;

}  // namespace

// Room for a path that a call takes: a longer one fails in the call with
// ENAMETOOLONG, so it fails here as it would there, before the call.
constexpr std::size_t PATH_BUFFER_BYTES = PATH_MAX;

// Nothing of the search is allocated but the listing's own memory and the
// prefetch: short of memory, the walk still starts and covers what it can,
// and it ends failed where it could not cover every entry; no allocation
// that fails throws where even the exception could not be had.
struct EntrySearch {
    // Pattern without wildcards in its last component: the one entry is the
    // pattern itself, opened as named, whatever it is.
    bool named = false;
    char named_path[PATH_BUFFER_BYTES] = {};  // the directory part and the unquoted name
    // The pattern's directory part, its last slash included; "." for the
    // working directory.
    char directory[PATH_BUFFER_BYTES] = {};
    char* match_copy = nullptr;  // the name pattern with a backslash added, malloc'd
    DIR* listing = nullptr;  // open for the length of the walk: entries are opened relative to it
    EntryList entries;       // the matching entries, in walk order
    std::size_t current = 0;  // always < entries.Count() while the walk runs
    bool listing_failed = false;  // the listing broke off after `entries`
    bool entries_lost = false;    // memory ran out for some of the entries, or to read them
    FileIdentity output;
    // What the readers scan for, ahead of the walk: the search string, and
    // the first regular file listed for the scan's sample.
    ScanPlan scan_plan;
    char sample_name[NAME_BUFFER_BYTES] = {};
    // The workers that read while the directory is listed (owned; null
    // while none run), and the entries listed before they started.
    ListingWorkers* listing_workers = nullptr;
    char* early_entries[LISTING_WORKERS_FROM_ENTRIES] = {};
    // Owned; null where the walk can read nothing: no entry was kept, or
    // memory ran out (`entries_lost` is then set, and the walk ends failed).
    EntryPrefetch* prefetch = nullptr;

    ~EntrySearch()
    {
        delete prefetch;  // before the directory it opens in
        delete listing_workers;
        if (listing != nullptr)
            closedir(listing);
        std::free(match_copy);
    }
};

namespace {

// The one search that is started at a time (pluck.h), in storage of its own.
alignas(EntrySearch) unsigned char search_storage[sizeof(EntrySearch)];
EntrySearch* started_search = nullptr;

void EndSearch()
{
    if (started_search != nullptr)
        started_search->~EntrySearch();
    started_search = nullptr;
}

// Copies `length` bytes of `text` into `buffer` (PATH_BUFFER_BYTES) with a
// NUL; false when they do not fit with it.
bool CopyPath(char* buffer, const char* text, std::size_t length)
{
    if (length >= PATH_BUFFER_BYTES)
        return false;
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

// Entry `ordinal` of the listing, stored at `stored`, may be read now: by the
// workers that read while the directory is listed, started once the
// listing has given enough names, where the process may use more than one
// CPU. The scan's sample is sealed before they start, from the first
// regular file listed.
void OfferToListingWorkers(EntrySearch* search, char* stored, std::size_t ordinal)
{
    const auto kind = static_cast<EntryKind>(stored[0]);
    if (kind != EntryKind::Regular && kind != EntryKind::Unknown)
        stored = nullptr;  // never opened through a wildcard, or standard output's own
    if (search->listing_workers != nullptr) {
        if (stored == nullptr)
            return;
        search->listing_workers->Offer(stored, static_cast<std::uint32_t>(ordinal));
        return;
    }
    if (ordinal >= LISTING_WORKERS_FROM_ENTRIES)
        return;  // no workers could be had: every entry is read at its turn
    search->early_entries[ordinal] = stored;
    if (ordinal + 1 < LISTING_WORKERS_FROM_ENTRIES)
        return;
    const std::size_t workers = ListingWorkersFor(UsableCpuCount());
    if (workers == 0)
        return;
    const int directory = dirfd(search->listing);
    SealSampleOf(directory, search->sample_name, search->output, search->scan_plan.search);
    search->listing_workers = new (std::nothrow) ListingWorkers(directory, search->output, search->scan_plan, workers);
    if (search->listing_workers == nullptr)
        return;
    for (std::size_t early = 0; early <= ordinal; ++early)
        if (search->early_entries[early] != nullptr)
            search->listing_workers->Offer(search->early_entries[early], static_cast<std::uint32_t>(early));
}

// Reads the directory and keeps the entries whose names match, in byte
// order of their names. Returns false when the directory cannot be read at
// all; one that memory was too short to read is read as a listing that
// lost its entries.
bool ReadListing(EntrySearch* search, const char* name_pattern)
{
    search->listing = opendir(search->directory);
    if (search->listing == nullptr) {
        if (errno != ENOMEM)
            return false;
        search->entries_lost = true;
        return true;
    }
    const int directory = dirfd(search->listing);
    struct stat directory_status;
    const dev_t device = fstat(directory, &directory_status) == 0 ? directory_status.st_dev : 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(search->listing);
        if (entry == nullptr) {
            search->listing_failed = errno != 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (fnmatch(name_pattern, name, FNM_PERIOD) != 0)
            continue;
        // Standard output's own file is known here by the listing's inode
        // where it can be trusted; the prefetch checks the opened file too.
        EntryKind kind = KindOfDirent(entry->d_type);
        if (kind == EntryKind::Regular && IsFile(search->output, device, entry->d_ino))
            kind = EntryKind::Excluded;
        char* stored;
        if (!search->entries.Add(name, kind, &stored)) {
            search->entries_lost = true;
            break;
        }
        if (search->sample_name[0] == '\0' && kind == EntryKind::Regular)
            std::memcpy(search->sample_name, name, std::strlen(name) + 1);  // Add took it: it fits
        OfferToListingWorkers(search, stored, search->entries.Count() - 1);
    }
    // The names are turned into their sort records here; the sort itself
    // runs once the readers are up, which help with it (StartSearch).
    const HeldEntry* held = nullptr;
    std::size_t held_count = 0;
    if (search->listing_workers != nullptr) {
        search->listing_workers->Finish();
        held = search->listing_workers->Held().data();
        held_count = search->listing_workers->Held().size();
    }
    if (!search->entries.MakeRecords(held, held_count))
        search->entries_lost = true;
    return true;
}

// The readers' work before their first entry: their part of the sort.
void HelpSortEntries(void* entries)
{
    static_cast<EntryList*>(entries)->HelpSort();
}

// A pattern whose last component has no wildcard names one entry, the
// pattern itself with its backslashes unquoted, opened as named whatever it
// is. False where it is too long for the calls or is not there.
bool StartNamed(EntrySearch* search, const char* pattern, std::size_t directory_length)
{
    if (!CopyPath(search->named_path, pattern, directory_length))
        return false;
    // The name unquoted, never longer than as given.
    char* out = search->named_path + directory_length;
    const char* const out_end = search->named_path + PATH_BUFFER_BYTES - 1;
    for (const char* text = pattern + directory_length; *text != '\0'; ++text) {
        if (*text == '\\' && text[1] != '\0')
            ++text;
        if (out == out_end)
            return false;  // too long for lstat too
        *out++ = *text;
    }
    *out = '\0';
    struct stat status;
    if (lstat(search->named_path, &status) != 0)
        return false;
    search->named = true;
    return true;
}

// Sets up `search` for `pattern`; false when the search cannot start.
bool StartSearch(EntrySearch* search, const char* pattern, const SearchString& search_string)
{
    search->scan_plan.search = search_string;
    search->scan_plan.sample_name = search->sample_name;
    search->scan_plan.tails_apart = StandardOutputIsTerminal();
    search->scan_plan.held_bytes = SLOT_BUFFER_BYTES;
    search->scan_plan.largest_file_bytes = LARGEST_READ_AHEAD_BYTES;
    const char* last_slash = std::strrchr(pattern, '/');
    const char* name_pattern = last_slash != nullptr ? last_slash + 1 : pattern;
    const auto directory_length = static_cast<std::size_t>(name_pattern - pattern);

    search->output = StandardOutputFile();
    if (!HasWildcard(name_pattern))
        return StartNamed(search, pattern, directory_length);

    if (directory_length == 0)
        std::strcpy(search->directory, ".");
    else if (!CopyPath(search->directory, pattern, directory_length))
        return false;  // too long for opendir too
    // fnmatch matches nothing with a lone backslash at the end: quoted, it
    // stands for itself.
    const char* match_pattern = name_pattern;
    if (EndsInLoneBackslash(name_pattern)) {
        const std::size_t length = std::strlen(name_pattern);
        search->match_copy = static_cast<char*>(std::malloc(length + 2));
        if (search->match_copy == nullptr) {
            search->entries_lost = true;  // no entry can be matched: none is covered
            return true;
        }
        std::memcpy(search->match_copy, name_pattern, length);
        std::memcpy(search->match_copy + length, "\\", 2);
        match_pattern = search->match_copy;
    }
    if (!ReadListing(search, match_pattern))
        return false;  // the directory cannot be read: the search does not start
    // No entry matched, or the listing broke off before one did (as when
    // the platform's search fails at its first call): the search does not
    // start. Entries that matched but could not be kept are another
    // matter: the walk covers what it can and ends failed.
    if (search->entries.Count() == 0) {
        search->entries.Sort();
        return search->entries_lost;
    }
    // The readers start while the entries are still unsorted, and help sort
    // them before they read: the order is whole before any entry is read.
    try {
        search->prefetch =
            new (std::nothrow) EntryPrefetch(dirfd(search->listing), search->entries, search->output,
                                             ReaderPrelude{HelpSortEntries, &search->entries}, &search->scan_plan);
    } catch (...) {
        search->prefetch = nullptr;  // its own set-up ran out of memory
    }
    search->entries.Sort();
    if (search->prefetch == nullptr)
        search->entries_lost = true;  // nothing to read with: none is covered
    return true;
}

}  // namespace

EntrySearch* FindFirstEntry(const char* pattern, const SearchString& search)
{
    EndSearch();
    started_search = new (search_storage) EntrySearch;
    if (!StartSearch(started_search, pattern, search)) {
        EndSearch();
        return nullptr;
    }
    return started_search;
}

bool FindNextEntry(EntrySearch* search)
{
    if (search->named || search->prefetch == nullptr || search->current + 1 >= search->entries.Count())
        return false;
    ++search->current;
    return true;
}

bool EntrySearchFailed(const EntrySearch* search)
{
    return search->listing_failed || search->entries_lost;
}

void CloseEntrySearch(EntrySearch* search)
{
    if (search == started_search)
        EndSearch();
}

EntryStream* OpenEntry(EntrySearch* search)
{
    open_stream = {};
    open_stream.reader = &WalkReader();
    if (search->named) {
        // Named on the command line: opened whatever it is (`/dev/stdin`).
        const int descriptor = open(search->named_path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (descriptor < 0)
            return nullptr;
        struct stat status;
        if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
            if (IsFile(search->output, status.st_dev, status.st_ino)) {
                close(descriptor);
                return nullptr;
            }
            open_stream.regular = true;
            open_stream.size = status.st_size;
        }
        open_stream.descriptor = descriptor;
        return &open_stream;
    }
    if (search->prefetch == nullptr)
        return nullptr;  // nothing can be read (see EntrySearch::prefetch)
    const EntryKind kind = search->entries.Kind(search->current);
    if (kind == EntryKind::Held) {
        // Read and scanned while the directory was listed: its tails are
        // all that is left.
        open_stream.first.data =
            search->listing_workers->TailsOf(search->entries.HeldTag(search->current), &open_stream.first.length);
        open_stream.first.ended = true;
        open_stream.first.scanned = true;
        return &open_stream;
    }
    if (kind != EntryKind::Regular && kind != EntryKind::Unknown)
        return nullptr;  // a directory yields nothing; a FIFO, socket or device is never opened; done or gone
    const std::size_t index = search->current;
    if (!search->prefetch->Take(index, &open_stream.first))
        return nullptr;  // gone, unreadable, or no longer a regular file
    open_stream.prefetch = search->prefetch;
    open_stream.index = index;
    return &open_stream;
}

void CloseEntry(EntryStream* stream)
{
    if (stream->prefetch != nullptr && started_search != nullptr && started_search->prefetch != nullptr)
        started_search->prefetch->Release(stream->index);
    else if (stream->descriptor >= 0)
        close(stream->descriptor);
    *stream = {};
}
