// ScanStream through real streams: the edges of a piece, of its text and of
// the skip, then a seeded differential test against the reference scanner.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "reference_scan.h"
#include "scan_capture.h"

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

TEST(ScanDifferential, AgreesWithReferenceOnSeededInputs)
{
    constexpr int CASES = 20000;
    std::mt19937_64 random(20261222);
    for (int i = 0; i < CASES; ++i) {
        const RandomCase c = MakeRandomCase(random);
        ASSERT_EQ(CaptureScan(c.input, c.search), ReferenceScan(c.input, c.search))
            << "case " << i << ", search of " << c.search.size() << " bytes, input of "
            << c.input.size() << " bytes";
    }
}

}  // namespace
