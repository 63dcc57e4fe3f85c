// One file scanned in ranges by several workers at once against the same
// file scanned by one thread and against the literal reference: the bytes
// written, and where standard output takes each tail on its own, the tails
// one by one, must be the same for every range size and worker count. The
// ranges are made small (a test sets their size, the blocks of a range and
// its held output), so that range edges fall at every distance from an
// occurrence, a line's start and a piece's 511-byte cut, and the held output
// fills and is written through while later ranges wait.
#include "posix/reading/read_entry.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "posix/listing/entry_list.h"
#include "posix/opening/descriptor_calls.h"
#include "posix/opening/entry_open.h"
#include "posix/read_ahead/entry_prefetch.h"
#include "posix/reading/range_scan.h"
#include "posix/system/threads.h"
#include "ring/slot_ring.h"
#include "reference_scan.h"
#include "scan/scan_internal.h"
#include "test_support.h"

namespace {

constexpr std::size_t PIECE = 511;

// Keeps what the scan writes: all of it, and each write on its own.
class RecordingOutput final : public TailOutput {
public:
    explicit RecordingOutput(bool each_tail = false, std::size_t fail_after = SIZE_MAX)
        : each_tail_(each_tail), fail_after_(fail_after)
    {
    }

    bool Write(const char* bytes, std::size_t length) override
    {
        if (writes_.size() >= fail_after_)
            return false;
        all_.append(bytes, length);
        writes_.emplace_back(bytes, length);
        return true;
    }
    bool WritesEachTail() const override { return each_tail_; }

    const std::string& All() const { return all_; }
    const std::vector<std::string>& Writes() const { return writes_; }

private:
    bool each_tail_;
    std::size_t fail_after_;
    std::string all_;
    std::vector<std::string> writes_;
};

struct Split {
    std::size_t range_bytes;
    std::size_t block_bytes;
    std::size_t held_bytes;
    std::size_t workers;
};

ReadLimits LimitsFor(const Split& split, RangeHelpers* helpers = nullptr)
{
    ReadLimits limits{64 * 1024, 1 << 20, 0, 0};
    limits.tests.map_any_file = true;
    limits.range_threshold_bytes = 0;
    limits.range_bytes = split.range_bytes;
    limits.range_block_bytes = split.block_bytes;
    limits.range_held_bytes = split.held_bytes;
    limits.workers = split.workers;
    limits.tests.split_dense_output = true;  // the edge cases' files are dense in tails
    limits.tests.split_uncached = true;      // a file shorter than its size has no pages past its end
    limits.tests.helpers = helpers;
    return limits;
}

class RangeScan : public TemporaryDirectoryTest {
protected:
    // Writes `content` to a file of its own and scans it as the tool does
    // with the split given, into `output`; as a file of `size` bytes by its
    // open where `size` is given (one that then shrank to `content`).
    void ScanSplit(const std::string& content, const std::string& search, const Split& split,
                   TailOutput& output, off_t size = -1, RangeHelpers* helpers = nullptr,
                   bool no_new_descriptors = false)
    {
        const std::string path = NewCaseDirectory() + "/input";
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size());
        ASSERT_EQ(std::fclose(file), 0);
        const auto reader = std::make_unique<BlockReader>();
        EntryStream stream;
        stream.reader = reader.get();
        stream.descriptor = open(path.c_str(), O_RDONLY);
        ASSERT_GE(stream.descriptor, 0);
        stream.regular = true;
        stream.size = size >= 0 ? size : static_cast<off_t>(content.size());
        const ReadLimits limits = LimitsFor(split, helpers);
        ScanWith({search.data(), search.size()}, *ScanKernels().front(), SearchMethod::Filtered, output,
                 [&](SplittableConsumer& scan) {
                     // No descriptor can be had in any table while it reads.
                     rlimit before{};
                     getrlimit(RLIMIT_NOFILE, &before);
                     if (no_new_descriptors) {
                         const rlimit none{0, before.rlim_max};
                         ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
                     }
                     ReadEntrySplittableWithLimits(&stream, scan, output, limits);
                     if (no_new_descriptors)
                         setrlimit(RLIMIT_NOFILE, &before);
                 });
        close(stream.descriptor);
    }

    std::string ScanAll(const std::string& content, const std::string& search, const Split& split)
    {
        RecordingOutput output;
        ScanSplit(content, search, split, output);
        return output.All();
    }
};

