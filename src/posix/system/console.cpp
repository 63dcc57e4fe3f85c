// The console side on POSIX: arguments are byte strings, one byte a
// character, the same mapping that a file's bytes get. Standard output is
// written with write(2) on its descriptor: no stream buffer to copy through,
// and a descriptor left non-blocking by whoever shares it is waited on.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "scan/scan.h"
#include "posix/system/output_pipe.h"

namespace {

// Where /proc/sys/fs/pipe-max-size cannot be read: the kernel's default.
constexpr long DEFAULT_PIPE_MAX_BYTES = 1024 * 1024;  // 1 MiB

long PipeMaxBytes()
{
    const int descriptor = open("/proc/sys/fs/pipe-max-size", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return DEFAULT_PIPE_MAX_BYTES;
    char text[32] = {};
    const ssize_t got = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    const long bytes = got > 0 ? std::strtol(text, nullptr, 10) : 0;
    return bytes > 0 ? bytes : DEFAULT_PIPE_MAX_BYTES;
}

}  // namespace

// Fewer, larger writes wake the pipe's reader less often; into a reader of
// its own block size the time did not move (row dense).
void EnlargeOutputPipe()
{
#if defined(F_SETPIPE_SZ)
    struct stat status;
    if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode))
        return;
    const long current = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    // An unprivileged user past its share of pipe memory is refused the
    // largest size: a smaller one may still be had.
    for (long bytes = PipeMaxBytes(); current > 0 && bytes > current; bytes /= 2)
        if (fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(bytes)) >= 0)
            return;
#endif
}

// Put together in a buffer on the stack, so that no allocation can fail: one
// write where the name fits it (nearly always), else the three parts.
void WriteUsage(const char* invocation_name)
{
    static constexpr char BEFORE[] = "Usage: ";
    static constexpr char AFTER[] = " seach_string target_file\n";
    char message[4096];
    const std::size_t name_length = std::strlen(invocation_name);
    if (name_length <= sizeof message - sizeof BEFORE - sizeof AFTER) {
        char* end = message;
        end = std::copy_n(BEFORE, sizeof BEFORE - 1, end);
        end = std::copy_n(invocation_name, name_length, end);
        end = std::copy_n(AFTER, sizeof AFTER - 1, end);
        WriteStandardOutput(message, static_cast<std::size_t>(end - message));
        return;
    }
    if (WriteStandardOutput(BEFORE, sizeof BEFORE - 1) && WriteStandardOutput(invocation_name, name_length))
        WriteStandardOutput(AFTER, sizeof AFTER - 1);
}

// The argument's own bytes are the search string: nothing to convert, so
// the storage that the Windows build narrows wide characters into is left
// unused here.
SearchString PrepareSearchString(const char* argument, char* /*storage*/)
{
    return {argument, std::strlen(argument)};
}

bool StandardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// A descriptor that a parent set to O_NONBLOCK (a shared pipe or terminal)
// says EAGAIN when it is full: poll then waits until it takes more, so
// nothing is lost however slow the reader.
bool WriteStandardOutput(const char* bytes, std::size_t length)
{
    while (length > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, length);
        if (written > 0) {
            bytes += written;
            length -= static_cast<std::size_t>(written);
            continue;
        }
        if (written == 0)
            return false;  // takes nothing: asking again would spin
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd writable = {STDOUT_FILENO, POLLOUT, 0};
        if (poll(&writable, 1, -1) < 0 && errno != EINTR)
            return false;
    }
    return true;
}

// EINTR cannot come: the tool catches no signal.
bool CloseStandardOutput()
{
    return close(STDOUT_FILENO) == 0 || errno == EBADF;
}
