// The block scan. The reading unit hands over the entry in large blocks;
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
// Choosing the filter's bytes costs a bounded count over a 64 KiB sample,
// once a run.
#include "scan/scan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "output/output.h"
#include "reading.h"
#include "scan/scan_internal.h"

namespace {

constexpr std::size_t PIECE_BYTES = LINE_BUFFER_CHARS - 1;  // what one fgets of 512 stores
static_assert(CARRY_BYTES == PIECE_BYTES, "a block leaves less than a piece unfinished");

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

// A sample of the data at hand, taken once a run from the first block that
// is large enough: the files of one run are mostly alike (a log's level
// names make capitals common, which no fixed order knows). The filter's
// bytes are the pair of the search string's places that occur least often
// together in it, at their distance; the fixed order breaks ties, and
// stands alone until a sample is taken. Changes only which bytes the filter
// looks for, never what is found.
constexpr std::size_t SAMPLE_BYTES = 64 * 1024;      // kept at most
constexpr std::size_t SAMPLE_MIN_BYTES = 1024;       // smaller blocks say too little
unsigned char sample[SAMPLE_BYTES];
std::size_t sample_length = 0;  // 0 until the sample is taken
std::uint32_t sampled_counts[256];
// The places of each byte value in the sample, in order: those of byte v are
// sample_places[sample_place_starts[v] .. sample_place_starts[v + 1]).
static_assert(SAMPLE_BYTES <= 65536, "places are kept in 16 bits");
std::uint16_t sample_places[SAMPLE_BYTES];
std::uint32_t sample_place_starts[257];

// Set before threads other than the walk's scan: from then on the sample
// is only read.
bool sample_sealed = false;

void SampleBytes(const char* data, std::size_t length)
{
    if (sample_sealed || sample_length != 0 || length < SAMPLE_MIN_BYTES)
        return;
    length = std::min(length, SAMPLE_BYTES);
    // The block is read once, by the copy, and everything after works on
    // the copy: a fault in mapped bytes can only cut the copy short, which
    // leaves nothing counted (sample_length still 0), and the next block
    // takes the sample again. The barrier keeps the counting from reading
    // the block in place of the copy.
    std::memcpy(sample, data, length);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t index = 0; index < length; ++index)
        ++sampled_counts[sample[index]];
    std::uint32_t next_place[256];
    for (unsigned byte = 0; byte < 256; ++byte) {
        sample_place_starts[byte + 1] = sample_place_starts[byte] + sampled_counts[byte];
        next_place[byte] = sample_place_starts[byte];
    }
    for (std::size_t index = 0; index < length; ++index)
        sample_places[next_place[sample[index]]++] = static_cast<std::uint16_t>(index);
    sample_length = length;
}

// Higher is rarer: fewer occurrences in the sample first, then the fixed
// order (whose ranks stay below 2^16).
std::uint64_t Rarity(unsigned char byte)
{
    const std::uint64_t sampled = sampled_counts[byte];
    return ((UINT32_MAX - sampled) << 16) | BYTE_RANKS.rank[byte];
}

// The pair is chosen among this many of the search string's rarest places
// (66 pairs), and counting stops after this many sample places looked at:
// 2^20 steps of a compare and an add, about a millisecond (an estimate,
// not measured), once a run.
constexpr std::size_t PAIR_PLACES = 12;
constexpr std::size_t PAIR_COUNT_WORK = 1 << 20;

// Sample places p where byte `first` is at p + first_offset and `second` at
// p + second_offset, counted from the places of the rarer of the two.
// Adds the places looked at to `work`.
std::uint32_t CountPairInSample(unsigned char first, std::size_t first_offset, unsigned char second,
                                std::size_t second_offset, std::size_t& work)
{
    const bool from_first = sampled_counts[first] <= sampled_counts[second];
    const unsigned char anchor = from_first ? first : second;
    const unsigned char other = from_first ? second : first;
    const auto anchor_offset = static_cast<std::ptrdiff_t>(from_first ? first_offset : second_offset);
    const auto other_offset = static_cast<std::ptrdiff_t>(from_first ? second_offset : first_offset);
    const std::ptrdiff_t distance = other_offset - anchor_offset;
    const auto length = static_cast<std::ptrdiff_t>(sample_length);
    std::uint32_t count = 0;
    for (std::uint32_t index = sample_place_starts[anchor]; index < sample_place_starts[anchor + 1]; ++index) {
        const std::ptrdiff_t at = sample_places[index] + distance;
        count += at >= 0 && at < length && sample[at] == other;
    }
    work += sampled_counts[anchor];
    return count;
}