// A file rich in what a range edge can cut: short and empty lines, lines of
// 510, 511, 512 bytes and their multiples, NULs and CRs, the search string
// at every distance (-600 .. +600 bytes, with a new one at each edge) from
// the nominal range edges `range_bytes` apart, and lines of several times a
// range without a line feed.
std::string EdgeRichFile(std::size_t bytes, std::size_t range_bytes, unsigned seed)
{
    std::mt19937 random(seed);
    const auto below = [&](std::size_t limit) { return static_cast<std::size_t>(random() % limit); };
    std::string content;
    std::size_t next_edge = range_bytes;
    int distance = -600;
    while (content.size() < bytes) {
        const std::size_t kind = below(10);
        std::string line;
        if (kind < 4) {
            line.assign(below(80), 'x');
        } else if (kind < 6) {
            static const std::size_t lengths[] = {509, 510, 511, 512, 1021, 1022, 1023, 1533, 2044};
            line.assign(lengths[below(std::size(lengths))] - 1, 'y');
        } else if (kind < 7) {
            line.assign(range_bytes * (1 + below(4)) + below(PIECE), 'z');
        } else {
            line.assign(below(700), 'w');
            for (char& byte : line) {
                const std::size_t pick = below(40);
                byte = pick == 0 ? '\0' : pick == 1 ? '\r' : pick < 5 ? 'k' : pick < 8 ? '=' : byte;
            }
        }
        // Search strings scattered through the line.
        for (std::size_t count = below(4); count > 0 && !line.empty(); --count)
            line.replace(below(line.size()), std::min<std::size_t>(2, line.size()), "k=");
        content += line;
        if (kind != 6 || below(2) == 0)
            content += '\n';
        // One at a new distance from each edge passed.
        while (content.size() > next_edge + 700) {
            const std::size_t at = static_cast<std::size_t>(static_cast<long>(next_edge) + distance);
            content.replace(at, 9, "k=1234567");
            distance = distance >= 600 ? -600 : distance + 7;
            next_edge += range_bytes;
        }
    }
    return content;
}

TEST_F(RangeScan, EveryRangeSizeAndWorkerCountWritesTheSingleThreadBytes)
{
    const std::vector<Split> splits = {
        {1031, 1536, 2048, 2},          // ranges of two pieces, held output of a few tails
        {1031, 1536, 2048, 5},
        {4096, 4096, 4096, 3},
        {4099, 8192, 1 << 16, 8},
        {65536 + 7, 16384, 8192, 4},
        {65536 + 7, 1 << 20, 1 << 20, 16},  // more workers than ranges at the end
    };
    const std::vector<std::string> searches = {"k=", "k=1234567", "=", "y\n", "zzz"};
    for (unsigned seed = 1; seed <= 3; ++seed) {
        for (const Split& split : splits) {
            const std::string content = EdgeRichFile(std::size_t{1} << 20, split.range_bytes, seed);
            for (const std::string& search : searches) {
                SCOPED_TRACE("seed " + std::to_string(seed) + ", ranges of " + std::to_string(split.range_bytes) +
                             ", " + std::to_string(split.workers) + " workers, search '" + search + "'");
                const std::string one_thread = ScanAll(content, search, {split.range_bytes, 0, 0, 1});
                ExpectSameBytes(one_thread, ReferenceScan(content, search));
                ExpectSameBytes(ScanAll(content, search, split), one_thread);
            }
        }
    }
}

// A line of many ranges without a line feed: every range's look-back finds
// none, and its start is worked out from the line's start on the 511-byte
// grid, through every range before it. The line starts off the grid of the
// file's start, and occurrences straddle cuts and range edges.
TEST_F(RangeScan, LineLongerThanManyRangesSplitsOnItsPieceGrid)
{
    std::string content = "head k=1234567 line\n" + std::string(300, 'a');
    std::string line(3 << 20, '.');
    for (std::size_t at = 0; at + 20 < line.size(); at += 4093)
        line.replace(at, 9, "k=1234567");
    for (std::size_t cut = PIECE * 40; cut + 20 < line.size(); cut += PIECE * 977)
        line.replace(cut - 1, 2, "k=");  // across a piece cut: occurs in neither piece
    content += line;
    const std::string expected = ReferenceScan(content, "k=");
    for (const Split& split : {Split{1031, 1536, 2048, 4}, Split{65536, 65536, 4096, 7}}) {
        SCOPED_TRACE("ranges of " + std::to_string(split.range_bytes));
        ExpectSameBytes(ScanAll(content, "k=", split), expected);
        ExpectSameBytes(ScanAll(content + "\n", "k=", split), ReferenceScan(content + "\n", "k="));
    }
}

