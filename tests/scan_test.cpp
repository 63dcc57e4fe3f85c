// The scan: the edges of a piece, of its text and of the skip, then a seeded
// differential test against the reference scanner, with the bytes handed
// over in blocks of every size, and read from a file mapped in windows of
// every size.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reference_scan.h"
#include "scan_capture.h"
#include "scan/scan_internal.h"

namespace {

using namespace std::string_literals;

struct ScanCase {
    const char* name;
    std::string input;
    std::string search;
    std::string expected;
};

std::string Repeat(char byte, std::size_t count)
{
    return std::string(count, byte);
}

// A 600-byte line, line feed counted: pieces of 511 and 89 bytes.
std::string LineOf600With(std::size_t at, const std::string& text)
{
    std::string line = Repeat('.', 599) + "\n";
    line.replace(at, text.size(), text);
    return line;
}

std::vector<ScanCase> EdgeCases()
{
    return {
        {"SkipOfSevenAfterWholeSearch", "status=ready\n", "status=", "ready\n"},
        {"SkipCountsFromOccurrenceStart", "status=ready\n", "stat", "ready\n"},
        {"WriteStartsInsideOccurrence", "status=ready\n", "status=re", "ready\n"},
        {"OccurrenceLaterInLine", "old status=idle\n", "status=", "idle\n"},
        {"FirstOccurrenceOnly", "k=first... k=second\n", "k=", "... k=second\n"},
        {"LinesSearchedOnTheirOwn", "k=1234567a\nnothing\nk=7654321b\n", "k=", "67a\n21b\n"},
        {"NoOccurrence", "status=ready\n", "State", ""},
        {"CaseSensitive", "STATUS=ready\n", "status=", ""},
        {"OccurrenceSevenBeforeEndWritesEmpty", "xxk=1234\n", "k=", ""},
        {"OccurrenceEightBeforeEndWritesLineFeed", "xxk=12345\n", "k=", "\n"},
        {"OccurrenceSevenBeforeEndOfText", "xxk=12345", "k=", ""},
        {"OccurrenceFewerThanSevenBeforeEnd", "k=123\n", "k=", ""},
        {"ShortTailReadsNothingPastNul", "k=1\0abcdefgh\n"s, "k=", ""},
        {"LastLineWithoutLineFeed", "a\nkey=abcdefgh", "key", "defgh"},
        {"NulCutsTextBeforeOccurrence", "abc\0key=1234567\n"s, "key", ""},
        {"NulCutsTail", "key=12345678\0zzz\n"s, "key", "45678"},
        {"NulEndsOnlyItsOwnPiece", "a\0b\nkey=1234567\n"s, "key", "4567\n"},
        {"EmptySearchWritesFromEighthByte", "short\nlong enough line\n", "", "ough line\n"},
        {"EmptySearchOnEmptyLines", "\n\n\n", "", ""},
        {"BytesAbove127", "\xe9t\xe9=\xff\xfe\x80\x81\x82\n", "\xe9t\xe9", "\x81\x82\n"},
        {"CarriageReturnIsOrdinary", "k=12345\r\r\n", "k=", "\r\r\n"},
        {"ByteOf26IsOrdinary", "k=12345\x1a" "6\nk=99999999\n", "k=", "\x1a" "6\n999\n"},
        {"LinePieceOf511Whole", Repeat('.', 500) + "k=12345abc\n", "k=", "abc\n"},
        {"OccurrenceAcrossPieceBoundaryNotFound", LineOf600With(508, "NEEDLE"), "NEEDLE", ""},
        {"OccurrenceInFirstPiece", LineOf600With(500, "k=1234567"), "k=", "67" + Repeat('.', 2)},
        {"OccurrenceInSecondPiece", LineOf600With(580, "k=1234567"), "k=", "67" + Repeat('.', 10) + "\n"},
        {"OccurrenceInEachPieceWritesTwice", LineOf600With(10, "k=1234567").replace(580, 9, "k=7654321"),
         "k=", "67" + Repeat('.', 511 - 19) + "21" + Repeat('.', 10) + "\n"},
        {"SearchOf511FoundInFullPiece", Repeat('a', 511) + "\n", Repeat('a', 511), Repeat('a', 504)},
        {"SearchLongerThan511NeverFound", Repeat('a', 1200) + "\n", Repeat('a', 512), ""},
    };
}

void PrintTo(const ScanCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScanEdge : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanEdge, WritesExactTails)
{
    const ScanCase& c = GetParam();
    EXPECT_EQ(CaptureScan(c.input, c.search), c.expected);
    // The reference must agree on every hand-written case as well, or the
    // differential test below would compare against a wrong model.
    EXPECT_EQ(ReferenceScan(c.input, c.search), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanEdge, ::testing::ValuesIn(EdgeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Inputs of few distinct bytes, so that occurrences, line feeds and NULs fall
// at every position of a piece and across its boundary.
std::string RandomBytes(std::mt19937_64& random, std::size_t length, const std::string& alphabet)
{
    std::string bytes(length, '\0');
    for (char& byte : bytes)
        byte = alphabet[random() % alphabet.size()];
    return bytes;
}

// The kernels' filtered search on its own, against std::string_view::find:
// every pair of filter places, both shapes of round, and a credit that lasts
// or one that starts empty. The text sits at the end of a buffer of its
// exact size, at every alignment, so that the address sanitizer sees any
// read past it.
TEST(ScanKernelSearch, FindsTheFirstOccurrenceWithEveryFilterPlace)
{
    static const std::string alphabets[] = {"ab", "abc", "aaaaaaab", "ab\n\0"s};
    std::mt19937_64 random(10);
    for (int round = 0; round < 3000; ++round) {
        const std::string& alphabet = alphabets[random() % std::size(alphabets)];
        const std::string text = RandomBytes(random, random() % 700, alphabet);
        std::string needle;
        const std::size_t length = random() % 4 == 0 ? 8 + random() % 33 : 1 + random() % 6;
        if (text.size() >= length && random() % 2 == 0)
            needle = text.substr(random() % (text.size() - length + 1), length);
        else
            needle = RandomBytes(random, length, alphabet);
        if (text.size() < needle.size())
            continue;
        const std::size_t shift = random() % 64;
        const std::unique_ptr<char[]> buffer(new char[shift + text.size()]);
        char* const begin = buffer.get() + shift;
        std::copy(text.begin(), text.end(), begin);
        const char* const end = begin + text.size();
        const std::size_t expected = std::string_view(text).find(needle);
        const auto* bytes = reinterpret_cast<const unsigned char*>(needle.data());

        // Every pair of places of a short needle; a few random pairs of a long one.
        std::vector<std::pair<std::size_t, std::size_t>> places;
        if (needle.size() == 1)
            places.emplace_back(0, 0);
        for (std::size_t first = 0; first < needle.size() && needle.size() <= 6; ++first)
            for (std::size_t second = 0; second < needle.size(); ++second)
                if (first != second)
                    places.emplace_back(first, second);
        for (int pair = 0; pair < 8 && needle.size() > 6; ++pair) {
            const std::size_t first = random() % needle.size();
            places.emplace_back(first, (first + 1 + random() % (needle.size() - 1)) % needle.size());
        }
        for (const ScanKernel* kernel : ScanKernels())
            for (const auto& [first, second] : places)
                for (const bool first_is_rare : {false, true}) {
                    const NeedleFilter filter{bytes[first], bytes[second], first, second,
                                              bytes, needle.size(), first_is_rare};
                    SCOPED_TRACE("kernel " + std::string(kernel->name) + ", text \"" + text + "\", needle \"" +
                                 needle + "\", places " + std::to_string(first) + " and " + std::to_string(second) +
                                 (first_is_rare ? ", first alone" : ", both") + ", shift " + std::to_string(shift));
                    VerifyCredit lasting;
                    const char* found = kernel->find_occurrence(filter, begin, end, lasting);
                    ASSERT_EQ(lasting.gave_up_at, nullptr);
                    ASSERT_EQ(found == nullptr ? std::string::npos : static_cast<std::size_t>(found - begin), expected);

                    // With no credit it may give up, but only at a candidate
                    // with no occurrence before it.
                    VerifyCredit empty{0, nullptr};
                    found = kernel->find_occurrence(filter, begin, end, empty);
                    if (empty.gave_up_at != nullptr) {
                        ASSERT_EQ(found, nullptr);
                        const auto at = static_cast<std::size_t>(empty.gave_up_at - begin);
                        ASSERT_LE(at + needle.size(), text.size());
                        ASSERT_TRUE(expected == std::string::npos || expected >= at) << "gave up at " << at;
                        ASSERT_EQ(text[at + first], needle[first]);
                        ASSERT_EQ(text[at + second], needle[second]);
                    } else {
                        ASSERT_EQ(found == nullptr ? std::string::npos : static_cast<std::size_t>(found - begin),
                                  expected);
                    }
                }
    }
}

struct RandomCase {
    std::string input;
    std::string search;
};

RandomCase MakeRandomCase(std::mt19937_64& random)
{
    // Long lines are common so that pieces of 511 are common too.
    static const std::string alphabets[] = {"ab\n", "aab\0"s, "ab\n\0"s, "aaaaaaab",
                                            "ab\n" + Repeat('a', 200), "xyz\n\0\xff"s};
    const std::string& alphabet = alphabets[random() % std::size(alphabets)];
    RandomCase c;
    c.input = RandomBytes(random, random() % 3000, alphabet);
    switch (random() % 8) {
    case 0:
        c.search = "";
        break;
    case 1:  // near the longest that can occur
        c.search = Repeat('a', 505 + random() % 10);
        break;
    default:
        c.search = RandomBytes(random, 1 + random() % 6, "ab\n");
        break;
    }
    return c;
}

constexpr std::size_t REAL_BLOCK_BYTES = 256 * 1024;

std::string Describe(const ScanRun& run, std::size_t block_bytes, const char* kernel, SearchMethod method)
{
    return "search of " + std::to_string(run.search.size()) + " bytes, input of " +
           std::to_string(run.input.size()) + " bytes, block of " + std::to_string(block_bytes) +
           ", kernel " + kernel + (method == SearchMethod::TwoWayOnly ? ", two-way" : "");
}

// Runs `input` through every kernel and both search methods at each block
// size and expects the reference's bytes from each.
void ExpectSameAsReference(const std::string& input, const std::string& search,
                           const std::vector<std::size_t>& block_sizes)
{
    const std::string expected = ReferenceScan(input, search);
    std::vector<ScanRun> runs;
    std::vector<std::string> descriptions;
    for (const ScanKernel* kernel : ScanKernels())
        for (const SearchMethod method : {SearchMethod::Filtered, SearchMethod::TwoWayOnly})
            for (const std::size_t block_bytes : block_sizes) {
                runs.push_back({input, search, BlockScanner(block_bytes, *kernel, method)});
                descriptions.push_back(Describe(runs.back(), block_bytes, kernel->name, method));
            }
    // The file mapped in windows of that size (the edges then fall at every
    // offset too), and read on past the mapped part.
    for (const std::size_t window_bytes : block_sizes)
        if (window_bytes > CARRY_BYTES) {
            runs.push_back({input, search, FileScanner(window_bytes, window_bytes, 0, *ScanKernels().front())});
            descriptions.push_back(Describe(runs.back(), window_bytes, "mapped", SearchMethod::Filtered));
        }
    const std::vector<std::string> written = CaptureScans(runs);
    for (std::size_t index = 0; index < runs.size(); ++index)
        ASSERT_EQ(written[index], expected) << descriptions[index];
}

// Every hand-written case again, with block edges at every offset of its
// input, so that a piece, an occurrence, a tail and a NUL each straddle an
// edge somewhere.
TEST(ScanBlockEdges, EdgeCasesAtEveryBlockSize)
{
    std::vector<std::size_t> block_sizes;
    for (std::size_t block_bytes = 1; block_bytes <= 1100; ++block_bytes)
        block_sizes.push_back(block_bytes);
    for (const ScanCase& c : EdgeCases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> sizes;
        for (const std::size_t block_bytes : block_sizes)
            if (block_bytes <= c.input.size() + 1)
                sizes.push_back(block_bytes);
        ExpectSameAsReference(c.input, c.search, sizes);
    }
}

// Inputs larger than the real block: long lines, NULs and occurrences across
// its edges, and search strings that defeat a candidate filter.
TEST(ScanBlockEdges, LargeInputsAcrossRealBlocks)
{
    const std::vector<std::size_t> sizes = {REAL_BLOCK_BYTES, 4093, 1000};
    std::mt19937_64 random(7);

    // One line of 2 MiB, an occurrence every few thousand bytes, some cut
    // by the 511-byte pieces and some by the blocks.
    std::string long_line = Repeat('.', 2 * 1024 * 1024);
    for (std::size_t at = 100; at + 20 < long_line.size(); at += 2000 + random() % 3000)
        long_line.replace(at, 12, "key=12345678");
    ExpectSameAsReference(long_line, "key=", sizes);

    // The same with NULs scattered over it and line feeds now and then.
    std::string mixed = long_line;
    for (std::size_t at = 50; at < mixed.size(); at += 1 + random() % 4000)
        mixed[at] = random() % 3 == 0 ? '\n' : '\0';
    ExpectSameAsReference(mixed, "key=", sizes);

    // Around every multiple of the real block, a NUL, a line feed or an
    // occurrence in each position near the edge.
    std::string edges = Repeat('x', 3 * REAL_BLOCK_BYTES + 1000);
    for (std::size_t block = 1; block <= 3; ++block)
        for (std::size_t offset = 0; offset < 40; offset += 3) {
            const std::size_t at = block * REAL_BLOCK_BYTES - 20 + offset;
            edges.replace(at - 600 * (offset % 7), 9, "key=abcde");
            edges[at] = offset % 2 == 0 ? '\0' : '\n';
        }
    ExpectSameAsReference(edges, "key=", sizes);
    ExpectSameAsReference(edges, "", sizes);

    // The classic trap for a verify loop: a search string that all but
    // matches at every place of lines of a's.
    std::string lines_of_a;
    while (lines_of_a.size() < 1024 * 1024)
        lines_of_a += Repeat('a', 20 + random() % 1500) + "\n";
    ExpectSameAsReference(lines_of_a, Repeat('a', 200) + "b", sizes);
    ExpectSameAsReference(lines_of_a + "b", Repeat('a', 200) + "b", sizes);

    // A periodic text and a search string that follows its period for 496
    // bytes and then breaks it: every 31 bytes a candidate that fails late,
    // which sends the filtered search over to the two-way search.
    std::string periodic;
    while (periodic.size() < 1024 * 1024)
        periodic += Repeat('a', 30) + "b";
    std::string breaks_period;
    for (int round = 0; round < 15; ++round)
        breaks_period += Repeat('a', 30) + "b";
    breaks_period += Repeat('a', 31);
    ExpectSameAsReference(periodic, breaks_period, sizes);
    periodic.replace(700000, breaks_period.size(), breaks_period);
    ExpectSameAsReference(periodic, breaks_period, sizes);
}

// Text of near misses back to back, each the search string with one byte
// changed: for a string of three bytes or more, any two of its places hold
// its bytes at their distance in every vector, so candidates crowd whatever
// pair the filter takes. Each line holds one occurrence, at a place that
// runs through every offset of a 128-byte round, so that some are the last
// place of a vector; some straddle a block edge or a piece's cut.
std::string CrowdedWithNearMisses(std::mt19937_64& random, const std::string& search, std::size_t size)
{
    std::string text;
    std::size_t line = 0;
    while (text.size() < size) {
        const std::size_t line_bytes = 40 + random() % 700;
        const std::size_t line_start = text.size();
        while (text.size() - line_start < line_bytes) {
            std::string miss = search;
            miss[random() % miss.size()] = 'q';
            text += miss;
        }
        const std::size_t at = std::min<std::size_t>(line % 128 + random() % 3 * 128, line_bytes - search.size());
        text.replace(line_start + at, search.size(), search);
        text += '\n';
        ++line;
    }
    for (std::size_t block = REAL_BLOCK_BYTES; block + 16 < text.size(); block += REAL_BLOCK_BYTES)
        text.replace(block - 1 - block / REAL_BLOCK_BYTES % search.size(), search.size(), search);
    return text;
}

TEST(ScanBlockEdges, CandidatesInEveryVector)
{
    const std::vector<std::size_t> sizes = {REAL_BLOCK_BYTES, 4093, 1000, 64};
    std::mt19937_64 random(11);
    for (const std::string search : {"xyzzy", "user=", "ab", "warn disk"}) {
        SCOPED_TRACE(search);
        ExpectSameAsReference(CrowdedWithNearMisses(random, search, 3 * REAL_BLOCK_BYTES / 2), search, sizes);
    }
}

// Random inputs and search strings, each through every kernel and search
// method at the real block size and at a small one drawn at random, run in
// batches through one capture.
TEST(ScanDifferential, AgreesWithReferenceOnSeededInputs)
{
    constexpr int CASES = 100000;
    constexpr int CASES_PER_BATCH = 500;
    std::mt19937_64 random(20261222);
    for (int batch_start = 0; batch_start < CASES; batch_start += CASES_PER_BATCH) {
        std::vector<RandomCase> cases;
        for (int i = 0; i < CASES_PER_BATCH; ++i)
            cases.push_back(MakeRandomCase(random));
        std::vector<ScanRun> runs;
        std::vector<std::string> descriptions;
        std::vector<std::size_t> case_of_run;
        for (std::size_t index = 0; index < cases.size(); ++index) {
            const RandomCase& c = cases[index];
            const std::size_t small_block = 1 + random() % 1100;
            for (const ScanKernel* kernel : ScanKernels())
                for (const std::size_t block_bytes : {REAL_BLOCK_BYTES, small_block}) {
                    runs.push_back({c.input, c.search, BlockScanner(block_bytes, *kernel)});
                    descriptions.push_back(Describe(runs.back(), block_bytes, kernel->name, SearchMethod::Filtered));
                    case_of_run.push_back(index);
                }
            runs.push_back({c.input, c.search, BlockScanner(small_block, SCALAR_SCAN_KERNEL, SearchMethod::TwoWayOnly)});
            descriptions.push_back(Describe(runs.back(), small_block, "scalar", SearchMethod::TwoWayOnly));
            case_of_run.push_back(index);
            const std::size_t window_bytes = CARRY_BYTES + 1 + random() % 1100;
            runs.push_back({c.input, c.search, FileScanner(small_block, window_bytes, 0, *ScanKernels().front())});
            descriptions.push_back(Describe(runs.back(), window_bytes, "mapped", SearchMethod::Filtered));
            case_of_run.push_back(index);
        }
        runs.push_back({cases.front().input, cases.front().search, ScanFileAsTheToolDoes});
        descriptions.push_back("ScanStream itself");
        case_of_run.push_back(0);

        const std::vector<std::string> written = CaptureScans(runs);
        std::vector<std::string> expected;
        for (const RandomCase& c : cases)
            expected.push_back(ReferenceScan(c.input, c.search));
        for (std::size_t run = 0; run < runs.size(); ++run)
            ASSERT_EQ(written[run], expected[case_of_run[run]])
                << "case " << batch_start + static_cast<int>(case_of_run[run]) << ", " << descriptions[run];
    }
}

}  // namespace