// The filter's places for bytes[0 .. length), length >= 2: by the sample's
// pair counts when there is a sample, else the two rarest bytes of
// different values by the fixed order. The first place returned holds the
// rarer byte.
void ChooseFilterPlaces(const unsigned char* bytes, std::size_t length, std::size_t& first, std::size_t& second)
{
    // Places by rarity of their byte, rarest first; the earlier place first among equals.
    std::size_t places[LINE_BUFFER_CHARS] = {};
    for (std::size_t index = 0; index < length; ++index)
        places[index] = index;
    std::stable_sort(places, places + length, [bytes](std::size_t left, std::size_t right) {
        return Rarity(bytes[left]) > Rarity(bytes[right]);
    });
    if (sample_length == 0) {
        first = places[0];
        second = places[1];
        for (std::size_t index = 1; index < length; ++index)
            if (bytes[places[index]] != bytes[first]) {
                second = places[index];
                break;
            }
        return;
    }
    // Fewer together first, then a rarer first byte, a rarer second, places further apart.
    struct Score {
        std::uint32_t count;
        std::uint64_t first_rarity;
        std::uint64_t second_rarity;
        std::size_t distance;
        bool operator<(const Score& other) const  // "better than"
        {
            if (count != other.count)
                return count < other.count;
            if (first_rarity != other.first_rarity)
                return first_rarity > other.first_rarity;
            if (second_rarity != other.second_rarity)
                return second_rarity > other.second_rarity;
            return distance > other.distance;
        }
    };
    const std::size_t candidates = std::min(length, PAIR_PLACES);
    Score best{UINT32_MAX, 0, 0, 0};
    std::size_t work = 0;
    first = places[0];
    second = places[1];
    for (std::size_t i = 0; i < candidates && work < PAIR_COUNT_WORK; ++i)
        for (std::size_t j = i + 1; j < candidates && work < PAIR_COUNT_WORK; ++j) {
            const std::size_t rarer = places[i];  // its byte is at least as rare as places[j]'s
            const std::size_t other = places[j];
            const Score score{CountPairInSample(bytes[rarer], rarer, bytes[other], other, work), Rarity(bytes[rarer]),
                              Rarity(bytes[other]), rarer > other ? rarer - other : other - rarer};
            if (score < best) {
                best = score;
                first = rarer;
                second = other;
            }
        }
}

struct Needle {
    const char* bytes;
    std::size_t length;
    bool can_occur;         // false: longer than a piece, or a line feed before its last byte
    bool ends_line;         // its last byte is a line feed
    NeedleFilter filter;
    TwoWayNeedle two_way;
};

// The last choice of places, so that the pairs are counted once a run and
// not once an entry: the search string and whether a sample stood behind it.
struct FilterChoice {
    char bytes[LINE_BUFFER_CHARS];
    std::size_t length = SIZE_MAX;  // none yet
    bool sampled;
    std::size_t first_offset;
    std::size_t second_offset;
};
FilterChoice last_choice;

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
    const bool sampled = sample_length != 0;
    // Once the sample is sealed, other threads scan too and the last choice
    // is only read: a choice for another string is made in a copy.
    FilterChoice other;
    FilterChoice* choice = &last_choice;
    if (last_choice.length != search.length || last_choice.sampled != sampled ||
        std::memcmp(last_choice.bytes, search.bytes, search.length) != 0) {
        if (sample_sealed)
            choice = &other;
        std::memcpy(choice->bytes, search.bytes, search.length);
        choice->length = search.length;
        choice->sampled = sampled;
        choice->first_offset = choice->second_offset = 0;
        if (search.length >= 2)
            ChooseFilterPlaces(bytes, search.length, choice->first_offset, choice->second_offset);
    }
    const std::size_t first = choice->first_offset;
    const std::size_t second = choice->second_offset;
    const bool first_is_rare =
        !sampled || std::uint64_t{sampled_counts[bytes[first]]} * FIRST_RARE_GAP_BYTES < sample_length;
    needle.filter = {bytes[first], bytes[second], first, second, bytes, search.length, first_is_rare};
    needle.two_way = PrepareTwoWay(search.bytes, search.length);
    return needle;
}

struct BlockScan {
    const ScanKernel& kernel;
    TailOutput* output;
    Needle needle;
    bool two_way;          // the candidate filter has been given up
    VerifyCredit credit;   // of the filter, over the whole stream
    bool stopped = false;  // a write to the output failed: nothing more is written
    // A piece start in the block being scanned: every tail before it is
    // written, none after it. Stored as soon as a tail is written, before
    // any more of the block is read, so that a fault that cuts the scan
    // short finds it exact.
    const char* finished = nullptr;
};

