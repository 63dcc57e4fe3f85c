// The POSIX reading unit when mapped bytes cannot be had: a window that
// faults though the file still covers it (here a sparse file on a tmpfs
// that is full, whose holes a fault must allocate and cannot) goes on with
// read(2) from what the consumer had finished, so that the consumer gets
// every byte once, as a plain read gives them. And streams read at once on
// threads of their own.
#include "posix/reading/read_entry.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "reference_scan.h"
#include "scan/scan_internal.h"
#include "scan_capture.h"
#include "test_support.h"

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t TMPFS_BYTES = 4 << 20;     // 4 MiB: the file system to fill
constexpr std::size_t FILE_BYTES = 6 << 20;      // the sparse file, larger than it
constexpr std::size_t DATA_BYTES = 64 << 10;     // each stretch of lines written
constexpr std::size_t FREE_PAGES_LEFT = 32;      // what a mapped scan can fault in

// Keyed lines, each unique, that fill `bytes` bytes exactly.
std::string LinesOf(std::size_t bytes, std::size_t first)
{
    std::string lines;
    for (std::size_t index = first; lines.size() < bytes; ++index)
        lines += KeyedLine(std::to_string(index));
    lines.resize(bytes);
    lines.back() = '\n';
    return lines;
}

// Takes each block in chunks: a chunk is copied out of the block, kept, and
// only then counted as finished, so a fault in the middle of a copy leaves
// nothing of that chunk kept. Leaves nothing unfinished.
class RecordingConsumer final : public BlockConsumer {
public:
    std::size_t Consume(const char* data, std::size_t length, bool at_end) override
    {
        block_ = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        char chunk[1024];
        while (block_ < length) {
            const std::size_t size = std::min(sizeof chunk, length - block_);
            std::memcpy(chunk, data + block_, size);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            kept_.append(chunk, size);
            block_ += size;
            std::atomic_signal_fence(std::memory_order_seq_cst);
        }
        ended_ = ended_ || at_end;
        return 0;
    }

    std::size_t Finished() const override { return block_; }

    const std::string& Kept() const { return kept_; }
    bool Ended() const { return ended_; }

private:
    std::string kept_;
    std::size_t block_ = 0;  // of the latest block, what is kept
    bool ended_ = false;
};

class FullTmpfs : public TemporaryDirectoryTest {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        mount_point_ = root_ + "/tmpfs";
        ASSERT_EQ(mkdir(mount_point_.c_str(), 0755), 0);
        const std::string options = "size=" + std::to_string(TMPFS_BYTES);
        if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
        mounted_ = true;
        MakeSparseFileAndFill();
    }

    void TearDown() override
    {
        if (mounted_)
            umount2(mount_point_.c_str(), MNT_DETACH);
        TemporaryDirectoryTest::TearDown();
    }

    // The sparse file: stretches of lines at its start, in its middle and at
    // its end, holes between them; then a filler that leaves the tmpfs
    // FREE_PAGES_LEFT pages.
    void MakeSparseFileAndFill()
    {
        path_ = mount_point_ + "/sparse.log";
        content_.assign(FILE_BYTES, '\0');
        const std::size_t stretches[] = {0, FILE_BYTES / 2 + 100, FILE_BYTES - DATA_BYTES};
        std::size_t first = 0;
        for (const std::size_t at : stretches) {
            content_.replace(at, DATA_BYTES, LinesOf(DATA_BYTES, first));
            first += 10000;
        }
        const int descriptor = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(FILE_BYTES)), 0);
        for (const std::size_t at : stretches)
            ASSERT_EQ(pwrite(descriptor, content_.data() + at, DATA_BYTES, static_cast<off_t>(at)),
                      static_cast<ssize_t>(DATA_BYTES));
        ASSERT_EQ(close(descriptor), 0);

        const std::string filler = mount_point_ + "/filler";
        const int fill = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fill, 0);
        const std::string block(PAGE, 'x');
        off_t filled = 0;
        while (write(fill, block.data(), block.size()) == static_cast<ssize_t>(block.size()))
            filled += static_cast<off_t>(block.size());
        ASSERT_EQ(errno, ENOSPC);
        ASSERT_GT(filled, static_cast<off_t>(FREE_PAGES_LEFT * PAGE));
        ASSERT_EQ(ftruncate(fill, filled - static_cast<off_t>(FREE_PAGES_LEFT * PAGE)), 0);
        ASSERT_EQ(close(fill), 0);
    }

    // The file as the reading unit takes a named regular file.
    EntryStream OpenStream() const
    {
        EntryStream stream;
        stream.reader = reader_.get();
        stream.descriptor = open(path_.c_str(), O_RDONLY);
        struct stat status;
        EXPECT_EQ(fstat(stream.descriptor, &status), 0);
        stream.regular = true;
        stream.size = status.st_size;
        return stream;
    }

    // Mapped though the tool would read it: windows of 1 MiB, so that the
    // holes are faulted in window after window until the tmpfs is full.
    static ReadLimits MappingLimits()
    {
        ReadLimits limits{256 << 10, 1 << 20, 0, 0};
        limits.tests.map_any_file = true;
        return limits;
    }

    std::string mount_point_;
    std::string path_;
    std::string content_;
    bool mounted_ = false;
    std::unique_ptr<BlockReader> reader_ = std::make_unique<BlockReader>();
};

