// The program's map. The walk (pluck.cpp) is written once against the entry
// search below. Each platform supplies the entry search and the reading of
// its entries (PLATFORM/entry_search.cpp), the console side: usage message,
// search string's bytes, terminal test, the writes and the close of standard
// output (PLATFORM/console.cpp), and the program entry (PLATFORM/main.cpp);
// the build picks the folder.
#pragma once

#include <cstddef>
#include <cstring>

#include "reading.h"
#include "scan/scan.h"

#if defined(_WIN32)
using ArgChar = wchar_t;  // wmain's arguments: wide strings
#else
using ArgChar = char;  // main's arguments: byte strings
#endif

// The walk: argument test, usage, search, scan of every entry that opens,
// exit status. Called by the platform's program entry.
int RunTool(int argc, ArgChar** argv);

// Writes "Usage: NAME seach_string target_file" and a line end to standard
// output, NAME being the invocation name as received.
void WriteUsage(const ArgChar* invocation_name);

// Turns argument 1 into the bytes that the scan compares with. `storage`
// holds LINE_BUFFER_CHARS bytes for a platform that must convert.
SearchString PrepareSearchString(const ArgChar* argument, char* storage);

// The entry search: one started search over the entries that a target
// pattern matches. Defined by each platform file.
struct EntrySearch;

// Starts the search. Returns the search positioned on its first entry, or
// nullptr when it cannot start (nothing matches, a missing or unreadable
// directory, any other cause). `search`, which outlives the search, is what
// the walk scans its entries for: a platform may scan entries ahead of
// the walk with it, the tails then written at each entry's turn.
EntrySearch* FindFirstEntry(const ArgChar* pattern, const SearchString& search);

// Moves to the next entry. Returns false at the end; EntrySearchFailed then
// tells a failure from the normal end of the entries.
bool FindNextEntry(EntrySearch* search);

// After FindNextEntry returned false: true when the walk ended on an error
// rather than at the normal end of the entries.
bool EntrySearchFailed(const EntrySearch* search);

// Releases the search. Called exactly once for every started search.
void CloseEntrySearch(EntrySearch* search);

// Opens the current entry for reading, inside the pattern's directory, as a
// stream for the reading unit (reading.h). Returns nullptr for an entry that
// cannot or must not be opened (a FIFO, socket or device reached through a
// wildcard; standard output's own file). At most one is open at a time.
EntryStream* OpenEntry(EntrySearch* search);

// Closes a stream that OpenEntry returned.
void CloseEntry(EntryStream* stream);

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
