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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pluck.h"
#include "posix/entry_list.h"
#include "posix/entry_prefetch.h"
#include "posix/read_entry.h"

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

// The one stream open at a time.
EntryStream open_stream;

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
    DIR* listing = nullptr;  // open for the length of the walk: entries are opened relative to it
    EntryList entries;       // the matching entries, in walk order; a named entry's name alone
    std::size_t current = 0;  // always < entries.Count() while the walk runs
    bool listing_failed = false;  // the listing broke off after `entries`
    FileIdentity output;
    std::unique_ptr<EntryPrefetch> prefetch;

    ~EntrySearch()
    {
        prefetch.reset();  // before the directory it opens in
        if (listing != nullptr)
            closedir(listing);
    }
};

namespace {

// Reads the directory and keeps the entries whose names match, in byte
// order of their names. Returns false when the directory cannot be read at
// all.
bool ReadListing(EntrySearch* search, const char* name_pattern)
{
    search->listing = opendir(search->directory.empty() ? "." : search->directory.c_str());
    if (search->listing == nullptr)
        return false;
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
        if (!search->entries.Add(name, kind)) {
            search->listing_failed = true;
            break;
        }
    }
    if (!search->entries.Finish())
        search->listing_failed = true;
    return true;
}

}  // namespace

EntrySearch* FindFirstEntry(const char* pattern)
{
    const char* last_slash = std::strrchr(pattern, '/');
    const char* name_pattern = last_slash != nullptr ? last_slash + 1 : pattern;

    auto search = std::make_unique<EntrySearch>();
    search->pattern = pattern;
    search->output = StandardOutputFile();
    if (!HasWildcard(name_pattern)) {
        const std::string name = Unquoted(name_pattern);
        search->named_path.assign(pattern, name_pattern);
        search->named_path += name;
        search->pattern = search->named_path.c_str();
        struct stat status;
        if (lstat(search->pattern, &status) != 0)
            return nullptr;
        search->named = true;
        return search.release();
    }

    search->directory.assign(pattern, name_pattern);
    // fnmatch matches nothing with a lone backslash at the end: quoted, it
    // stands for itself.
    const std::string match_pattern = std::string(name_pattern) + (EndsInLoneBackslash(name_pattern) ? "\\" : "");
    if (!ReadListing(search.get(), match_pattern.c_str()) || search->entries.Count() == 0)
        return nullptr;  // no entry matched: the search does not start
    search->prefetch = std::make_unique<EntryPrefetch>(dirfd(search->listing), search->entries, search->output);
    return search.release();
}

bool FindNextEntry(EntrySearch* search)
{
    if (search->named || search->current + 1 >= search->entries.Count())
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

EntryStream* OpenEntry(EntrySearch* search)
{
    open_stream = {};
    if (search->named) {
        // Named on the command line: opened whatever it is (`/dev/stdin`).
        const int descriptor = open(search->pattern, O_RDONLY | O_NOCTTY | O_CLOEXEC);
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
    const EntryKind kind = search->entries.Kind(search->current);
    if (kind != EntryKind::Regular && kind != EntryKind::Unknown)
        return nullptr;  // a directory yields nothing; a FIFO, socket or device is never opened
    const std::size_t index = search->current;
    if (!search->prefetch->Take(index, &open_stream.first))
        return nullptr;  // gone, unreadable, or no longer a regular file
    open_stream.prefetch = search->prefetch.get();
    open_stream.index = index;
    return &open_stream;
}

void CloseEntry(EntryStream* stream)
{
    if (stream->prefetch != nullptr)
        stream->prefetch->Release(stream->index);
    else if (stream->descriptor >= 0)
        close(stream->descriptor);
    *stream = {};
}
