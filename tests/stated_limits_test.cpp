// The thread caps and the sizes that README.md and the manual page state,
// each against the code's own value, so that neither can change alone: the
// readers' caps, the listing workers' and the range workers', the size from
// which a file is split, the size from which the walk maps one, the
// readers' slot and the entry count from which readers and listing
// workers start.
//
// Each number is read from its sentence, found by the words on both sides
// of it (line breaks and indentation count as one space), in every place
// the sentence stands; a sentence reworded so that its words are no longer
// found fails the test too, and the test's words must follow it.
//
// The values come from where the tool picks its ways (reading/choice.h),
// through the function that applies them where there is one (ReadersFor
// gives the readers' caps, DefaultReadLimits the split and map sizes the
// reading goes by).
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix/reading/choice.h"
#include "posix/reading/read_entry.h"

namespace {

constexpr long long KIB = 1024;
constexpr long long MIB = 1024 * 1024;

std::string ReadSource(const std::string& relative)
{
    std::ifstream file(std::filesystem::path(PLUCK_SOURCE_DIR) / relative, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// `text` with every run of spaces and line feeds as one space.
std::string Words(const std::string& text)
{
    std::string words;
    for (const char c : text) {
        if (c != ' ' && c != '\n')
            words += c;
        else if (!words.empty() && words.back() != ' ')
            words += ' ';
    }
    return words;
}

// The readers' cap: ReadersFor on more entries and CPUs than any cap.
long long ReadersCap(bool larger_files)
{
    const std::size_t plenty = std::size_t{1} << 20;
    return static_cast<long long>(ReadersFor(plenty, plenty, larger_files));
}

struct StatedLimit {
    const char* name;     // the test's name
    const char* source;   // where it is stated: README.md or man/pluck.1.in
    std::string before;   // the words just before the number
    std::string after;    // and just after it
    long long unit;       // what one of the number is: 1, KIB or MIB
    long long code;       // the code's value (-1: the code defines none)
    std::string code_is;  // where that value comes from, for the message
};

void PrintTo(const StatedLimit& limit, std::ostream* out)
{
    *out << limit.name;
}

// Every number that stands between `before` and `after` in `words`.
std::vector<long long> NumbersBetween(const std::string& words, const std::string& before, const std::string& after)
{
    std::vector<long long> numbers;
    for (std::size_t at = words.find(before); at != std::string::npos; at = words.find(before, at + 1)) {
        const std::size_t number = at + before.size();
        const std::size_t end = words.find_first_not_of("0123456789", number);
        if (end == number || end == std::string::npos || words.compare(end, after.size(), after) != 0)
            continue;
        numbers.push_back(std::stoll(words.substr(number, end - number)));
    }
    return numbers;
}

std::vector<StatedLimit> Limits()
{
    const ReadLimits read = DefaultReadLimits();
    const std::string readers = "ReadersFor (READERS_LIMIT, LARGER_FILES_READERS_LIMIT)";
    return {
        // README.md
        {"ReadersCap", "README.md", "one for each CPU the process may use, up to ", ", or up to ", 1,
         ReadersCap(false), readers},
        {"ReadersCapForLargerFiles", "README.md", ", or up to ", " where the first file listed is larger than a slot",
         1, ReadersCap(true), readers},
        {"ListingWorkersCap", "README.md", "worker threads (one for each CPU but one, up to ", ")", 1,
         static_cast<long long>(LISTING_WORKERS_LIMIT), "LISTING_WORKERS_LIMIT"},
        {"ListingWorkersStart", "README.md", "once the listing has given ", " matching names", 1,
         static_cast<long long>(LISTING_WORKERS_FROM_ENTRIES), "LISTING_WORKERS_FROM_ENTRIES"},
        {"RangeWorkersCap", "README.md", "counts them for the whole process), up to ", ".", 1,
         static_cast<long long>(MAX_WORKERS), "MAX_WORKERS"},
        {"RangeWorkersCapForALongLine", "README.md", "its ranges' workers, at most ", ",", 1,
         static_cast<long long>(MAX_WORKERS), "MAX_WORKERS"},
        {"SplitFrom", "README.md", "A regular file of ",
         " MiB or more, where the process may use two CPUs or more, is scanned in ranges", MIB,
         static_cast<long long>(read.range_threshold_bytes), "DefaultReadLimits().range_threshold_bytes"},
        {"ReadersScanBelowTheSplit", "README.md", "a file larger than the slot (below ",
         " MiB, from which the POSIX walk splits a file into ranges)", MIB,
         static_cast<long long>(read.range_threshold_bytes), "DefaultReadLimits().range_threshold_bytes"},
        {"ReadersScanBelow", "README.md", "a file larger than the slot (below ",
         " MiB, from which the POSIX walk splits a file into ranges)", MIB,
         static_cast<long long>(LARGEST_READ_AHEAD_BYTES), "LARGEST_READ_AHEAD_BYTES"},
        {"MapFrom", "README.md", "the walk maps a file of ", " MiB and more that it reads alone", MIB,
         static_cast<long long>(read.map_threshold_bytes), "DefaultReadLimits().map_threshold_bytes"},
        {"SlotSize", "README.md", "larger than a reader's slot (", " KiB)", KIB,
         static_cast<long long>(PREFETCH_SLOT_BYTES), "PREFETCH_SLOT_BYTES"},
        {"ReadersStart", "README.md", "On a walk of many entries (", " or more)", 1,
         static_cast<long long>(READERS_FROM_ENTRIES), "READERS_FROM_ENTRIES"},
        // The manual page
        {"ManualReadersCap", "man/pluck.1.in", "cgroup's CPU quota), up to ", " (", 1, ReadersCap(false), readers},
        {"ManualReadersCapForLargerFiles", "man/pluck.1.in", " (", " where that first file is larger than", 1,
         ReadersCap(true), readers},
        {"ManualRangeWorkersCap", "man/pluck.1.in", "as many as the CPUs left by other threads, up to ", ";", 1,
         static_cast<long long>(MAX_WORKERS), "MAX_WORKERS"},
        {"ManualSplitFrom", "man/pluck.1.in", "A regular file of ", " MiB or more is scanned in ranges", MIB,
         static_cast<long long>(read.range_threshold_bytes), "DefaultReadLimits().range_threshold_bytes"},
        {"ManualMapFrom", "man/pluck.1.in", "Files of ", " MiB or more that the walk reads alone are read in place",
         MIB, static_cast<long long>(read.map_threshold_bytes), "DefaultReadLimits().map_threshold_bytes"},
        {"ManualSlotSize", "man/pluck.1.in", "larger than a reader's slot (", " KiB)", KIB,
         static_cast<long long>(PREFETCH_SLOT_BYTES), "PREFETCH_SLOT_BYTES"},
        {"ManualReadersStart", "man/pluck.1.in", "On a walk of many entries (", " or more)", 1,
         static_cast<long long>(READERS_FROM_ENTRIES), "READERS_FROM_ENTRIES"},
    };
}

class StatedLimitTest : public ::testing::TestWithParam<StatedLimit> {};

TEST_P(StatedLimitTest, IsTheCodesOwn)
{
    const StatedLimit& limit = GetParam();
    ASSERT_GE(limit.code, 0) << limit.code_is;
    const std::vector<long long> numbers =
        NumbersBetween(Words(ReadSource(limit.source)), limit.before, limit.after);
    ASSERT_FALSE(numbers.empty()) << limit.source << " no longer says \"" << limit.before << "N" << limit.after
                                  << "\": where it says it now, the test must read it there";
    for (const long long number : numbers) {
        ASSERT_LE(number, std::numeric_limits<long long>::max() / limit.unit);
        EXPECT_EQ(number * limit.unit, limit.code)
            << limit.source << " says \"" << limit.before << number << limit.after << "\", the code has "
            << limit.code_is << " = " << limit.code << (limit.unit == 1 ? "" : limit.unit == KIB ? " (bytes; KiB: 1024)"
                                                                                                : " (bytes; MiB: 1048576)");
    }
}

INSTANTIATE_TEST_SUITE_P(Docs, StatedLimitTest, ::testing::ValuesIn(Limits()),
                         [](const ::testing::TestParamInfo<StatedLimit>& info) { return info.param.name; });

// The reading of a stated number, on text of its own: every place counts,
// a line break is a space, and a number without its words on both sides
// is not taken.
TEST(StatedLimitReading, EveryPlaceAndOnlyBetweenItsWords)
{
    struct Case {
        std::string text;
        std::vector<long long> numbers;
    };
    const std::vector<Case> cases = {
        {"up to 8 readers", {8}},
        {"up to\n   8\nreaders", {8}},
        {"up to 8 readers, and again up to 12 readers", {8, 12}},
        {"up to 8 threads", {}},
        {"up to eight readers", {}},
        {"up to  readers", {}},
        {"up to 8", {}},
        {"up to 1,000 readers", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NumbersBetween(Words(c.text), "up to ", " readers"), c.numbers);
    }
}

}  // namespace