// Standard output on a terminal takes each tail as a write of its own: the
// ranges hold them apart and the walk's thread writes them one by one.
TEST_F(RangeScan, EachTailIsAWriteOfItsOwnWhereTheOutputAsks)
{
    const std::string content = EdgeRichFile(std::size_t{1} << 19, 4096, 7);
    RecordingOutput one_thread(true);
    ScanSplit(content, "k=", {4096, 4096, 0, 1}, one_thread);
    RecordingOutput ranges(true);
    ScanSplit(content, "k=", {4096, 4096, 2048, 4}, ranges);
    ASSERT_GT(one_thread.Writes().size(), 100u);
    EXPECT_EQ(ranges.Writes(), one_thread.Writes());
}

// A file shorter than its size at the open (it shrank before its ranges
// were read): the range that meets its end reads short, the walk goes on
// from that range's first unfinished byte with plain reads, and the ranges
// past the end write nothing. The bytes are those of the file as it is,
// wherever the end falls: in the first range, mid-range, at a range's
// start, many ranges before the size.
TEST_F(RangeScan, FileShorterThanItsSizeEndsWhereItsBytesEnd)
{
    const std::string content = EdgeRichFile(std::size_t{1} << 18, 4096, 13);
    for (const Split& split : {Split{4096, 4096, 4096, 4}, Split{1031, 1536, 2048, 5}}) {
        for (const std::size_t cut : {std::size_t{3000}, std::size_t{4096 * 7}, content.size() / 2 + 1,
                                      content.size() - 1}) {
            // Its last line unended, the search string at its start.
            const std::string shrunk = content.substr(0, cut) + "\nk=1234567 the last line";
            const std::string expected = ReferenceScan(shrunk, "k=");
            for (const off_t size : {static_cast<off_t>(content.size()) + 40, static_cast<off_t>(shrunk.size()) + 1,
                                     static_cast<off_t>(cut + 64 * split.range_bytes)}) {
                SCOPED_TRACE("ranges of " + std::to_string(split.range_bytes) + ", " + std::to_string(cut) +
                             " bytes left of " + std::to_string(size));
                RecordingOutput output;
                ScanSplit(shrunk, "k=", split, output, size);
                ExpectSameBytes(output.All(), expected);
            }
        }
    }
}

// Helpers of the test's own, as the prefetch's readers are: a thread each,
// started at the offer and joined at the withdrawal, each reaching the file
// through a descriptor of its own (another number for the same open, as a
// table of its own gives), or failing to reach it or to have a buffer.
class ThreadHelpers final : public RangeHelpers {
public:
    enum class Fault { None, NoDescriptor, NoBuffer };

    ThreadHelpers(std::size_t count, Fault fault) : helpers_(count), fault_(fault)
    {
        for (Helper& helper : helpers_)
            helper.owner = this;
    }
    ~ThreadHelpers() { Withdraw(); }

    std::size_t Waiting() const override { return helpers_.size(); }
    void Offer(const ring::Help& help) override
    {
        for (Helper& helper : helpers_)
            threads_.emplace_back([help, &helper] { help.run(help.context, static_cast<RangeHelper*>(&helper)); });
    }
    void Withdraw() override
    {
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }

    std::size_t Reached() const { return reached_; }
    std::size_t MostAtOnce() const { return most_at_once_; }
    bool Unbalanced() const { return at_once_ != 0 || open_ != 0; }

private:
    struct Helper final : RangeHelper {
        ThreadHelpers* owner = nullptr;
        std::vector<char> scratch;
        int Reach(int descriptor) override
        {
            if (owner->fault_ == Fault::NoDescriptor)
                return -1;
            const int copy = dup(descriptor);
            if (copy >= 0) {
                ++owner->reached_;
                ++owner->open_;
                const std::size_t now = ++owner->at_once_;
                std::size_t most = owner->most_at_once_.load();
                while (now > most && !owner->most_at_once_.compare_exchange_weak(most, now)) {
                }
            }
            return copy;
        }
        void Leave(int descriptor) override
        {
            --owner->at_once_;
            --owner->open_;
            close(descriptor);
        }
        char* Scratch(std::size_t bytes) override
        {
            if (owner->fault_ == Fault::NoBuffer)
                return nullptr;
            scratch.resize(std::max(scratch.size(), bytes));
            return scratch.data();
        }
    };

