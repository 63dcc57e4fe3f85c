#include "posix/opening/entry_open.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <climits>

#include "posix/opening/descriptor_calls.h"

bool MayRead(int descriptor, const FileIdentity& output, OpenedFile* file)
{
    struct stat status;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    if (output.known && status.st_dev == output.device && status.st_ino == output.inode)
        return false;
    file->size = status.st_size;
    return true;
}

int OpenFlagsFor(int directory, const char* name, EntryKind kind)
{
    if (kind == EntryKind::Regular)
        return ENTRY_OPEN_FLAGS | O_NOFOLLOW;
    if (kind != EntryKind::Unknown)
        return -1;
    struct stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISREG(status.st_mode))
        return ENTRY_OPEN_FLAGS | O_NOFOLLOW;
    if (!S_ISLNK(status.st_mode) || fstatat(directory, name, &status, 0) != 0 || !S_ISREG(status.st_mode))
        return -1;
    return ENTRY_OPEN_FLAGS;
}

bool OpenMayBeRetried(int error)
{
    return error == EMFILE || error == ENFILE || error == EWOULDBLOCK || error == EINTR;
}

bool SizesAreTrue(int directory)
{
    struct statfs file_system;
    if (fstatfs(directory, &file_system) != 0)
        return false;
    switch (static_cast<unsigned long>(file_system.f_type)) {
    case 0xEF53UL:  // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x9123683EUL:  // Btrfs
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
        return true;
    default:
        return false;
    }
}

// The descriptor tables of the threads that open entries. Such a table
// holds only what its thread opened: no copy of standard output or of
// anything else the walk holds, since every close of a copy, the one at the
// thread's end among them, is a flush that can take a write error away from
// the walk's own close of standard output. A table made empty (close_range
// with CLOSE_RANGE_UNSHARE over every descriptor copies none) gets the
// listed directory, the one descriptor such a thread needs of the walk's,
// through a pidfd of the walk's thread (pidfd_getfd: the same open
// directory, not a path looked up again). Where the kernel lacks either
// (before 5.9 and 5.6, or a walk off the main thread before 6.9's
// PIDFD_THREAD), the threads share the walk's table.
#if defined(__linux__) && defined(SYS_close_range) && defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
namespace {

thread_local bool own_table_here = false;  // the calling thread's table is its own

constexpr unsigned UNSHARE_EVERY_DESCRIPTOR = 2;  // CLOSE_RANGE_UNSHARE
constexpr unsigned PIDFD_OF_THREAD = O_EXCL;  // PIDFD_THREAD

int OpenPidfdOfWalk(const TableSource& source)
{
    return static_cast<int>(syscall(SYS_pidfd_open, source.walk_task, source.walk_is_process ? 0 : PIDFD_OF_THREAD));
}

}  // namespace

// Costs at most one descriptor for a moment: the walk's table may have no
// more to spare, and a table with none free says nothing of the kernel (the
// threads then try for themselves).
bool ThreadsMayHaveOwnTables(TableSource* source)
{
    *source = WalkTableHere(source->directory);
    if (syscall(SYS_close_range, ~0U, ~0U, 0) != 0)
        return false;
    const int pidfd = OpenPidfdOfWalk(*source);
    if (pidfd < 0)
        return errno == EMFILE || errno == ENFILE;
    // A descriptor that is never open: EBADF says that the call exists and
    // may take the walk's descriptors.
    const bool may_take = syscall(SYS_pidfd_getfd, pidfd, INT_MAX, 0) < 0 && errno == EBADF;
    close(pidfd);
    return may_take;
}

int MakeOwnTable(const TableSource& source, bool* own)
{
    const DescriptorCalls calls;
    *own = false;
    if (syscall(SYS_close_range, 0U, ~0U, UNSHARE_EVERY_DESCRIPTOR) != 0)
        return own_table_here ? -1 : source.directory;  // still the walk's table, shared, where not own already
    *own = true;
    own_table_here = true;
    const int pidfd = OpenPidfdOfWalk(source);
    if (pidfd < 0)
        return -1;
    const int directory = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, source.directory, 0));
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // A sanitizer's report from this thread goes to descriptor 2 of its
    // table: standard error, not an entry that took that number.
    if (directory == STDERR_FILENO - 1)
        syscall(SYS_pidfd_getfd, pidfd, STDERR_FILENO, 0);
#endif
    close(pidfd);
    return directory;
}

int TakeWalkDescriptor(const TableSource& source, int descriptor)
{
    const DescriptorCalls calls;
    const int pidfd = OpenPidfdOfWalk(source);
    if (pidfd < 0)
        return -1;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
    close(pidfd);
    return copy;
}
TableSource WalkTableHere(int directory)
{
    TableSource source;
    source.directory = directory;
    source.walk_task = static_cast<pid_t>(syscall(SYS_gettid));
    source.walk_is_process = source.walk_task == getpid();
    return source;
}

bool ThisThreadsTableIsOwn()
{
    return own_table_here;
}
#else
TableSource WalkTableHere(int directory)
{
    TableSource source;
    source.directory = directory;
    return source;
}
bool ThisThreadsTableIsOwn()
{
    return false;
}
bool ThreadsMayHaveOwnTables(TableSource*)
{
    return false;
}
int MakeOwnTable(const TableSource& source, bool* own)
{
    *own = false;
    return source.directory;
}
int TakeWalkDescriptor(const TableSource&, int)
{
    return -1;  // no table of its own is ever made
}
#endif

int DirectoryForJob(const TableSource& source, bool own_tables, bool* own)
{
    if (own_tables)
        return MakeOwnTable(source, own);
    *own = false;
    return ThisThreadsTableIsOwn() ? -1 : source.directory;
}

int ReachWalkDescriptor(const TableSource& source, int descriptor, bool* copy)
{
    *copy = ThisThreadsTableIsOwn();
    return *copy ? TakeWalkDescriptor(source, descriptor) : descriptor;
}
