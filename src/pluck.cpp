// The entry's walk: argument test, usage message, one pass over the entries
// that the target pattern matches, and the exit status, worked out once at
// the end.
#include "pluck.h"

#include "output/output.h"

int RunTool(int argc, ArgChar** argv)
{
    if (argc != 3) {
        // A process started with an empty argument vector has no name to
        // repeat; the message then names nothing rather than crash.
        static const ArgChar no_name[1] = {};
        WriteUsage(argc > 0 && argv[0] != nullptr ? argv[0] : no_name);
        return 1;
    }

    char search_storage[LINE_BUFFER_CHARS];
    const SearchString search = PrepareSearchString(argv[1], search_storage);

    EntrySearch* entries = FindFirstEntry(argv[2], search);
    if (entries == nullptr)
        return 0;  // the search cannot start, whatever the cause

    StartOutput();
    bool walk_failed = false;
    // No exception may end the tool (the runtime would write on standard
    // error): one that reaches here, which only memory that ran out can
    // throw, ends the walk failed, with the tails written so far kept.
    try {
        for (;;) {
            EntryStream* stream = OpenEntry(entries);
            if (stream != nullptr) {
                ScanStream(stream, search, StandardOutput());
                CloseEntry(stream);
            }
            if (OutputFailed())
                break;  // output is being lost: stop the walk
            if (!FindNextEntry(entries)) {
                walk_failed = EntrySearchFailed(entries);
                break;
            }
        }
    } catch (...) {
        walk_failed = true;
    }
    CloseEntrySearch(entries);

    const bool output_complete = CloseOutput();
    return walk_failed || !output_complete ? 1 : 0;
}