    std::vector<Helper> helpers_;
    const Fault fault_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> reached_{0};
    std::atomic<std::size_t> at_once_{0};
    std::atomic<std::size_t> most_at_once_{0};
    std::atomic<int> open_{0};
};

// Helpers beside the pool's threads, fewer than the workers, as many or
// more: the same bytes as one thread, never more helpers at once than the
// workers the split asks for less the pool's one; helpers that cannot reach the file or have no buffer
// leave the work to the pool, the bytes the same. A failed write stops
// them as it stops the pool's threads.
TEST_F(RangeScan, HelpersTakeAShareAndLeaveTheBytesAsOneThreadWrites)
{
    const std::string content = EdgeRichFile(std::size_t{1} << 20, 4099, 5);
    const std::string expected = ReferenceScan(content, "k=");
    std::size_t reached = 0;
    for (const Split& split : {Split{4099, 8192, 1 << 16, 4}, Split{1031, 1536, 2048, 6}}) {
        for (const std::size_t count : {std::size_t{1}, split.workers - 1, split.workers, std::size_t{20}}) {
            for (const ThreadHelpers::Fault fault :
                 {ThreadHelpers::Fault::None, ThreadHelpers::Fault::NoDescriptor, ThreadHelpers::Fault::NoBuffer}) {
                SCOPED_TRACE("ranges of " + std::to_string(split.range_bytes) + ", " + std::to_string(count) +
                             " helpers, fault " + std::to_string(static_cast<int>(fault)));
                ThreadHelpers helpers(count, fault);
                RecordingOutput output;
                ScanSplit(content, "k=", split, output, -1, &helpers);
                ExpectSameBytes(output.All(), expected);
                EXPECT_LE(helpers.MostAtOnce(), split.workers - 1) << "no place left for the pool's thread";
                EXPECT_FALSE(helpers.Unbalanced()) << "a descriptor reached and not left";
                if (fault == ThreadHelpers::Fault::NoDescriptor) {
                    EXPECT_EQ(helpers.Reached(), 0u);
                }
                reached += helpers.Reached();
            }
        }
    }
    EXPECT_GT(reached, 0u) << "no helper ever took a share";
    for (const std::size_t fail_after : {0, 3}) {
        ThreadHelpers helpers(3, ThreadHelpers::Fault::None);
        RecordingOutput output(false, fail_after);
        ScanSplit(content, "k=", {4096, 4096, 2048, 4}, output, -1, &helpers);
        EXPECT_EQ(output.Writes().size(), fail_after);
        EXPECT_EQ(expected.compare(0, output.All().size(), output.All()), 0);
    }
}

// A file that a thread's own table holds open at the numbers given.
struct Decoy {
    std::string path;
    std::vector<int> numbers;
};

// Has every thread of the tool's pool, and at least `threads`, make its
// descriptor table its own, as the listing's workers and the prefetch's
// readers do: empty but for what the thread opens, and `decoy` where one is
// given.
void OwnEveryPoolThreadsTable(const TableSource& tables, std::size_t threads, const Decoy* decoy = nullptr)
{
    struct Owning {
        const TableSource& tables;
        const Decoy* decoy;
        std::atomic<std::size_t> own{0};
    } owning{tables, decoy};
    auto make_own = [](void* context, char*) {
        Owning& run = *static_cast<Owning*>(context);
        bool own = false;
        const int directory = MakeOwnTable(run.tables, &own);
        if (directory >= 0 && own)
            close(directory);
        if (!own || !ThisThreadsTableIsOwn())
            return;
        if (run.decoy != nullptr) {
            const DescriptorCalls calls;  // in a table of the thread's own
            const int decoy = open(run.decoy->path.c_str(), O_RDONLY | O_CLOEXEC);
            if (decoy < 0)
                return;
            std::size_t placed = 0;
            for (const int number : run.decoy->numbers)
                placed += dup2(decoy, number) == number ? 1 : 0;
            if (std::find(run.decoy->numbers.begin(), run.decoy->numbers.end(), decoy) == run.decoy->numbers.end())
                close(decoy);
            if (placed != run.decoy->numbers.size())
                return;
        }
        ++run.own;
    };
    threads::WorkerPool& pool = ToolPool();
    threads = std::max(pool.Threads(), threads);
    threads::PoolJob job;
    ASSERT_EQ(pool.Begin(job, make_own, &owning, threads, 0), threads);
    pool.Finish(job);
    ASSERT_EQ(owning.own.load(), threads) << "every thread of the pool has a table of its own";
}

