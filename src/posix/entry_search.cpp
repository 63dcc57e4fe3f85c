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
#include "posix/entry_prefetch.h"
#include "posix/read_entry.h"

namespace {

// What the listing says an entry is, learnt before it is opened. Once the
// listing is read, Regular means "to be opened": every other entry is passed
// over. Excluded: standard output's own file, or a link that leads nowhere.
enum class EntryKind : std::uint8_t { Regular, Directory, Special, Unknown, Excluded };

// Eight bytes an entry: a walk over a million entries holds them all.
struct ListedEntry {
    std::uint32_t name_offset;  // into EntrySearch::names, a null-terminated name
    EntryKind kind;
};

// The listing's names are counted in 32 bits: 4 GiB of names, far more than
// any directory holds.
constexpr std::size_t NAMES_BYTES_LIMIT = std::numeric_limits<std::uint32_t>::max();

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

EntryKind KindOfMode(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::Regular;
    return S_ISDIR(mode) ? EntryKind::Directory : EntryKind::Special;
}

// Standard output's own file, when it is a regular file: an entry that is
// that file is skipped, or the tool would read back what it wrote.
struct OutputFile {
    bool regular = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool Is(dev_t other_device, ino_t other_inode) const
    {
        return regular && device == other_device && inode == other_inode;
    }
};

OutputFile StandardOutputFile()
{
    OutputFile output;
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode))
        output = {true, status.st_dev, status.st_ino};
    return output;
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
    DIR* listing = nullptr;   // open for the length of the walk: entries are opened relative to it
    std::vector<char> names;  // every listed name, each null-terminated
    std::vector<ListedEntry> entries;
    std::size_t current = 0;  // always < entries.size() while the walk runs
    std::size_t opened_before = 0;  // entries to be opened before `current`: its index among them
    bool listing_failed = false;  // the listing broke off after `entries`
    OutputFile output;
    std::vector<const char*> names_to_open;  // in walk order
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
// order of their names, and works out which of them are to be opened.
// Returns false when the directory cannot be read at all.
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
        const std::size_t name_bytes = std::strlen(name) + 1;
        if (search->names.size() + name_bytes > NAMES_BYTES_LIMIT) {
            search->listing_failed = true;
            break;
        }
        EntryKind kind = KindOfDirent(entry->d_type);
        if (kind == EntryKind::Regular && search->output.Is(device, entry->d_ino))
            kind = EntryKind::Excluded;
        search->entries.push_back({static_cast<std::uint32_t>(search->names.size()), kind});
        search->names.insert(search->names.end(), name, name + name_bytes);
    }
    const char* names = search->names.data();
    std::sort(search->entries.begin(), search->entries.end(),
              [names](const ListedEntry& a, const ListedEntry& b) {
                  return std::strcmp(names + a.name_offset, names + b.name_offset) < 0;
              });

    for (ListedEntry& entry : search->entries) {
        const char* name = names + entry.name_offset;
        if (entry.kind == EntryKind::Unknown) {
            // A link is taken for what it points to; a dangling one is passed over.
            struct stat status;
            if (fstatat(directory, name, &status, 0) != 0)
                entry.kind = EntryKind::Excluded;
            else if (search->output.Is(status.st_dev, status.st_ino))
                entry.kind = EntryKind::Excluded;
            else
                entry.kind = KindOfMode(status.st_mode);
        }
        // A directory yields nothing; a FIFO, socket or device reached
        // through a wildcard is never opened: opening one can block or have
        // effects.
        if (entry.kind == EntryKind::Regular)
            search->names_to_open.push_back(name);
    }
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
        search->names.assign(name.c_str(), name.c_str() + name.size() + 1);
        search->entries.push_back({0, EntryKind::Unknown});
        return search.release();
    }

    search->directory.assign(pattern, name_pattern);
    // fnmatch matches nothing with a lone backslash at the end: quoted, it
    // stands for itself.
    const std::string match_pattern = std::string(name_pattern) + (EndsInLoneBackslash(name_pattern) ? "\\" : "");
    if (!ReadListing(search.get(), match_pattern.c_str()) || search->entries.empty())
        return nullptr;  // no entry matched: the search does not start
    search->prefetch = std::make_unique<EntryPrefetch>(dirfd(search->listing), search->names_to_open);
    return search.release();
}

bool FindNextEntry(EntrySearch* search)
{
    if (search->current + 1 >= search->entries.size())
        return false;
    if (search->entries[search->current].kind == EntryKind::Regular)
        ++search->opened_before;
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
            if (search->output.Is(status.st_dev, status.st_ino)) {
                close(descriptor);
                return nullptr;
            }
            open_stream.regular = true;
            open_stream.size = status.st_size;
        }
        open_stream.descriptor = descriptor;
        return &open_stream;
    }
    if (search->entries[search->current].kind != EntryKind::Regular)
        return nullptr;
    const std::size_t index = search->opened_before;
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
