// The POSIX block reader on its own: through a read call of the test's,
// which serves a string and records where each read landed, every carry
// length against reads around a page's edge and a block's, short reads, a
// file that ends before the bound, and the read call's and the consumer's
// ways to stop. The consumer must be handed the file's bytes, each block
// beginning with what the last left unfinished, and every read must land
// at its position's offset within a page.
#include "posix/reading/block_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

std::size_t Page()
{
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes that tell their position apart: no stretch repeats within a page.
std::string PositionBytes(std::size_t bytes)
{
    std::string text(bytes, '\0');
    std::mt19937 random(static_cast<unsigned>(bytes));
    for (char& byte : text)
        byte = static_cast<char>(random());
    return text;
}

// Takes the blocks and puts the file together from them: each block must
// begin with the bytes the last one left unfinished; it leaves `carry` of
// each block unfinished (fewer where the block is shorter), and, with a
// seed, a random count up to CARRY_BYTES instead. Stops after `stop_after`
// blocks where that is set.
class Assembler final : public BlockConsumer {
public:
    explicit Assembler(std::size_t carry, std::uint64_t seed = 0) : carry_(carry), seed_(seed), random_(seed) {}

    std::size_t Consume(const char* data, std::size_t length, bool at_end) override
    {
        ++blocks_;
        if (ended_ || length < unfinished_.size() || std::string(data, unfinished_.size()) != unfinished_)
            broken_ = true;
        if (broken_)
            return STOP_READING;
        assembled_.append(data + unfinished_.size(), length - unfinished_.size());
        ended_ = at_end;
        if (at_end)
            return 0;
        if (stop_after_ != 0 && blocks_ == stop_after_)
            return STOP_READING;
        std::size_t kept = std::min(length, carry_);
        if (seed_ != 0)
            kept = std::uniform_int_distribution<std::size_t>(0, std::min(length, CARRY_BYTES))(random_);
        unfinished_.assign(data + length - kept, kept);
        return kept;
    }

    std::size_t Finished() const override { return 0; }

    // The bytes handed over, without what is still unfinished.
    std::string FinishedBytes() const { return assembled_.substr(0, assembled_.size() - unfinished_.size()); }
    const std::string& Assembled() const { return assembled_; }
    const std::string& Unfinished() const { return unfinished_; }
    bool Ended() const { return ended_; }
    bool Broken() const { return broken_; }
    std::size_t Blocks() const { return blocks_; }
    void StopAfter(std::size_t blocks) { stop_after_ = blocks; }

private:
    std::size_t carry_;
    std::uint64_t seed_;
    std::mt19937_64 random_;
    std::string assembled_;
    std::string unfinished_;
    bool ended_ = false;
    bool broken_ = false;
    std::size_t blocks_ = 0;
    std::size_t stop_after_ = 0;
};

// A file as a read call serves it, from a string; it records every read
// whose destination is not at its position's offset within a page, or
// that asks for bytes past the bound. With `short_reads`, each read gives
// a random count from 1 up to what was asked.
struct ServedFile {
    explicit ServedFile(const std::string& served) : bytes(served) {}

    const std::string& bytes;
    off_t bound = NO_BOUND;
    bool short_reads = false;
    std::mt19937 random{7};
    std::vector<std::string> faults;
    std::size_t reads = 0;

    std::ptrdiff_t operator()(char* to, std::size_t length, off_t position)
    {
        ++reads;
        const auto address = reinterpret_cast<std::uintptr_t>(to);
        if (address % Page() != static_cast<std::uintptr_t>(position) % Page())
            faults.push_back("a read at " + std::to_string(position) + " landed at offset " +
                             std::to_string(address % Page()) + " within its page");
        if (bound != NO_BOUND && position + static_cast<off_t>(length) > bound)
            faults.push_back("a read at " + std::to_string(position) + " asked for bytes past the bound");
        if (position >= static_cast<off_t>(bytes.size()))
            return 0;
        std::size_t got = std::min(length, bytes.size() - static_cast<std::size_t>(position));
        if (short_reads)
            got = std::uniform_int_distribution<std::size_t>(1, got)(random);
        std::memcpy(to, bytes.data() + position, got);
        return static_cast<std::ptrdiff_t>(got);
    }
};

// Every carry length, from reads that start at a page's edge, just before
// and after it, and at a block's edge: each read lands at its position's
// offset in a page, and the consumer is handed the file's bytes.
TEST(BlockReader, EveryCarryAtEveryEdgeLandsAtItsPositionsOffset)
{
    const std::size_t page = Page();
    constexpr std::size_t BLOCK = 5000;  // not a multiple of a page: block edges fall all over a page
    BlockReader reader(BLOCK);
    ASSERT_TRUE(reader.Ready());
    const std::string file = PositionBytes(4 * BLOCK + 777);
    const std::size_t starts[] = {0, 1, page - CARRY_BYTES - 1, page - 1, page, page + 1, BLOCK - 1, BLOCK,
                                  BLOCK + 1, 2 * page - 3};
    for (std::size_t carry = 0; carry <= CARRY_BYTES; ++carry) {
        for (const std::size_t start : starts) {
            // The carry comes from elsewhere first, as from a slot.
            const std::string before = file.substr(start - std::min(start, carry), std::min(start, carry));
            Assembler consumer(carry);
            ServedFile served(file);
            const BlockReader::Result result =
                reader.Run(static_cast<off_t>(start), before.data(), before.size(), consumer, served);
            ASSERT_TRUE(served.faults.empty()) << served.faults.front() << " (carry " << carry << ")";
            ASSERT_FALSE(consumer.Broken()) << "carry " << carry << ", start " << start;
            ASSERT_TRUE(consumer.Ended());
            ASSERT_EQ(result.ended, BlockReader::Ended::AtEnd);
            ASSERT_EQ(consumer.Assembled(), file.substr(start - before.size()))
                << "carry " << carry << ", start " << start;
        }
    }
}

// Reads that come back short put the next read off its block's grid: it
// still lands at its own position's offset, and nothing is lost.
TEST(BlockReader, ShortReadsLandAtTheirPositionsOffset)
{
    BlockReader reader(3 * Page() + 100);
    ASSERT_TRUE(reader.Ready());
    const std::string file = PositionBytes(200 * 1024 + 13);
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        Assembler consumer(0, seed);
        ServedFile served(file);
        served.short_reads = true;
        served.random.seed(static_cast<unsigned>(seed));
        reader.Run(0, nullptr, 0, consumer, served);
        ASSERT_TRUE(served.faults.empty()) << served.faults.front();
        ASSERT_FALSE(consumer.Broken());
        ASSERT_TRUE(consumer.Ended());
        ASSERT_EQ(consumer.Assembled(), file) << "seed " << seed;
        EXPECT_GT(served.reads, file.size() / reader.BlockBytes() + 1) << "the reads were not short";
    }
}

