// The console side on POSIX: arguments are byte strings, one byte a
// character, the same mapping that a file's bytes get. Standard output is
// written with write(2) on its descriptor: no stream buffer to copy through,
// and a descriptor left non-blocking by whoever shares it is waited on.
#include <cerrno>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "pluck.h"

void WriteUsage(const char* invocation_name)
{
    const std::string message = std::string("Usage: ") + invocation_name + " seach_string target_file\n";
    WriteStandardOutput(message.data(), message.size());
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
