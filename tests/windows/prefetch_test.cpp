// The Windows readers ahead of the walk (windows/read_ahead/entry_prefetch.h) against
// the literal reading: over random directories, with 0, 1, 2 and 12
// readers, every entry the prefetch hands over (from its slot, or opened
// at its turn) must give the bytes that opening and reading it alone
// gives, and be skipped exactly where that open fails; and where the
// readers scan, every entry handed over as its tails must hold exactly the
// tails that the scan of its literal reading writes, held as the plan says.
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "threads/cpu_budget.h"
#include "output/output.h"
#include "reference_scan.h"
#include "output/tail_stream.h"
#include "windows/read_ahead/entry_prefetch.h"
#include "windows/reading/read_entry.h"

namespace {

// Collects an entry's bytes as the scan would take them.
class Collector final : public BlockConsumer {
public:
    std::size_t Consume(const char* data, std::size_t length, bool) override
    {
        bytes.append(data, length);
        return 0;
    }
    std::size_t Finished() const override { return 0; }
    std::string bytes;
};

// The literal reading: opened at its turn and read whole. False when it
// is skipped.
bool ReadLiterally(const wchar_t* path, std::string* bytes)
{
    const auto buffer = std::make_unique<ReadBuffer>();
    EntryStream stream{};
    stream.buffer = buffer.get();
    if (!OpenEntryStream(path, stream))
        return false;
    Collector collector;
    ReadEntry(&stream, collector);
    CloseEntryStream(stream);
    *bytes = collector.bytes;
    return true;
}

class Directory {
public:
    explicit Directory(const std::wstring& name)
    {
        wchar_t base[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, base);
        if (length == 0 || length > MAX_PATH)
            std::abort();
        path_ = std::wstring(base) + L"pluck_prefetch_" + name + L"_" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~Directory()
    {
        for (const std::wstring& entry : entries_)
            if (!DeleteFileW(entry.c_str()))
                RemoveDirectoryW(entry.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    const std::wstring& Add(const std::string& bytes)
    {
        entries_.push_back(path_ + L"\\e" + std::to_wstring(entries_.size()) + L".txt");
        HANDLE file = CreateFileW(entries_.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        if (file == INVALID_HANDLE_VALUE || (!bytes.empty() && !WriteFile(file, bytes.data(),
                                                                           static_cast<DWORD>(bytes.size()), &written, nullptr)))
            std::abort();
        CloseHandle(file);
        return entries_.back();
    }
    std::vector<const wchar_t*> Paths() const
    {
        std::vector<const wchar_t*> paths;
        for (const std::wstring& entry : entries_)
            paths.push_back(entry.c_str());
        return paths;
    }

private:
    std::wstring path_;
    std::vector<std::wstring> entries_;
};

// Bytes that meet the translation's edges: CR LF, lone CRs, a CR as the
// last byte, a byte 26, and sizes about the slot's.
std::string RandomEntry(std::mt19937& random)
{
    static const std::size_t sizes[] = {0, 1, 2, 511, 4096, WINDOWS_SLOT_BYTES - 1, WINDOWS_SLOT_BYTES,
                                        WINDOWS_SLOT_BYTES + 1, WINDOWS_SLOT_BYTES + 4096, 70000};
    std::size_t size = random() % 3 == 0 ? sizes[random() % std::size(sizes)] : random() % 20000;
    std::string bytes;
    while (bytes.size() < size) {
        const unsigned pick = random() % 100;
        if (pick < 8)
            bytes += "\r\n";
        else if (pick < 11)
            bytes += '\r';
        else if (pick < 12 && random() % 4 == 0)
            bytes += '\x1a';
        else if (pick < 20)
            bytes += '\n';
        else
            bytes += static_cast<char>('a' + random() % 26);
    }
    bytes.resize(size);
    if (random() % 8 == 0)
        bytes += '\r';
    return bytes;
}

class WindowsPrefetchTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WindowsPrefetchTest, HandsOverWhatTheLiteralReadingGives)
{
    const std::size_t readers = GetParam();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        // The readers count among the helper threads only while they run.
        EXPECT_EQ(BusyThreads(), 0u) << "before seed " << seed;
        std::mt19937 random(seed * 7919 + static_cast<unsigned>(readers));
        Directory directory(L"diff" + std::to_wstring(readers) + L"_" + std::to_wstring(seed));
        const std::size_t count = 300 + random() % 400;
        for (std::size_t i = 0; i < count; ++i)
            directory.Add(RandomEntry(random));
        const std::vector<const wchar_t*> paths = directory.Paths();
        WindowsPrefetch prefetch(paths.data(), paths.size(), readers);
        EXPECT_EQ(prefetch.Readers(), readers);
        std::size_t from_slots = 0;
        for (std::size_t index = 0; index < paths.size(); ++index) {
            std::string literal;
            ASSERT_TRUE(ReadLiterally(paths[index], &literal));
            PrefetchedSlot slot;
            std::string got;
            switch (prefetch.Take(index, &slot)) {
            case WindowsPrefetch::Taken::Skip:
                FAIL() << "entry " << index << " skipped";
            case WindowsPrefetch::Taken::FromSlot:
                got.assign(slot.data, slot.length);
                ++from_slots;
                break;
            case WindowsPrefetch::Taken::OpenAtTurn:
                ASSERT_TRUE(ReadLiterally(paths[index], &got));
                break;
            }
            ASSERT_EQ(got, literal) << "entry " << index << " of " << paths.size() << ", seed " << seed;
            EXPECT_LE(BusyThreads(), readers);
        }
        if (readers > 0)
            EXPECT_GT(from_slots, paths.size() / 2);  // the readers did read ahead
        else
            EXPECT_EQ(from_slots, 0u);
    }
    EXPECT_EQ(BusyThreads(), 0u);
}

// Entries deleted, or replaced by a directory, after the listing and
// before the readers open them, and devices under a listed name: skipped,
// the rest handed over.
TEST_P(WindowsPrefetchTest, SkipsWhatCannotBeOpenedAsAFile)
{
    const std::size_t readers = GetParam();
    Directory directory(L"faults" + std::to_wstring(readers));
    for (std::size_t i = 0; i < 400; ++i)
        directory.Add("entry " + std::to_string(i) + "\r\n");
    std::vector<const wchar_t*> paths = directory.Paths();
    std::vector<bool> skipped(paths.size(), false);
    for (std::size_t i = 3; i < paths.size(); i += 37) {
        DeleteFileW(paths[i]);
        if (i % 2 == 0)
            CreateDirectoryW(paths[i], nullptr);
        skipped[i] = true;
    }
    const std::wstring device = L"NUL";
    const std::wstring aux = L"aux.txt";  // a device's name in the working directory
    paths[100] = device.c_str();
    paths[200] = aux.c_str();
    skipped[100] = skipped[200] = true;
    WindowsPrefetch prefetch(paths.data(), paths.size(), readers);
    for (std::size_t index = 0; index < paths.size(); ++index) {
        PrefetchedSlot slot;
        const WindowsPrefetch::Taken taken = prefetch.Take(index, &slot);
        if (skipped[index]) {
            std::string bytes;
            const bool opened = taken == WindowsPrefetch::Taken::OpenAtTurn && ReadLiterally(paths[index], &bytes);
            EXPECT_TRUE(taken == WindowsPrefetch::Taken::Skip || !opened) << index;
            continue;
        }
        const std::string want = "entry " + std::to_string(index) + "\n";
        if (taken == WindowsPrefetch::Taken::FromSlot) {
            EXPECT_EQ(std::string(slot.data, slot.length), want) << index;
        } else {
            ASSERT_EQ(taken, WindowsPrefetch::Taken::OpenAtTurn) << index;
            std::string got;
            ASSERT_TRUE(ReadLiterally(paths[index], &got)) << index;
            EXPECT_EQ(got, want) << index;
        }
    }
}

// A file another process, or this one, holds open for writing is not
// opened by a reader, as the walk's own open refuses it.
TEST_P(WindowsPrefetchTest, SkipsAFileHeldOpenForWriting)
{
    const std::size_t readers = GetParam();
    Directory directory(L"held" + std::to_wstring(readers));
    for (std::size_t i = 0; i < 300; ++i)
        directory.Add("entry\n");
    const std::vector<const wchar_t*> paths = directory.Paths();
    HANDLE writer = CreateFileW(paths[150], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    {
        WindowsPrefetch prefetch(paths.data(), paths.size(), readers);
        for (std::size_t index = 0; index < paths.size(); ++index) {
            PrefetchedSlot slot;
            const WindowsPrefetch::Taken taken = prefetch.Take(index, &slot);
            if (index == 150) {
                std::string bytes;
                EXPECT_TRUE(taken == WindowsPrefetch::Taken::Skip ||
                            (taken == WindowsPrefetch::Taken::OpenAtTurn && !ReadLiterally(paths[index], &bytes)));
            } else {
                EXPECT_NE(taken, WindowsPrefetch::Taken::Skip) << index;
            }
        }
    }
    CloseHandle(writer);
}

INSTANTIATE_TEST_SUITE_P(Readers, WindowsPrefetchTest, ::testing::Values(0, 1, 2, 12));

// The start rule: by the entries' number, or from two where the folder's
// files are larger than a slot; never more readers than CPUs, the limit or
// the entries.
TEST(WindowsAutomaticReaders, StartByTheWork)
{
    struct Case {
        std::size_t entries;
        std::size_t cpus;
        bool larger_files;
        std::size_t readers;
    };
    static const Case cases[] = {
        {255, 8, false, 0},  {256, 8, false, 8},  {256, 1, false, 0}, {100000, 64, false, WINDOWS_READERS_LIMIT},
        {1, 8, true, 0},     {2, 8, true, 2},     {5, 8, true, 5},     {40, 8, true, 8},
        {40, 1, true, 0},    {3, 2, true, 2},     {2, 8, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutomaticReaders(c.entries, c.cpus, c.larger_files), c.readers)
            << c.entries << " entries, " << c.cpus << " CPUs, mid-size " << c.larger_files;
    WindowsScanPlan plan;
    const wchar_t sample[] = L"first.txt";
    plan.sample_bytes = WINDOWS_SLOT_BYTES + 1;
    EXPECT_FALSE(IsFolderOfLargerFiles(&plan)) << "no sample file";
    plan.sample_path = sample;
    EXPECT_TRUE(IsFolderOfLargerFiles(&plan));
    plan.sample_bytes = WINDOWS_SLOT_BYTES;
    EXPECT_FALSE(IsFolderOfLargerFiles(&plan));
}

// Records each tail as it is written.
class TailRecorder final : public TailOutput {
public:
    bool Write(const char* bytes, std::size_t length) override
    {
        tails.emplace_back(bytes, length);
        return true;
    }
    std::vector<std::string> tails;
};

const SearchString NEEDLE = {"k=12345", 7};

// The tails the walk's own scan writes for `bytes`, one by one.
std::vector<std::string> TailsOf(const std::string& bytes)
{
    TailRecorder recorder;
    ScanBlocks(NEEDLE, recorder, [&](BlockConsumer& scan) { scan.Consume(bytes.data(), bytes.size(), true); });
    return recorder.tails;
}

// An entry about the sizes of the reads: larger than a slot mostly, up to
// a few MiB, with CR LF, lone CRs, a CR that ends a 256 KiB read and whose
// LF starts the next, now and then a byte 26 in the middle or a CR as the
// last byte; the needle on few lines (sparse) or on most (dense, whose
// tails pass what a slot holds).
std::string MidSizeEntry(std::mt19937& random, bool dense)
{
    static const std::size_t sizes[] = {1000,
                                        WINDOWS_SLOT_BYTES,
                                        WINDOWS_SLOT_BYTES + 1,
                                        WINDOWS_SLOT_BUFFER_BYTES + 1,
                                        READ_BLOCK_BYTES - 1,
                                        READ_BLOCK_BYTES,
                                        READ_BLOCK_BYTES + 1,
                                        2 * READ_BLOCK_BYTES + 7,
                                        600 * 1024,
                                        1536 * 1024,
                                        3 * 1024 * 1024 + 5};
    const std::size_t size = sizes[random() % std::size(sizes)];
    std::string bytes;
    bytes.reserve(size + 64);
    while (bytes.size() < size) {
        const unsigned pick = random() % 1000;
        if (pick < (dense ? 60u : 1u))
            bytes += "k=12345";
        else if (pick < 80)
            bytes += "\r\n";
        else if (pick < 110)
            bytes += '\r';
        else if (pick < 140)
            bytes += '\n';
        else if (pick < 141)
            bytes += '\0';
        else
            bytes += static_cast<char>('a' + random() % 26);
    }
    bytes.resize(size);
    // A CR LF across every read's edge.
    for (std::size_t edge = READ_BLOCK_BYTES; edge < bytes.size(); edge += READ_BLOCK_BYTES) {
        bytes[edge - 1] = '\r';
        bytes[edge] = '\n';
    }
    if (random() % 6 == 0)
        bytes[bytes.size() / 2] = '\x1a';
    if (random() % 6 == 0)
        bytes += '\r';
    return bytes;
}

class WindowsReadersScanTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WindowsReadersScanTest, HandsOverTheTailsOfTheLiteralReading)
{
    const std::size_t readers = GetParam();
    std::mt19937 random(4099 + static_cast<unsigned>(readers));
    Directory directory(L"scan" + std::to_wstring(readers));
    // The first file listed is larger than a slot, as the tool's plan
    // would see it.
    std::vector<std::size_t> file_sizes;  // on disk, before the translation
    for (std::size_t i = 0; i <= 28; ++i) {
        const std::string bytes = i == 0 ? std::string(WINDOWS_SLOT_BYTES + 100, 'x') + "k=12345first\r\n"
                                         : MidSizeEntry(random, i % 4 == 0);
        file_sizes.push_back(bytes.size());
        directory.Add(bytes);
    }
    const std::vector<const wchar_t*> paths = directory.Paths();
    std::vector<std::string> literal(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i)
        ASSERT_TRUE(ReadLiterally(paths[i], &literal[i]));
    // The tool's own plan, and one under which the larger files are not
    // streamed.
    for (const std::uint64_t largest_streamed : {WINDOWS_SCAN_PLAN_LARGEST_STREAMED_BYTES, std::uint64_t{600 << 10}})
    for (const bool apart : {false, true}) {
        SCOPED_TRACE("largest streamed " + std::to_string(largest_streamed));
        WindowsScanPlan plan;
        plan.search = NEEDLE;
        plan.sample_path = paths[0];
        plan.sample_bytes = WINDOWS_SLOT_BYTES + 100;
        plan.tails_apart = apart;
        plan.held_bytes = WINDOWS_SCAN_PLAN_HELD_BYTES;
        plan.largest_streamed_bytes = largest_streamed;
        WindowsPrefetch prefetch(paths.data(), paths.size(), readers, &plan);
        std::size_t scanned = 0;
        std::size_t streamed = 0;
        std::size_t given_back = 0;
        for (std::size_t index = 0; index < paths.size(); ++index) {
            const std::vector<std::string> want = TailsOf(literal[index]);
            std::string want_bytes;
            for (const std::string& tail : want)
                want_bytes += tail;
            // The scan itself against the reference: the tails to expect.
            ASSERT_EQ(want_bytes, ReferenceScan(literal[index], "k=12345")) << "entry " << index;
            const std::size_t held = want_bytes.size() + (apart ? want.size() * HELD_TAIL_HEADER_BYTES : 0);
            const bool fits = held <= plan.held_bytes;
            PrefetchedSlot slot;
            const WindowsPrefetch::Taken taken = prefetch.Take(index, &slot);
            ASSERT_NE(taken, WindowsPrefetch::Taken::Skip) << "entry " << index;
            if (taken == WindowsPrefetch::Taken::FromSlot && slot.scanned) {
                ++scanned;
                streamed += slot.streamed;
                TailRecorder written;
                ASSERT_TRUE(WriteHeldTails(written, slot.data, slot.length, apart));
                const char* more;
                std::size_t length;
                while (prefetch.NextTails(index, &more, &length)) {
                    ASSERT_TRUE(slot.streamed) << "entry " << index << ": more tails than its slot said";
                    ASSERT_LE(length, TailStream::HALF_BYTES);
                    ASSERT_TRUE(WriteHeldTails(written, more, length, apart));
                }
                if (apart) {
                    EXPECT_EQ(written.tails, want) << "entry " << index << ", tails apart";
                } else {
                    std::string got;
                    for (const std::string& tail : written.tails)
                        got += tail;
                    EXPECT_EQ(got, want_bytes) << "entry " << index;
                }
            } else if (taken == WindowsPrefetch::Taken::FromSlot) {
                EXPECT_EQ(std::string(slot.data, slot.length), literal[index]) << "entry " << index;
            } else {
                ++given_back;
                std::string got;
                ASSERT_TRUE(ReadLiterally(paths[index], &got));
                EXPECT_EQ(got, literal[index]) << "entry " << index;
            }
            // A reader scans every entry it has, keeps its tails in the
            // slot exactly where they fit, and streams the rest of a file
            // below the largest streamed; a larger one goes back.
            if (readers > 0) {
                const bool streams = !fits && file_sizes[index] < largest_streamed;
                EXPECT_EQ(taken == WindowsPrefetch::Taken::FromSlot && slot.scanned, fits || streams)
                    << "entry " << index;
                EXPECT_EQ(slot.streamed, streams) << "entry " << index << " of " << literal[index].size()
                                                  << " bytes, " << held << " bytes of tails held, apart " << apart;
            }
        }
        if (readers == 0) {
            EXPECT_EQ(scanned, 0u);
        } else {
            EXPECT_GT(streamed, 0u) << "dense entries are streamed";
            EXPECT_EQ(given_back > 0, largest_streamed < WINDOWS_SCAN_PLAN_LARGEST_STREAMED_BYTES);
        }
    }
}

// Entries whose tails are streamed and that the walk does not write to
// their end: given up after one part (the output failed), passed over
// untaken, or left mid-stream when the prefetch ends. Their readers stop,
// the entries after them come out whole, and the prefetch ends.
TEST_P(WindowsReadersScanTest, StreamedEntriesGivenUpMidwayStopTheirReaders)
{
    const std::size_t readers = GetParam();
    Directory directory(L"given_up" + std::to_wstring(readers));
    std::vector<std::string> contents;
    for (std::size_t file = 0; file < 16; ++file) {
        std::string text;
        for (std::size_t line = 0; text.size() < (1u << 20) + file * 4099; ++line)
            text += "k=12345" + std::to_string(file) + "-" + std::to_string(line) + std::string(40, 'v') + "\r\n";
        contents.push_back(text);
        directory.Add(text);
    }
    const std::vector<const wchar_t*> paths = directory.Paths();
    WindowsScanPlan plan;
    plan.search = NEEDLE;
    plan.sample_path = paths[0];
    plan.sample_bytes = contents[0].size();
    plan.held_bytes = 4096;
    plan.largest_streamed_bytes = WINDOWS_SCAN_PLAN_LARGEST_STREAMED_BYTES;
    for (const std::size_t stop_after : {contents.size(), std::size_t{6}}) {
        SCOPED_TRACE("stopped after entry " + std::to_string(stop_after));
        WindowsPrefetch prefetch(paths.data(), paths.size(), readers, &plan);
        for (std::size_t index = 0; index < stop_after; ++index) {
            SCOPED_TRACE("entry " + std::to_string(index));
            if (index % 4 == 3)
                continue;  // passed over: given back untaken
            std::string literal;
            ASSERT_TRUE(ReadLiterally(paths[index], &literal));
            PrefetchedSlot slot;
            const WindowsPrefetch::Taken taken = prefetch.Take(index, &slot);
            if (readers == 0) {
                EXPECT_EQ(taken, WindowsPrefetch::Taken::OpenAtTurn);
                continue;
            }
            ASSERT_EQ(taken, WindowsPrefetch::Taken::FromSlot);
            ASSERT_TRUE(slot.streamed);
            TailRecorder written;
            ASSERT_TRUE(WriteHeldTails(written, slot.data, slot.length, false));
            const char* more;
            std::size_t length;
            bool given_up = false;
            while (!given_up && prefetch.NextTails(index, &more, &length)) {
                ASSERT_TRUE(WriteHeldTails(written, more, length, false));
                given_up = index % 4 == 1;  // its output failed after one part
            }
            if (given_up)
                continue;
            std::string got;
            for (const std::string& tail : written.tails)
                got += tail;
            EXPECT_EQ(got, ReferenceScan(literal, "k=12345"));
        }
        const char* more;
        std::size_t length;
        EXPECT_FALSE(prefetch.NextTails(1, &more, &length)) << "tails of an entry given back";
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, WindowsReadersScanTest, ::testing::Values(0, 1, 2, 12));

}  // namespace
