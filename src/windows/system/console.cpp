// The console side on Windows: wmain's wide arguments arrive with no
// wildcard expanded. A wide character up to 255 stands for the byte of the
// same value, as a file's bytes do under the runtime's start-up locale.
#include <cstdio>

#include <io.h>
#include <windows.h>

#include "console.h"
#include "scan/scan.h"
#include "windows/text_mode/text_mode.h"

namespace {

// What the start-up locale's narrowing gives a character it cannot narrow.
constexpr char UNNARROWABLE_BYTE = '?';

constexpr wchar_t LARGEST_BYTE_CHAR = 255;

}  // namespace

// Narrowed here and written through the narrow text-mode stream, byte by
// byte: mingw-w64's printf family reads a "%s" of wprintf as a narrow string.
void WriteUsage(const wchar_t* invocation_name)
{
    std::fputs("Usage: ", stdout);
    for (const wchar_t* c = invocation_name; *c != L'\0'; ++c)
        std::fputc(*c <= LARGEST_BYTE_CHAR ? static_cast<char>(*c) : UNNARROWABLE_BYTE, stdout);
    std::fputs(" seach_string target_file\n", stdout);
    std::fflush(stdout);
}

// A character above 255 occurs in no piece, and neither does a string of
// more than 511 characters: both come back with the length
// LINE_BUFFER_CHARS, which no piece can hold.
SearchString PrepareSearchString(const wchar_t* argument, char* storage)
{
    std::size_t length = 0;
    for (; length < LINE_BUFFER_CHARS && argument[length] != L'\0'; ++length) {
        if (argument[length] > LARGEST_BYTE_CHAR)
            return {storage, LINE_BUFFER_CHARS};
        storage[length] = static_cast<char>(argument[length]);
    }
    return {storage, length};
}

bool StandardOutputIsTerminal()
{
    return _isatty(_fileno(stdout)) != 0;
}

// The tails' LFs are CR LF already (CopyOutputBytes), and the bytes go to
// WriteFile as they stand, on a console, a pipe or a file alike.
bool WriteStandardOutput(const char* bytes, std::size_t length)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    while (length > 0) {
        DWORD count = 0;  // what is written comes from the 64 KiB output buffer
        if (!WriteFile(output, bytes, static_cast<DWORD>(length), &count, nullptr) || count == 0)
            return false;  // a full disk, a closed pipe, no standard output at all
        bytes += count;
        length -= count;
    }
    return true;
}

// As the runtime's text mode writes: every LF as CR LF.
std::size_t CopyOutputBytes(char* to, const char* from, std::size_t length)
{
    static const TextModeKernel& kernel = *TextModeKernels().front();
    return kernel.translate_write(from, length, to);
}

bool CloseStandardOutput()
{
    return std::fclose(stdout) == 0;
}
