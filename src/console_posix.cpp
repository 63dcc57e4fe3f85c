// The console side on POSIX: arguments are byte strings, one byte a
// character, the same mapping that a file's bytes get.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "pluck.h"

void WriteUsage(const char* invocation_name)
{
    std::printf("Usage: %s seach_string target_file\n", invocation_name);
    std::fflush(stdout);
}

SearchString PrepareSearchString(const char* argument, char* /*storage*/)
{
    return {argument, std::strlen(argument)};
}

bool StandardOutputIsTerminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// POSIX text mode translates nothing: read(2) on the descriptor gives the
// file's own bytes without a copy through the stream's buffer. The stream
// has had no reads of its own, so none of its bytes are lost.
std::size_t ReadStreamBlock(std::FILE* stream, char* buffer, std::size_t capacity)
{
    const int descriptor = fileno(stream);
    for (;;) {
        const ssize_t got = read(descriptor, buffer, capacity);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return 0;
    }
}
