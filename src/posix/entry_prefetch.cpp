// The prefetch on plain system calls: each entry is opened when it is
// taken, and nothing is read ahead.
#include "posix/entry_prefetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

struct EntryPrefetch::State {
    int directory;
    std::span<const char* const> names;
    int descriptor = -1;  // of the entry taken last, until it is released
    off_t size = 0;
};

EntryPrefetch::EntryPrefetch(int directory, std::span<const char* const> names)
    : state_(new State{directory, names})
{
}

EntryPrefetch::~EntryPrefetch()
{
    if (state_->descriptor >= 0)
        close(state_->descriptor);
    delete state_;
}

bool EntryPrefetch::Take(std::size_t index, PrefetchedEntry* entry)
{
    *entry = {};
    const int descriptor =
        openat(state_->directory, state_->names[index], O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return false;
    }
    state_->descriptor = descriptor;
    state_->size = status.st_size;
    return true;
}

int EntryPrefetch::Continue(std::size_t /*index*/, off_t* size)
{
    *size = state_->size;
    return state_->descriptor;
}

void EntryPrefetch::Release(std::size_t /*index*/)
{
    if (state_->descriptor >= 0)
        close(state_->descriptor);
    state_->descriptor = -1;
}

bool EntryPrefetch::UsesIoUring()
{
    return false;
}
