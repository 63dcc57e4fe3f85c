// The block scan. The stream is read in large blocks into one static buffer;
// the search runs over the whole block, and the piece structure (line starts,
// the 511-byte cuts of long lines, the NUL that ends a piece's text) is
// worked out only around an occurrence. A piece without one costs nothing
// of its own.
//
// Complexity: linear in the input, whatever the search string. Each byte is
// looked at by the candidate search, by at most one backward search for its
// line start (the backward searches cover disjoint ranges, each from an
// occurrence back to where the last one ended) and one forward search for its
// piece's end; what is kept across a block edge (< 511 bytes) is searched
// again once. Candidates are verified in the kernel at a cost bounded by a
// multiple of the bytes searched; past that the two-way search takes over.
#include "scan/scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "output.h"
#include "pluck.h"
#include "scan/scan_internal.h"

namespace {

constexpr std::size_t PIECE_BYTES = LINE_BUFFER_CHARS - 1;  // what one fgets of 512 stores

// 256 KiB a read: large enough that the per-read cost vanishes, small enough
// to stay in the L2 cache while it is searched. Measured with hyperfine on a
// 1 GiB file in the page cache, 32 KiB to 1 MiB: 64 KiB and up were within
// the noise of each other, 32 KiB was slower.
constexpr std::size_t BLOCK_BYTES = 256 * 1024;

// Static, not on the stack: the Windows default stack is 1 MiB.
alignas(64) char scan_buffer[SCAN_CARRY_BYTES + BLOCK_BYTES];

// Lower is more common: the order of bytes in ordinary text, source code and
// logs, most frequent first. Bytes not listed rank after all listed ones,
// printable ASCII before the rest.
constexpr char COMMON_BYTES_IN_ORDER[] =
    " etaoinsrhldcu\nmpfgy.b,w=v0k12\"/-_:;()x53498765\tSTEACIRNOLDPMBFHU'[]j{}<>qz*#GWVYKX&+%$!?@|\\^~`JQZ\r";

struct ByteRanks {
    unsigned rank[256];
};

constexpr ByteRanks MakeByteRanks()
{
    ByteRanks ranks{};
    constexpr unsigned UNLISTED = 1000;
    for (unsigned byte = 0; byte < 256; ++byte) {
        const bool printable = byte >= 0x20 && byte < 0x7f;
        ranks.rank[byte] = UNLISTED + (printable ? 0 : 256) + byte;
    }
    for (unsigned index = 0; COMMON_BYTES_IN_ORDER[index] != '\0'; ++index)
        ranks.rank[static_cast<unsigned char>(COMMON_BYTES_IN_ORDER[index])] = index;
    return ranks;
}

constexpr ByteRanks BYTE_RANKS = MakeByteRanks();

// How often each byte value occurs in the data at hand, counted once a run
// in the first block that is large enough: the files of one run are mostly
// alike (a log's level names make capitals common, which no fixed order
// knows). The fixed order breaks ties, and stands alone until a sample is
// taken. Changes only which bytes the filter looks for, never what is found.
constexpr std::size_t SAMPLE_BYTES = 64 * 1024;      // counted at most
constexpr std::size_t SAMPLE_MIN_BYTES = 1024;       // smaller blocks say too little
std::uint32_t sampled_counts[256];
bool sample_taken = false;

void SampleBytes(const char* data, std::size_t length)
{
    if (sample_taken || length < SAMPLE_MIN_BYTES)
        return;
    length = std::min(length, SAMPLE_BYTES);
    for (std::size_t index = 0; index < length; ++index)
        ++sampled_counts[static_cast<unsigned char>(data[index])];
    sample_taken = true;
}

// Higher is rarer: fewer occurrences in the sample first, then the fixed
// order (whose ranks stay below 2^16).
std::uint64_t Rarity(unsigned char byte)
{
    const std::uint64_t sampled = sample_taken ? sampled_counts[byte] : 0;
    return ((UINT32_MAX - sampled) << 16) | BYTE_RANKS.rank[byte];
}

struct Needle {
    const char* bytes;
    std::size_t length;
    bool can_occur;         // false: longer than a piece, or a line feed before its last byte
    bool ends_line;         // its last byte is a line feed
    NeedleFilter filter;
    TwoWayNeedle two_way;
};

Needle PrepareNeedle(const SearchString& search)
{
    Needle needle{};
    needle.bytes = search.bytes;
    needle.length = search.length;
    if (search.length > PIECE_BYTES)
        return needle;
    // A line feed ends its piece, so one anywhere but last can never be
    // followed by the rest of the string inside the same piece.
    const void* line_feed = std::memchr(search.bytes, '\n', search.length);
    if (line_feed != nullptr && static_cast<const char*>(line_feed) != search.bytes + search.length - 1)
        return needle;
    needle.can_occur = true;
    if (search.length == 0)
        return needle;
    needle.ends_line = line_feed != nullptr;

    const auto* bytes = reinterpret_cast<const unsigned char*>(search.bytes);
    std::size_t rarest = 0;
    for (std::size_t index = 1; index < search.length; ++index)
        if (Rarity(bytes[index]) > Rarity(bytes[rarest]))
            rarest = index;
    // The second byte: the rarest of another value, else any other place.
    std::size_t second = search.length > 1 ? (rarest == 0 ? 1 : 0) : 0;
    bool second_differs = false;
    for (std::size_t index = 0; index < search.length; ++index) {
        if (bytes[index] == bytes[rarest])
            continue;
        if (!second_differs || Rarity(bytes[index]) > Rarity(bytes[second])) {
            second = index;
            second_differs = true;
        }
    }
    needle.filter = {bytes[rarest], bytes[second], rarest, second, bytes, search.length, true};
    needle.two_way = PrepareTwoWay(search.bytes, search.length);
    return needle;
}

struct BlockScan {
    const ScanKernel& kernel;
    Needle needle;
    bool two_way;          // the candidate filter has been given up
    VerifyCredit credit;   // of the filter, over the whole stream
};

// First occurrence of the needle lying wholly in [begin, end); nullptr if none.
const char* FindOccurrence(BlockScan& scan, const char* begin, const char* end)
{
    const Needle& needle = scan.needle;
    if (needle.length == 0)
        return begin < end ? begin : nullptr;
    if (static_cast<std::size_t>(end - begin) < needle.length)
        return nullptr;
    if (scan.two_way)
        return FindTwoWay(needle.two_way, begin, end);
    const char* occurrence = scan.kernel.find_occurrence(needle.filter, begin, end, scan.credit);
    if (scan.credit.gave_up_at != nullptr) {
        // Too many failed candidates: nothing before this one occurs, and
        // the two-way search takes the rest of the stream.
        scan.two_way = true;
        return FindTwoWay(needle.two_way, scan.credit.gave_up_at, end);
    }
    return occurrence;
}

// Scans data[0 .. length), which starts at a piece start, and writes the
// tails of the pieces that end inside it (all of them when `at_end`).
// Returns where the first unfinished piece starts: data from there on must
// be scanned again with more bytes behind it. Always length - result < 511.
std::size_t ScanBlock(BlockScan& scan, const char* data, std::size_t length, bool at_end)
{
    const ScanKernel& kernel = scan.kernel;
    const Needle& needle = scan.needle;
    const char* const end = data + length;
    const char* from = data;  // a piece start; every piece before it is done
    for (;;) {
        const char* occurrence = FindOccurrence(scan, from, end);
        if (occurrence == nullptr)
            break;

        // The piece that holds the occurrence. No line feed lies in [from,
        // line_start), so pieces run on from `from` in 511-byte steps.
        const char* line_start = from;
        const char* nul_before = nullptr;  // the last NUL in [line_start, occurrence)
        const char* hit = kernel.find_last_break(from, occurrence);
        if (hit != nullptr && *hit == '\0') {
            nul_before = hit;
            hit = kernel.find_last_line_feed(from, hit);
        }
        if (hit != nullptr)
            line_start = hit + 1;
        const std::size_t into_line = static_cast<std::size_t>(occurrence - line_start);
        const char* piece_start = line_start + into_line / PIECE_BYTES * PIECE_BYTES;
        const char* piece_limit = piece_start + PIECE_BYTES;  // past the end a piece can have
        const char* occurrence_end = occurrence + needle.length;

        if (occurrence_end > piece_limit) {
            // Straddles the cut; the bytes up to the cut are the string's own,
            // which hold no line feed, so the next piece starts at the cut.
            from = piece_limit;
            continue;
        }

        // The piece's end and its text's end (its first NUL).
        const char* piece_end;
        const char* text_end;
        if (needle.ends_line) {
            piece_end = text_end = occurrence_end;
        } else {
            const char* search_end = std::min(piece_limit, end);
            const bool piece_is_whole = piece_limit <= end || at_end;
            hit = kernel.find_break(occurrence_end, search_end);
            if (hit != nullptr && *hit == '\n') {
                piece_end = text_end = hit + 1;
            } else if (hit != nullptr) {
                text_end = hit;
                const void* line_feed = std::memchr(hit, '\n', static_cast<std::size_t>(search_end - hit));
                if (line_feed != nullptr)
                    piece_end = static_cast<const char*>(line_feed) + 1;
                else if (piece_is_whole)
                    piece_end = search_end;
                else
                    return static_cast<std::size_t>(piece_start - data);
            } else if (piece_is_whole) {
                piece_end = text_end = search_end;
            } else {
                return static_cast<std::size_t>(piece_start - data);
            }
        }

        // A NUL before the occurrence cuts the text short of it.
        const bool cut_before = nul_before != nullptr && nul_before >= piece_start;
        // An occurrence within seven bytes of the end of the text writes nothing.
        const char* tail = occurrence + MATCH_SKIP_CHARS;
        if (!cut_before && tail < text_end && !WriteOutput(tail, static_cast<std::size_t>(text_end - tail)))
            return length;
        from = piece_end;
    }
    if (at_end)
        return length;
    const char* line_feed = kernel.find_last_line_feed(from, end);
    const char* line_start = line_feed != nullptr ? line_feed + 1 : from;
    return static_cast<std::size_t>(line_start - data) +
           static_cast<std::size_t>(end - line_start) / PIECE_BYTES * PIECE_BYTES;
}

}  // namespace