// A bound: nothing at or past it is asked for. Where it is a piece start,
// the last block is handed over as the end; otherwise what is unfinished
// is the caller's, from `resume`. A file that ends before the bound (it
// shrank) ends the reading as Short, at the first byte not finished.
TEST(BlockReader, ABoundEndsTheReadingAsTheCallerSays)
{
    constexpr std::size_t BLOCK = 4000;
    BlockReader reader(BLOCK);
    ASSERT_TRUE(reader.Ready());
    const std::string file = PositionBytes(50000);
    struct Case {
        off_t start;
        off_t bound;
        bool bound_ends;
        std::size_t file_bytes;  // what the file holds by then
        BlockReader::Ended ended;
    };
    const Case cases[] = {
        {0, 12000, true, 50000, BlockReader::Ended::AtEnd},     // on the block grid
        {100, 12345, true, 50000, BlockReader::Ended::AtEnd},   // off it
        {100, 12345, false, 50000, BlockReader::Ended::AtBound},
        {4095, 4096, false, 50000, BlockReader::Ended::AtBound},  // a range of one byte
        {777, 777, true, 50000, BlockReader::Ended::AtEnd},       // an empty one
        {100, 30000, true, 20000, BlockReader::Ended::Short},     // shrank mid-read
        {100, 30000, false, 12000, BlockReader::Ended::Short},    // on a block's edge
        {25000, 30000, true, 20000, BlockReader::Ended::Short},   // before the range
    };
    for (const Case& test : cases) {
        for (const std::size_t carry : {std::size_t{0}, std::size_t{37}, CARRY_BYTES}) {
            const std::string held = file.substr(0, test.file_bytes);
            Assembler consumer(carry);
            ServedFile served(held);
            served.bound = test.bound;
            const BlockReader::Result result =
                reader.Run(test.start, nullptr, 0, consumer, served, test.bound, test.bound_ends);
            const std::string what = "start " + std::to_string(test.start) + ", bound " +
                                     std::to_string(test.bound) + ", carry " + std::to_string(carry);
            ASSERT_TRUE(served.faults.empty()) << served.faults.front() << " (" << what << ")";
            ASSERT_FALSE(consumer.Broken()) << what;
            ASSERT_EQ(result.ended, test.ended) << what;
            const auto start = static_cast<std::size_t>(test.start);
            switch (test.ended) {
            case BlockReader::Ended::AtEnd:
                EXPECT_TRUE(consumer.Ended()) << what;
                EXPECT_EQ(consumer.Assembled(), file.substr(start, static_cast<std::size_t>(test.bound) - start))
                    << what;
                break;
            case BlockReader::Ended::AtBound:
                EXPECT_FALSE(consumer.Ended()) << what;
                EXPECT_EQ(consumer.Assembled(), file.substr(start, static_cast<std::size_t>(test.bound) - start))
                    << what;
                EXPECT_EQ(result.resume, test.bound - static_cast<off_t>(consumer.Unfinished().size())) << what;
                break;
            case BlockReader::Ended::Short:
                EXPECT_FALSE(consumer.Ended()) << what;
                EXPECT_EQ(consumer.Assembled(), held.substr(std::min(start, held.size()))) << what;
                EXPECT_EQ(result.resume, test.start + static_cast<off_t>(consumer.FinishedBytes().size())) << what;
                break;
            default:
                break;
            }
        }
    }
}