TEST_F(FullTmpfs, FaultedWindowGoesOnByReadFromWhatWasFinished)
{
    EntryStream stream = OpenStream();
    ASSERT_GE(stream.descriptor, 0);
    RecordingConsumer consumer;
    ReadEntryWithLimits(&stream, consumer, MappingLimits());
    close(stream.descriptor);
    EXPECT_TRUE(consumer.Ended());
    ExpectSameBytes(consumer.Kept(), content_);
}

// The same through the scan: its tails before the fault, written from the
// mapping, and after it, written from the reads, are each written once.
TEST_F(FullTmpfs, ScanOfAFaultedWindowWritesEveryTailOnce)
{
    const Scanner faulting = [this](const ScanInput&, const SearchString& search) {
        EntryStream stream = OpenStream();
        ScanWith(search, *ScanKernels().front(), SearchMethod::Filtered,
                 [&](BlockConsumer& scan) { ReadEntryWithLimits(&stream, scan, MappingLimits()); });
        close(stream.descriptor);
    };
    ExpectSameBytes(CaptureScan(content_, "k=", faulting), ReferenceScan(content_, "k="));
}

// The same in ranges scanned by several workers: a range whose read comes
// back short (its holes cannot be had) ends there, the tails before the
// first such byte are written once, and the rest comes from read(2) from
// there; later ranges' tails, scanned or not, are dropped.
TEST_F(FullTmpfs, RangesOfAFaultedFileWriteEveryTailOnce)
{
    class Kept final : public TailOutput {
    public:
        bool Write(const char* bytes, std::size_t length) override
        {
            all.append(bytes, length);
            return true;
        }
        std::string all;
    };
    ReadLimits limits = MappingLimits();
    limits.range_threshold_bytes = 0;
    limits.range_bytes = 256 << 10;
    limits.range_block_bytes = 64 << 10;
    limits.range_held_bytes = 16 << 10;
    limits.workers = 4;
    limits.tests.split_uncached = true;  // its holes are in no cache
    limits.tests.split_dense_output = true;
    EntryStream stream = OpenStream();
    ASSERT_GE(stream.descriptor, 0);
    Kept output;
    ScanWith({"k=", 2}, *ScanKernels().front(), SearchMethod::Filtered, output,
             [&](SplittableConsumer& scan) { ReadEntrySplittableWithLimits(&stream, scan, output, limits); });
    close(stream.descriptor);
    ExpectSameBytes(output.all, ReferenceScan(content_, "k="));
}

}  // namespace

// Threads that each have a stream and a buffer of their own read at the
// same time, each getting its own file's bytes: the reading keeps nothing
// of an entry outside the stream it was handed.
class StreamsOfTheirOwn : public TemporaryDirectoryTest {};

TEST_F(StreamsOfTheirOwn, ReadAtOnceEachGetsItsOwnFile)
{
    constexpr std::size_t THREADS = 4;
    constexpr std::size_t BYTES = 3 << 20;
    // Blocks of a page, never mapped: many reads, each into the buffer.
    const ReadLimits limits{PAGE, 1 << 20, 0, static_cast<off_t>(1) << 40};
    std::vector<std::string> contents;
    std::vector<int> descriptors;
    for (std::size_t thread = 0; thread < THREADS; ++thread) {
        contents.push_back(LinesOf(BYTES, thread * 1000000));
        const std::string path = root_ + "/file" + std::to_string(thread);
        const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(made, 0);
        ASSERT_EQ(write(made, contents.back().data(), BYTES), static_cast<ssize_t>(BYTES));
        ASSERT_EQ(close(made), 0);
        descriptors.push_back(open(path.c_str(), O_RDONLY));
        ASSERT_GE(descriptors.back(), 0);
    }
    std::vector<RecordingConsumer> consumers(THREADS);
    std::vector<std::thread> threads;
    for (std::size_t thread = 0; thread < THREADS; ++thread)
        threads.emplace_back([&, thread] {
            const auto reader = std::make_unique<BlockReader>();
            EntryStream stream;
            stream.reader = reader.get();
            stream.descriptor = descriptors[thread];
            stream.regular = true;
            stream.size = static_cast<off_t>(BYTES);
            ReadEntryWithLimits(&stream, consumers[thread], limits);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t thread = 0; thread < THREADS; ++thread) {
        close(descriptors[thread]);
        EXPECT_TRUE(consumers[thread].Ended());
        ExpectSameBytes(consumers[thread].Kept(), contents[thread]);
    }
}