// Closes `descriptors` in the tables of the pool's threads that are their own.
void CloseInEveryOwnTable(const std::vector<int>& descriptors)
{
    auto close_own = [](void* context, char*) {
        if (!ThisThreadsTableIsOwn())
            return;
        const DescriptorCalls calls;
        for (const int descriptor : *static_cast<const std::vector<int>*>(context))
            close(descriptor);
    };
    threads::WorkerPool& pool = ToolPool();
    threads::PoolJob job;
    pool.Begin(job, close_own, const_cast<std::vector<int>*>(&descriptors), pool.Threads(), 0);
    pool.Finish(job);
}

// The pool's threads keep the descriptor tables of their own that an
// earlier job made (the listing's workers, the prefetch's readers do): a
// split on them reaches the file through a copy of the walk's descriptor,
// the ranges' held halves written as they come; where no copy can be had,
// no thread takes a range and the file is scanned as by one thread, the
// same bytes, rather than the walk waiting for a range nobody takes.
TEST_F(RangeScan, PoolThreadsWithTablesOfTheirOwnReachTheFileOrLeaveItToOneThread)
{
    TableSource tables;
    tables.directory = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tables.directory, 0);
    if (!ThreadsMayHaveOwnTables(&tables)) {
        close(tables.directory);
        GTEST_SKIP() << "threads share the walk's table on this kernel";
    }
    const Split split{4099, 8192, 2048, 4};
    const std::string content = EdgeRichFile(std::size_t{1} << 20, split.range_bytes, 9);
    const std::string expected = ReferenceScan(content, "k=");
    // One thread hands each tail over on its own; a range's held half
    // holds many.
    RecordingOutput one_thread;
    ScanSplit(content, "k=", {split.range_bytes, 0, 0, 1}, one_thread);
    ExpectSameBytes(one_thread.All(), expected);
    ASSERT_GT(one_thread.Writes().size(), 500u);

    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "no copy can be had" : "copies");
        // Made so before each split: a split may stop the pool's idle
        // threads after it.
        ASSERT_NO_FATAL_FAILURE(OwnEveryPoolThreadsTable(tables, split.workers));
        RecordingOutput output;
        ScanSplit(content, "k=", split, output, -1, nullptr, refused);
        ExpectSameBytes(output.All(), expected);
        if (refused)
            EXPECT_EQ(output.Writes().size(), one_thread.Writes().size()) << "not scanned as by one thread";
        else
            EXPECT_LT(output.Writes().size(), one_thread.Writes().size() / 2) << "not written from the ranges' halves";
    }
    close(tables.directory);
}

// The prefetch's readers as the split's helpers, each reader's share
// counted where it reached the file; the first write waits, so that the
// readers, woken by the offer, come while ranges are still to be had.
class CountedReaders final : public RangeHelpers {
public:
    explicit CountedReaders(RangeHelpers& readers) : readers_(readers) {}

    std::size_t Waiting() const override { return readers_.Waiting(); }
    void Offer(const ring::Help& help) override
    {
        help_ = help;
        readers_.Offer(counted_help_);  // lives until the withdrawal, as an offer must
    }
    void Withdraw() override { readers_.Withdraw(); }

    std::size_t Reached() const { return reached_; }

private:
    struct Counted final : RangeHelper {
        RangeHelper& reader;
        std::atomic<std::size_t>& reached;
        Counted(RangeHelper& reader_, std::atomic<std::size_t>& reached_) : reader(reader_), reached(reached_) {}
        int Reach(int descriptor) override
        {
            const int reached_at = reader.Reach(descriptor);
            if (reached_at >= 0)
                ++reached;
            return reached_at;
        }
        void Leave(int descriptor) override { reader.Leave(descriptor); }
        char* Scratch(std::size_t bytes) override { return reader.Scratch(bytes); }
    };

    static void Run(void* context, void* self)
    {
        CountedReaders& counted = *static_cast<CountedReaders*>(context);
        Counted helper(*static_cast<RangeHelper*>(self), counted.reached_);
        counted.help_.run(counted.help_.context, static_cast<RangeHelper*>(&helper));
    }

    RangeHelpers& readers_;
    ring::Help help_{};
    const ring::Help counted_help_{Run, this};
    std::atomic<std::size_t> reached_{0};
};

