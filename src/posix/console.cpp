// The console side on POSIX: arguments are byte strings, one byte a
// character, the same mapping that a file's bytes get.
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
