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
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pluck.h"

namespace {

// What the listing says an entry is, learnt before it is opened.
enum class EntryKind { Regular, Directory, Special, Unknown };

struct ListedEntry {
    std::size_t name_offset;  // into EntrySearch::names, a null-terminated name
    EntryKind kind;
};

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

// The name that a last component without wildcards stands for.
std::string Unquoted(const char* text)
{
    std::string name;
    for (; *text != '\0'; ++text) {
        if (*text == '\\' && text[1] != '\0')
            ++text;
        name += *text;
    }
    return name;
}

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

// The entry that OpenEntry opened last, when fstat showed a regular file:
// a short read that stops exactly at the size it had then is its end, so
// the scan needs no further read that could only return 0 (one system call
// a file saved, some 6% of a walk over many small files). Any other short
// read is read past as usual: some file systems return them mid-file, and
// some report sizes that are not the content's (/proc says 0).
struct RegularEntry {
    int descriptor = -1;  // -1: no such entry open
    off_t size = 0;       // as fstat saw it at the open
    off_t consumed = 0;   // bytes read so far
    bool ended = false;   // a short read ended exactly at `size`
};
RegularEntry open_regular_entry;

}  // namespace

struct EntrySearch {
    // Pattern without wildcards in its last component: the one entry is the
    // pattern itself, opened as named, whatever it is.
    bool named = false;
    const char* pattern = nullptr;  // for a named entry: `named_path`
    std::string named_path;         // the directory part and the unquoted name
    // The pattern's directory part, its last slash included; empty for the
    // working directory.
    std::string directory;
    std::vector<char> names;  // every listed name, each null-terminated
    std::vector<ListedEntry> entries;
    std::size_t current = 0;  // always < entries.size() while the walk runs
    bool listing_failed = false;  // the listing broke off after `entries`
    mutable std::string path;     // scratch for OpenEntry
};

namespace {

// Reads the directory and keeps the entries whose names match. Returns
// false when the directory cannot be read at all.
bool ReadListing(EntrySearch* search, const char* name_pattern)
{
    DIR* directory = opendir(search->directory.empty() ? "." : search->directory.c_str());
    if (directory == nullptr)
        return false;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(directory);
        if (entry == nullptr) {
            search->listing_failed = errno != 0;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (fnmatch(name_pattern, name, FNM_PERIOD) != 0)
            continue;
        search->entries.push_back({search->names.size(), KindOfDirent(entry->d_type)});
        search->names.insert(search->names.end(), name, name + std::strlen(name) + 1);
    }
    closedir(directory);
    const char* names = search->names.data();
    std::sort(search->entries.begin(), search->entries.end(),
              [names](const ListedEntry& a, const ListedEntry& b) {
                  return std::strcmp(names + a.name_offset, names + b.name_offset) < 0;
              });
    return true;
}

}  // namespace

EntrySearch* FindFirstEntry(const char* pattern)
{
    const char* last_slash = std::strrchr(pattern, '/');
    const char* name_pattern = last_slash != nullptr ? last_slash + 1 : pattern;

    auto* search = new EntrySearch;
    search->pattern = pattern;
    if (!HasWildcard(name_pattern)) {
        const std::string name = Unquoted(name_pattern);
        search->named_path.assign(pattern, name_pattern);
        search->named_path += name;
        search->pattern = search->named_path.c_str();
        struct stat status;
        if (lstat(search->pattern, &status) != 0) {
            delete search;
            return nullptr;
        }
        search->named = true;
        search->names.assign(name.c_str(), name.c_str() + name.size() + 1);
        search->entries.push_back({0, EntryKind::Unknown});
        return search;
    }

    search->directory.assign(pattern, name_pattern);
    // fnmatch matches nothing with a lone backslash at the end: quoted, it
    // stands for itself.
    const std::string match_pattern = std::string(name_pattern) + (EndsInLoneBackslash(name_pattern) ? "\\" : "");
    if (!ReadListing(search, match_pattern.c_str()) || search->entries.empty()) {
        delete search;  // no entry matched: the search does not start
        return nullptr;
    }
    return search;
}

bool FindNextEntry(EntrySearch* search)
{
    if (search->current + 1 >= search->entries.size())
        return false;
    ++search->current;
    return true;
}

bool EntrySearchFailed(const EntrySearch* search)
{
    return search->listing_failed;
}

void CloseEntrySearch(EntrySearch* search)
{
    delete search;
}

const char* EntryName(const EntrySearch* search)
{
    return search->names.data() + search->entries[search->current].name_offset;
}

std::FILE* OpenEntry(const EntrySearch* search)
{
    open_regular_entry = {};
    int descriptor = -1;
    if (search->named) {
        // Named on the command line: opened whatever it is (`/dev/stdin`).
        descriptor = open(search->pattern, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    } else {
        const ListedEntry& entry = search->entries[search->current];
        search->path.assign(search->directory);
        search->path.append(EntryName(search));
        EntryKind kind = entry.kind;
        if (kind == EntryKind::Unknown) {
            struct stat status;
            if (stat(search->path.c_str(), &status) != 0)
                return nullptr;  // a dangling link, or gone since the listing
            kind = S_ISREG(status.st_mode) ? EntryKind::Regular : EntryKind::Special;
        }
        // A directory yields nothing; a FIFO, socket or device reached through
        // a wildcard is never opened: opening one can block or have effects.
        if (kind != EntryKind::Regular)
            return nullptr;
        // O_NONBLOCK: should the entry have become a FIFO since the listing,
        // the open does not wait for a writer; fstat then turns it away.
        descriptor = open(search->path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        if (descriptor >= 0) {
            struct stat status;
            if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
                close(descriptor);
                return nullptr;
            }
            open_regular_entry = {descriptor, status.st_size, 0, false};
        }
    }
    if (descriptor < 0)
        return nullptr;
    std::FILE* stream = fdopen(descriptor, "r");
    if (stream == nullptr) {
        close(descriptor);
        open_regular_entry = {};
    }
    return stream;
}

// POSIX text mode translates nothing: read(2) on the descriptor gives the
// file's own bytes without a copy through the stream's buffer. The stream
// has had no reads of its own, so none of its bytes are lost.
std::size_t ReadStreamBlock(std::FILE* stream, char* buffer, std::size_t capacity)
{
    const int descriptor = fileno(stream);
    RegularEntry* regular = descriptor == open_regular_entry.descriptor ? &open_regular_entry : nullptr;
    if (regular != nullptr && regular->ended)
        return 0;
    for (;;) {
        const ssize_t got = read(descriptor, buffer, capacity);
        if (got >= 0) {
            if (regular != nullptr) {
                regular->consumed += got;
                regular->ended = static_cast<std::size_t>(got) < capacity && regular->consumed == regular->size;
            }
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR)
            return 0;
    }
}