// The read call gives up (a reader's failed read, the walk's end): nothing
// more is handed over. The consumer stops: nothing more is read.
TEST(BlockReader, AGivenUpReadOrAStoppedConsumerEndsAtOnce)
{
    BlockReader reader(1000);
    ASSERT_TRUE(reader.Ready());
    const std::string file = PositionBytes(10000);
    {
        Assembler consumer(10);
        std::size_t reads = 0;
        const BlockReader::Result result = reader.Run(0, nullptr, 0, consumer, [&](char* to, std::size_t length,
                                                                                      off_t position) {
            if (++reads == 3)
                return GIVE_UP;
            std::memcpy(to, file.data() + position, length);
            return static_cast<std::ptrdiff_t>(length);
        });
        EXPECT_EQ(result.ended, BlockReader::Ended::GivenUp);
        EXPECT_EQ(reads, 3u);
        EXPECT_EQ(consumer.Blocks(), 2u) << "a block handed over after the read gave up";
        EXPECT_FALSE(consumer.Ended());
    }
    {
        Assembler consumer(10);
        consumer.StopAfter(2);
        ServedFile served(file);
        const BlockReader::Result result = reader.Run(0, nullptr, 0, consumer, served);
        EXPECT_EQ(result.ended, BlockReader::Ended::Stopped);
        EXPECT_EQ(served.reads, 2u) << "read on after the consumer stopped";
    }
}

// A reader over the caller's memory, which starts anywhere: its reads land
// as a reader of its own does, and it keeps within that memory.
TEST(BlockReader, OverTheCallersMemoryAnywhere)
{
    constexpr std::size_t BLOCK = 3 * 4096 + 5;
    const std::string file = PositionBytes(100000);
    for (const std::size_t shift : {0, 1, 16, 511, 4095}) {
        std::vector<char> memory(BlockReader::BytesFor(BLOCK) + shift + 2 * 64, '\x5a');
        char* const begin = memory.data() + 64 + shift;
        const std::size_t bytes = BlockReader::BytesFor(BLOCK);
        BlockReader reader(begin, bytes, BLOCK);
        ASSERT_TRUE(reader.Ready());
        Assembler consumer(0, shift + 1);
        ServedFile served(file);
        reader.Run(0, nullptr, 0, consumer, served);
        ASSERT_TRUE(served.faults.empty()) << served.faults.front();
        ASSERT_EQ(consumer.Assembled(), file);
        // Nothing written outside [begin, begin + bytes).
        for (std::size_t at = 0; at < 64 + shift; ++at)
            ASSERT_EQ(memory[at], '\x5a') << "written before the memory given, shift " << shift;
        for (std::size_t at = 64 + shift + bytes; at < memory.size(); ++at)
            ASSERT_EQ(memory[at], '\x5a') << "written past the memory given, shift " << shift;
    }
    std::vector<char> small(BlockReader::BytesFor(BLOCK) - 1);
    EXPECT_FALSE(BlockReader(small.data(), small.size(), BLOCK).Ready()) << "placed over too little memory";
}

class BlockReaderFile : public TemporaryDirectoryTest {};

// ReadAt: a sample or a look-back, read with pread into its place; short
// only at the file's end.
TEST_F(BlockReaderFile, ReadAtReadsIntoItsPlace)
{
    const std::string file = PositionBytes(70000);
    const std::string path = NewCaseDirectory() + "/file";
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(made, 0);
    ASSERT_EQ(write(made, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(made);
    const int descriptor = open(path.c_str(), O_RDONLY);
    ASSERT_GE(descriptor, 0);
    BlockReader reader(64 * 1024);
    ASSERT_TRUE(reader.Ready());
    for (const off_t at : {off_t{0}, off_t{1}, off_t{4095}, off_t{4097}, off_t{65535}, off_t{69000}, off_t{70000}}) {
        std::size_t got = 0;
        const char* bytes = reader.ReadAt(descriptor, at, 4096, &got);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % Page(), static_cast<std::uintptr_t>(at) % Page());
        const std::size_t expected = std::min<std::size_t>(4096, file.size() - static_cast<std::size_t>(at));
        ASSERT_EQ(got, expected) << "at " << at;
        EXPECT_EQ(std::string(bytes, got), file.substr(static_cast<std::size_t>(at), got)) << "at " << at;
    }
    std::size_t got = 0;
    reader.ReadAt(descriptor, 0, 1 << 20, &got);
    EXPECT_EQ(got, reader.BlockBytes()) << "read more than a block";
    close(descriptor);
}

}  // namespace