void ScanStreamInBlocks(std::FILE* stream, const SearchString& search, char* buffer,
                        std::size_t block_bytes, const ScanKernel& kernel, SearchMethod method)
{
    std::size_t got = ReadStreamBlock(stream, buffer, block_bytes);
    SampleBytes(buffer, got);
    BlockScan scan{kernel, PrepareNeedle(search), method == SearchMethod::TwoWayOnly, VerifyCredit{}};
    if (!scan.needle.can_occur) {
        // Nothing can be written, but the stream is still read to its end.
        while (got > 0)
            got = ReadStreamBlock(stream, buffer, SCAN_CARRY_BYTES + block_bytes);
        return;
    }
    std::size_t kept = 0;  // bytes of an unfinished piece at the front of the buffer, < 511
    for (;;) {
        const bool at_end = got == 0;
        const std::size_t length = kept + got;
        const std::size_t resume = ScanBlock(scan, buffer, length, at_end);
        if (at_end || OutputFailed())
            return;
        kept = length - resume;
        std::memmove(buffer, buffer + resume, kept);
        got = ReadStreamBlock(stream, buffer + kept, block_bytes);
    }
}

void ScanStream(std::FILE* stream, const SearchString& search)
{
    ScanStreamInBlocks(stream, search, scan_buffer, BLOCK_BYTES, *ScanKernels().front(),
                       SearchMethod::Filtered);
}
