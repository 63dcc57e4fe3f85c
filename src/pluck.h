// The program's map. The walk (pluck.cpp) is written once against the entry
// search below. Each platform supplies the entry search and the reading of
// its entries (PLATFORM/entry_search.cpp, PLATFORM/reading/), the console
// (console.h, PLATFORM/system/console.cpp) and the program entry
// (PLATFORM/main.cpp); the build picks the folder.
#pragma once

#include "console.h"
#include "reading.h"
#include "scan/scan.h"

// The walk: argument test, usage, search, scan of every entry that opens,
// exit status. Called by the platform's program entry.
int RunTool(int argc, ArgChar** argv);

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
