// The program's map. The walk (pluck.cpp) is written once against the entry
// search below. Each platform supplies the entry search and the reading of
// its entries (PLATFORM/entry_search.cpp), the console side: usage message,
// search string's bytes, terminal test, the writes and the close of standard
// output (PLATFORM/console.cpp), and the program entry (PLATFORM/main.cpp);
// the build picks the folder.
#pragma once

#include <cstddef>
#include <cstdio>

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
// directory, any other cause).
EntrySearch* FindFirstEntry(const ArgChar* pattern);

// Moves to the next entry. Returns false at the end; EntrySearchFailed then
// tells a failure from the normal end of the entries.
bool FindNextEntry(EntrySearch* search);

// After FindNextEntry returned false: true when the walk ended on an error
// rather than at the normal end of the entries.
bool EntrySearchFailed(const EntrySearch* search);

// Releases the search. Called exactly once for every started search.
void CloseEntrySearch(EntrySearch* search);

// The current entry's bare name, without any directory part.
const ArgChar* EntryName(const EntrySearch* search);

// Opens the current entry for reading as a text stream, inside the
// pattern's directory. Returns nullptr for an entry that cannot or must not
// be opened (a FIFO, socket or device reached through a wildcard).
std::FILE* OpenEntry(const EntrySearch* search);

// Reads up to `capacity` (>= 1) bytes of `stream` into `buffer` as the
// platform's text mode delivers them. Returns the count, 0 at the end of the
// stream or on a read error (the scan treats both as the end). A short count
// is no sign of the end. Used by the scan in place of the stream's own
// buffering, which would only copy.
std::size_t ReadStreamBlock(std::FILE* stream, char* buffer, std::size_t capacity);

// True when standard output is a terminal: each tail is then written at once.
bool StandardOutputIsTerminal();

// Writes all `length` bytes to standard output, as the platform's text mode
// writes them, waiting while a non-blocking standard output cannot take
// more. Returns false when a write fails; how much of the bytes went out is
// then unknown.
bool WriteStandardOutput(const char* bytes, std::size_t length);

// Closes standard output. Returns false when the close reports an error
// that the writes did not (a deferred write error); a standard output that
// was never open is no error.
bool CloseStandardOutput();