// The scan's progress, kept in memory before it reads on: a compiler
// barrier, so that no read of the block is moved ahead of the store.
void MarkFinished(BlockScan& scan, const char* piece_start)
{
    scan.finished = piece_start;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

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
                const char* line_feed = kernel.find_line_feed(hit, search_end);
                if (line_feed != nullptr)
                    piece_end = line_feed + 1;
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
        if (!cut_before && tail < text_end) {
            if (!scan.output->Write(tail, static_cast<std::size_t>(text_end - tail))) {
                scan.stopped = true;
                return length;
            }
            MarkFinished(scan, piece_end);
        }
        from = piece_end;
    }
    if (at_end)
        return length;
    const char* line_feed = kernel.find_last_line_feed(from, end);
    const char* line_start = line_feed != nullptr ? line_feed + 1 : from;
    return static_cast<std::size_t>(line_start - data) +
           static_cast<std::size_t>(end - line_start) / PIECE_BYTES * PIECE_BYTES;
}

// The scan of one entry as the consumer of its blocks. The needle is
// prepared at the first block, whose bytes choose the filter.
class LineScan final : public SplittableConsumer {
public:
    LineScan(const SearchString& search, const ScanKernel& kernel, SearchMethod method, TailOutput& output)
        : search_(search),
          two_way_only_(method == SearchMethod::TwoWayOnly),
          scan_{kernel, &output, {}, two_way_only_, VerifyCredit{}}
    {
    }

    std::size_t Consume(const char* data, std::size_t length, bool at_end) override
    {
        data_ = data;
        MarkFinished(scan_, data);
        if (!prepared_)
            Prepare(data, length);
        if (!scan_.needle.can_occur)
            return 0;  // nothing can be written, but the entry is still read to its end
        const std::size_t resume = ScanBlock(scan_, data, length, at_end);
        if (scan_.stopped)
            return STOP_READING;
        return length - resume;
    }

    std::size_t Finished() const override
    {
        return static_cast<std::size_t>(scan_.finished - data_);
    }

    bool Ready(const char* sample, std::size_t length) override
    {
        if (!prepared_)
            Prepare(sample, length);
        return scan_.needle.can_occur;
    }

    // A copy with the prepared needle and a search state of its own: the
    // filter's credit is counted per range, as per entry, so the bound on
    // the verification's cost holds for each.
    std::unique_ptr<SplittableConsumer> ForRange(TailOutput& output) const override
    {
        auto copy = std::make_unique<LineScan>(*this);
        copy->scan_.output = &output;
        copy->scan_.two_way = two_way_only_;
        copy->scan_.credit = VerifyCredit{};
        copy->scan_.finished = nullptr;
        copy->scan_.stopped = false;
        copy->data_ = nullptr;
        return copy;
    }

    LineScan(const LineScan&) = default;

private:
    // The sample is taken from the block's own bytes; the needle's filter
    // is chosen by it. Only on the thread that reads the entry: both write
    // the run's shared choice.
    void Prepare(const char* data, std::size_t length)
    {
        SampleBytes(data, length);
        scan_.needle = PrepareNeedle(search_);
        prepared_ = true;
    }

    SearchString search_;
    bool two_way_only_;
    BlockScan scan_;
    bool prepared_ = false;
    const char* data_ = nullptr;  // the block of the latest call; scan_.finished lies in it
};

}  // namespace

void ScanWith(const SearchString& search, const ScanKernel& kernel, SearchMethod method, TailOutput& output,
              const std::function<void(SplittableConsumer& scan)>& use)
{
    LineScan scan(search, kernel, method, output);
    use(scan);
}

void ScanWith(const SearchString& search, const ScanKernel& kernel, SearchMethod method,
              const std::function<void(BlockConsumer& scan)>& use)
{
    LineScan scan(search, kernel, method, StandardOutput());
    use(scan);
}

void SealScanSample(const SearchString& search, const char* sample, std::size_t length)
{
    SampleBytes(sample, length);
    PrepareNeedle(search);  // the run's choice of filter bytes, made here once
    sample_sealed = true;
}

bool ScanSampleSealed()
{
    return sample_sealed;
}

void ScanBlocksWith(const SearchString& search, TailOutput& output, void (*use)(void* context, BlockConsumer& scan),
                    void* context)
{
    LineScan scan(search, *ScanKernels().front(), SearchMethod::Filtered, output);
    use(context, scan);
}

void ScanStream(EntryStream* stream, const SearchString& search, TailOutput& output)
{
    LineScan scan(search, *ScanKernels().front(), SearchMethod::Filtered, output);
    ReadEntrySplittable(stream, scan, output);
}
