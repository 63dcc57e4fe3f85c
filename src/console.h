// The console side of the tool, each platform's (PLATFORM/system/console.cpp):
// its arguments' characters, the usage message, the search string's bytes,
// and standard output: whether it is a terminal, its writes and its close.
#pragma once

#include <cstddef>
#include <cstring>


#if defined(_WIN32)
using ArgChar = wchar_t;  // wmain's arguments: wide strings
#else
using ArgChar = char;  // main's arguments: byte strings
#endif

// Writes "Usage: NAME seach_string target_file" and a line end to standard
// output, NAME being the invocation name as received.
void WriteUsage(const ArgChar* invocation_name);

struct SearchString;  // scan/scan.h

// Turns argument 1 into the bytes that the scan compares with. `storage`
// holds LINE_BUFFER_CHARS bytes for a platform that must convert.
SearchString PrepareSearchString(const ArgChar* argument, char* storage);

// True when standard output is a terminal: each tail is then written at once.
bool StandardOutputIsTerminal();

// Writes all `length` bytes to standard output as they stand (bytes that
// CopyOutputBytes stored, or the usage message), waiting while a
// non-blocking standard output cannot take more. Returns false when a write fails; how much of the bytes went out is
// then unknown.
bool WriteStandardOutput(const char* bytes, std::size_t length);

// How the output buffer (output/output.cpp) holds a tail: as standard output is to
// take it. On POSIX the tail's own bytes; on Windows each LF already as CR
// LF, as text mode writes it (windows/system/console.cpp), so that a tail is
// copied and translated in one pass. A tail of `length` bytes stores at
// most OUTPUT_GROWTH * length bytes at `to`; returns how many it stored.
#if defined(_WIN32)
inline constexpr std::size_t OUTPUT_GROWTH = 2;
std::size_t CopyOutputBytes(char* to, const char* from, std::size_t length);
#else
inline constexpr std::size_t OUTPUT_GROWTH = 1;
inline std::size_t CopyOutputBytes(char* to, const char* from, std::size_t length)
{
    std::memcpy(to, from, length);
    return length;
}
#endif

// Closes standard output. Returns false when the close reports an error
// that the writes did not (a deferred write error); a standard output that
// was never open is no error.
bool CloseStandardOutput();