// Its first write takes a while.
class SlowFirstWrite final : public TailOutput {
public:
    bool Write(const char* bytes, std::size_t length) override
    {
        if (all_.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        all_.append(bytes, length);
        return true;
    }
    bool WritesEachTail() const override { return false; }
    const std::string& All() const { return all_; }

private:
    std::string all_;
};

// The prefetch's readers help the walk's split while they wait for slots.
// A reader whose job shares the walk's table (none of its own could be
// had) may run on a thread that kept a table of its own from an earlier
// job: it reaches the file through a copy all the same, never by the walk's
// number, which in its thread's table names what was open there when the
// table was made (here a decoy of the same size).
TEST_F(RangeScan, ReadersHelpingASplitReachTheFileAsTheirThreadsTableHasIt)
{
    // The readers' entries: more than their slots, none taken, so that
    // every reader ends up waiting for a slot.
    const std::string entries_path = NewCaseDirectory();
    EntryList entries;
    for (std::size_t i = 0; i < 2 * PREFETCH_SLOTS; ++i) {
        const std::string name = std::string("e") + std::to_string(1000 + i);
        std::FILE* file = std::fopen((entries_path + "/" + name).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_GE(std::fputs("k=entry\n", file), 0);
        ASSERT_EQ(std::fclose(file), 0);
        ASSERT_TRUE(entries.Add(name.c_str(), EntryKind::Regular));
    }
    ASSERT_TRUE(entries.MakeRecords());
    entries.Sort();
    TableSource tables;
    tables.directory = open(entries_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tables.directory, 0);
    if (!ThreadsMayHaveOwnTables(&tables)) {
        close(tables.directory);
        GTEST_SKIP() << "threads share the walk's table on this kernel";
    }

    const Split split{4099, 8192, 2048, 4};
    const std::string content = EdgeRichFile(std::size_t{1} << 20, split.range_bytes, 11);
    const std::string expected = ReferenceScan(content, "k=");
    // The numbers that the split's file may be opened at name a decoy in
    // the pool threads' tables: the lowest free one now, and those after.
    Decoy decoy{NewCaseDirectory() + "/decoy", {}};
    {
        std::FILE* file = std::fopen(decoy.path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        const std::string bytes = EdgeRichFile(content.size(), split.range_bytes, 12);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, content.size(), file), content.size());
        ASSERT_EQ(std::fclose(file), 0);
    }
    const int lowest_free = open(decoy.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    for (int i = 0; i < 8; ++i)
        decoy.numbers.push_back(lowest_free + i);
    constexpr std::size_t READERS = 3;
    ASSERT_NO_FATAL_FAILURE(OwnEveryPoolThreadsTable(tables, READERS + split.workers, &decoy));

    {
        EntryPrefetch prefetch(tables.directory, entries, {}, {}, nullptr,
                               {PrefetchWay::PlainOnly, READERS, /*readers_without_tables_of_their_own=*/true});
        ASSERT_EQ(prefetch.Readers(), READERS);
        RangeHelpers* const readers = prefetch.Helpers();
        ASSERT_NE(readers, nullptr);
        for (int tries = 0; readers->Waiting() < READERS && tries < 30000; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(readers->Waiting(), READERS) << "the readers never waited for a slot";
        CountedReaders helpers(*readers);
        SlowFirstWrite output;
        // The split's file where the decoy is in the readers' tables.
        const int file_at = open(decoy.path.c_str(), O_RDONLY | O_CLOEXEC);
        close(file_at);
        ASSERT_NE(std::find(decoy.numbers.begin(), decoy.numbers.end(), file_at), decoy.numbers.end());
        ScanSplit(content, "k=", split, output, -1, &helpers);
        ExpectSameBytes(output.All(), expected);
        EXPECT_GT(helpers.Reached(), 0u) << "no reader took a share";
    }
    CloseInEveryOwnTable(decoy.numbers);
    close(tables.directory);
}

// A write that fails stops the scan: nothing is written after it, and what
// came before is the single-thread output's start.
TEST_F(RangeScan, FailedWriteStopsEveryRange)
{
    const std::string content = EdgeRichFile(std::size_t{1} << 20, 4096, 11);
    const std::string whole = ReferenceScan(content, "k=");
    for (const std::size_t fail_after : {0, 1, 5, 40}) {
        SCOPED_TRACE("failing after " + std::to_string(fail_after) + " writes");
        RecordingOutput output(false, fail_after);
        ScanSplit(content, "k=", {4096, 4096, 2048, 4}, output);
        EXPECT_EQ(output.Writes().size(), fail_after);
        EXPECT_EQ(whole.compare(0, output.All().size(), output.All()), 0);
        EXPECT_LT(output.All().size(), whole.size());
    }
}

}  // namespace
