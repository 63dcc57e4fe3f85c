// The line scan: reads one open stream in line pieces and writes, for every
// piece that holds the search string, the piece's text from MATCH_SKIP_CHARS
// past the start of the first occurrence.
#pragma once

#include <cstddef>
#include <type_traits>

// One read stores at most LINE_BUFFER_CHARS - 1 characters (511) and a
// terminating null: a line longer than that is taken in pieces of 511.
inline constexpr std::size_t LINE_BUFFER_CHARS = 512;

// Distance from the first character of an occurrence to the first character
// written. Fixed: it does not depend on the length of the search string.
inline constexpr std::size_t MATCH_SKIP_CHARS = 7;

// The search string as bytes, one byte a character. It never holds a NUL
// (it comes from a null-terminated argument). A string longer than
// LINE_BUFFER_CHARS - 1 bytes occurs in no piece; a platform whose argument
// cannot be put in bytes passes such a length to say "occurs nowhere".
struct SearchString {
    const char* bytes;
    std::size_t length;
};

struct EntryStream;

class TailOutput;     // output/output.h
class BlockConsumer;  // reading.h

// Reads `stream` from its start to its end through the reading unit
// (reading.h; a read error ends it the same way) and writes the tails
// through `output` (output/output.h: StandardOutput() for the tool). Does not close
// the stream. Stops early once a write to `output` has failed.
void ScanStream(EntryStream* stream, const SearchString& search, TailOutput& output);

// The sample of the run's bytes that chooses the filter's bytes (it changes
// only how fast a scan is, never what it finds) is taken by the first scan
// of a large enough block, and the choice for the search string made once.
// Before threads other than the walk's scan, the walk's thread takes the
// sample from `sample` (where it has none yet; `length` may be 0), makes
// the choice for `search` and seals both: from then on they are only read,
// on any thread.
void SealScanSample(const SearchString& search, const char* sample, std::size_t length);

// True once SealScanSample has run.
bool ScanSampleSealed();

// A scan of one entry whose blocks the caller hands to `use`'s consumer
// (reading.h's contract), its tails written through `output`. Safe on any
// thread once the sample is sealed, each scan with an output of its own.
// Allocates nothing (a reader may not throw).
void ScanBlocksWith(const SearchString& search, TailOutput& output, void (*use)(void* context, BlockConsumer& scan),
                    void* context);

template <class Use>
void ScanBlocks(const SearchString& search, TailOutput& output, Use&& use)
{
    using Callable = std::remove_reference_t<Use>;
    ScanBlocksWith(
        search, output, [](void* context, BlockConsumer& scan) { (*static_cast<Callable*>(context))(scan); },
        const_cast<void*>(static_cast<const void*>(&use)));
}
