// The prefetch of entries with 0, 1, 2 and many readers, each on io_uring
// (skipped where the kernel refuses it) and on the plain calls, through one
// interface; entries that change after the listing; descriptors, threads and
// io_uring refused; files that change while they are read.
#include "posix/read_ahead/entry_prefetch.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "output/output.h"
#include "posix/listing/entry_list.h"
#include "reference_scan.h"
#include "output/tail_stream.h"
#include "test_support.h"

namespace {

// The listing's two steps at once: its records, then its order. False
// where memory ran out for some of the entries (EntryList::MakeRecords).
bool Sorted(EntryList& list)
{
    const bool whole = list.MakeRecords();
    list.Sort();
    return whole;
}


// A file's bytes: every byte value (NULs and line feeds too), different for
// each seed, so that an entry handed over for another shows.
std::string ContentOf(std::size_t seed, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = static_cast<char>((k * 31 + seed * 7 + (k >> 9)) & 0xff);
    return bytes;
}

bool WriteBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    ASSERT_TRUE(WriteBytes(path, bytes)) << path;
}

// An entry as the walk reads it: its first bytes from Take, then the rest
// from the descriptor of Continue.
struct EntryRead {
    bool taken = false;
    std::string bytes;
    std::size_t handed_over = 0;  // bytes that came with Take
    bool ended = false;
    bool continued = false;
    off_t size = -1;  // as Continue gave it
};

bool operator==(const EntryRead& a, const EntryRead& b)
{
    return a.taken == b.taken && a.bytes == b.bytes;
}

void PrintTo(const EntryRead& read, std::ostream* out)
{
    *out << (read.taken ? "taken, " + std::to_string(read.bytes.size()) + " bytes" : "refused");
}

// The rest of an entry that Take gave as `entry`, and its release.
EntryRead ReadTaken(EntryPrefetch& prefetch, std::size_t index, const PrefetchedEntry& entry)
{
    EntryRead result;
    result.taken = true;
    if (entry.length > 0)
        result.bytes.assign(entry.data, entry.length);
    result.handed_over = entry.length;
    result.ended = entry.ended;
    if (!entry.ended) {
        const int descriptor = prefetch.Continue(index, &result.size);
        result.continued = descriptor >= 0;
        char buffer[64 * 1024];
        ssize_t got;
        while (descriptor >= 0 && (got = read(descriptor, buffer, sizeof buffer)) > 0)
            result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    prefetch.Release(index);
    return result;
}

EntryRead ReadEntry(EntryPrefetch& prefetch, std::size_t index)
{
    PrefetchedEntry entry;
    if (!prefetch.Take(index, &entry))
        return {};
    return ReadTaken(prefetch, index, entry);
}

EntryRead Taken(const std::string& bytes)
{
    EntryRead read;
    read.taken = true;
    read.bytes = bytes;
    return read;
}

const EntryRead REFUSED;

std::size_t OpenDescriptorCount()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// The listing of `names`, each of kind `kind`, finished.
void ListNames(EntryList& list, const std::vector<std::string>& names, EntryKind kind = EntryKind::Regular)
{
    for (const std::string& name : names)
        list.Add(name.c_str(), kind);
    Sorted(list);
}

// A way of reading: io_uring or the plain calls, and the reader count.
struct Way {
    const char* name;
    PrefetchWay way;
    std::size_t readers;
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

const Way EVERY_WAY[] = {
    {"Ring0", PrefetchWay::Automatic, 0}, {"Ring1", PrefetchWay::Automatic, 1},
    {"Ring2", PrefetchWay::Automatic, 2}, {"Ring8", PrefetchWay::Automatic, 8},
    {"Plain0", PrefetchWay::PlainOnly, 0}, {"Plain1", PrefetchWay::PlainOnly, 1},
    {"Plain2", PrefetchWay::PlainOnly, 2}, {"Plain8", PrefetchWay::PlainOnly, 8},
};

std::string WayName(const ::testing::TestParamInfo<Way>& info)
{
    return info.param.name;
}

bool SkipWithoutRing(const Way& way)
{
    return way.way == PrefetchWay::Automatic && !EntryPrefetch::UsesIoUring();
}

// Whether this way reads ahead: readers do, and the walk's thread does on
// io_uring; on the plain calls alone each entry is opened at its turn.
bool ReadsAheadOn(const Way& way)
{
    return way.readers > 0 || way.way == PrefetchWay::Automatic;
}

class EntryPrefetchTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        if (SkipWithoutRing(GetParam()))
            GTEST_SKIP() << "io_uring is refused on this machine: only the plain calls run";
        reads_ahead_ = ReadsAheadOn(GetParam());
    }
    void TearDown() override
    {
        if (directory_ >= 0)
            close(directory_);
        TemporaryDirectoryTest::TearDown();
    }

    // Files "f00000", "f00001", ... of the given sizes, each its own bytes,
    // in a fresh directory, and their listing.
    std::vector<std::string> MakeFiles(const std::vector<std::size_t>& sizes)
    {
        if (directory_ >= 0)
            close(directory_);
        directory_path_ = NewCaseDirectory();
        directory_ = open(directory_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(directory_, 0);
        names_.clear();
        contents_.clear();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const std::string number = std::to_string(100000 + i);
            names_.push_back("f" + number.substr(1));
            contents_.push_back(ContentOf(i, sizes[i]));
            WriteFile(directory_path_ + "/" + names_.back(), contents_.back());
        }
        list_ = std::make_unique<EntryList>();
        ListNames(*list_, names_);
        return contents_;
    }

    // Files as MakeFiles makes them, holding `contents`.
    void MakeFilesHolding(const std::vector<std::string>& contents)
    {
        std::vector<std::size_t> sizes;
        for (const std::string& text : contents)
            sizes.push_back(text.size());
        MakeFiles(sizes);
        for (std::size_t i = 0; i < contents.size(); ++i)
            WriteFile(PathOf(i), contents[i]);
    }

    std::string PathOf(std::size_t index) const { return directory_path_ + "/" + names_[index]; }

    std::unique_ptr<EntryPrefetch> NewPrefetch(FileIdentity output = {})
    {
        auto prefetch = std::make_unique<EntryPrefetch>(directory_, *list_, output, ReaderPrelude{}, nullptr,
                                                        PrefetchOverrides{GetParam().way, GetParam().readers});
        EXPECT_EQ(prefetch->ReadsAhead(), reads_ahead_);
        EXPECT_EQ(prefetch->Readers(), GetParam().readers);
        return prefetch;
    }

    bool reads_ahead_ = false;
    std::string directory_path_;
    int directory_ = -1;
    std::vector<std::string> names_;
    std::vector<std::string> contents_;
    std::unique_ptr<EntryList> list_;
};

// The count of entries against the batch and the ring of slots: the slots
// refill as entries are released, in walk order whatever order the readers
// finish in.
TEST_P(EntryPrefetchTest, EntryCountsAroundTheBatchAndTheSlots)
{
    for (const std::size_t count :
         {std::size_t{1}, PREFETCH_BATCH_ENTRIES - 1, PREFETCH_BATCH_ENTRIES, PREFETCH_BATCH_ENTRIES + 1,
          PREFETCH_SLOTS - 1, PREFETCH_SLOTS, PREFETCH_SLOTS + 1, 3 * PREFETCH_SLOTS + 5}) {
        SCOPED_TRACE(count);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i)
            sizes.push_back((i * 977) % 5000);
        const std::vector<std::string> contents = MakeFiles(sizes);
        auto prefetch = NewPrefetch();
        for (std::size_t i = 0; i < count; ++i) {
            const EntryRead read = ReadEntry(*prefetch, i);
            ASSERT_EQ(read, Taken(contents[i])) << "entry " << i;
            EXPECT_EQ(read.ended, reads_ahead_) << "entry " << i;
        }
    }
}

// Sizes at the edges of the first read and of the second: an entry ends on
// the bytes handed over only when a read returned 0 after them; otherwise
// Continue's descriptor carries on exactly past them, with the file's size.
TEST_P(EntryPrefetchTest, FileSizesAroundTheSlot)
{
    const std::vector<std::size_t> sizes = {
        0, 1, PREFETCH_SLOT_BYTES - 1, PREFETCH_SLOT_BYTES, PREFETCH_SLOT_BYTES + 1,
        PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES - 1, PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES,
        PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES + 1, 3 * PREFETCH_SLOT_BYTES + 17, 1024 * 1024,
    };
    const std::vector<std::string> contents = MakeFiles(sizes);
    auto prefetch = NewPrefetch();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const EntryRead read = ReadEntry(*prefetch, i);
        ExpectSameBytes(read.bytes, contents[i]);
        ASSERT_TRUE(read.taken);
        if (reads_ahead_) {
            // Whole from its slot, or nothing of it read ahead.
            EXPECT_EQ(read.handed_over, sizes[i] <= PREFETCH_SLOT_BYTES ? sizes[i] : 0);
            EXPECT_EQ(read.ended, sizes[i] <= PREFETCH_SLOT_BYTES);
        } else {
            EXPECT_EQ(read.handed_over, 0u);
            EXPECT_FALSE(read.ended);
        }
        if (!read.ended) {
            EXPECT_TRUE(read.continued);
            EXPECT_EQ(read.size, static_cast<off_t>(sizes[i]));
        }
    }
}

// Random directories: up to thousands of entries of sizes around the slot
// and its edges, some of them not to be opened, taken with entries passed
// over now and then; every entry taken holds exactly the file's bytes.
TEST_P(EntryPrefetchTest, RandomDirectoriesReadAsTheFilesHold)
{
    std::mt19937 random(15 + GetParam().readers);
    const std::size_t edges[] = {0, 1, 511, 4096, PREFETCH_SLOT_BYTES - 1, PREFETCH_SLOT_BYTES,
                                 PREFETCH_SLOT_BYTES + 1, PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES,
                                 PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES + 1, 100'000};
    for (const std::size_t count : {std::size_t{0}, std::size_t{3}, std::size_t{300}, std::size_t{2500}}) {
        SCOPED_TRACE(count);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i)
            sizes.push_back(random() % 4 == 0 ? edges[random() % std::size(edges)] : random() % 3000);
        const std::vector<std::string> contents = MakeFiles(sizes);
        // Every seventh entry a directory by the listing, as the walk passes
        // it: never opened.
        EntryList list;
        for (std::size_t i = 0; i < count; ++i)
            list.Add(names_[i].c_str(), i % 7 == 3 ? EntryKind::Directory : EntryKind::Regular);
        Sorted(list);
        EntryPrefetch prefetch(directory_, list, {}, {}, nullptr, {GetParam().way, GetParam().readers});
        for (std::size_t i = 0; i < count; ++i) {
            if (i % 7 == 3) {
                PrefetchedEntry entry;
                ASSERT_FALSE(prefetch.Take(i, &entry)) << "entry " << i;
                continue;
            }
            if (random() % 50 == 0)
                continue;  // passed over
            ASSERT_EQ(ReadEntry(prefetch, i), Taken(contents[i])) << "entry " << i;
        }
    }
}

// Entries that vanish, become a FIFO (one with bytes waiting and a writer
// holding it: a read would succeed; one with a silent writer: a read would
// wait for ever), a directory, a link to a FIFO or to a regular file (the
// listing said regular: a link is not followed), or standard output's own
// file, between the listing and their open: each is refused without a byte
// handed over, and the walk goes on. The change comes before the readers
// start, and again to entries past the slots while the walk holds its
// first entry, so that no reader can have reached them. The files hold
// bytes, or are all empty with an untouched one before each changed entry
// (a reader may know an empty file without opening it after an empty one),
// and one of the files gains bytes after the listing.
TEST_P(EntryPrefetchTest, EntriesChangedAfterTheListingAreRefused)
{
    for (const auto& [changed_from, size] : {std::pair{std::size_t{0}, std::size_t{300}},
                                             std::pair{2 * PREFETCH_SLOTS, std::size_t{300}},
                                             std::pair{std::size_t{0}, std::size_t{0}},
                                             std::pair{2 * PREFETCH_SLOTS, std::size_t{0}}}) {
        SCOPED_TRACE(testing::Message() << changed_from << " from, files of " << size);
        // The entry of the k-th case.
        const auto at = [changed_from = changed_from, size = size](std::size_t k) {
            return changed_from + (size == 0 ? 2 * k : k);
        };
        const std::size_t count = at(9) + 1;
        const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(count, size));
        const std::size_t descriptors_before = OpenDescriptorCount();
        std::vector<EntryRead> expected;
        for (const std::string& bytes : contents)
            expected.push_back(Taken(bytes));
        std::vector<EntryRead> reads;
        int writers[2] = {-1, -1};
        struct stat output_status;
        ASSERT_EQ(stat(PathOf(at(7)).c_str(), &output_status), 0);
        const FileIdentity output = {true, output_status.st_dev, output_status.st_ino};
        expected[at(7)] = REFUSED;
        auto change = [&] {
            ASSERT_EQ(unlink(PathOf(at(1)).c_str()), 0);
            expected[at(1)] = REFUSED;
            for (const std::size_t fifo : {at(2), at(3)}) {
                ASSERT_EQ(unlink(PathOf(fifo).c_str()), 0);
                ASSERT_EQ(mkfifo(PathOf(fifo).c_str(), 0644), 0);
                writers[fifo == at(2) ? 0 : 1] = open(PathOf(fifo).c_str(), O_RDWR | O_NONBLOCK);
                ASSERT_GE(writers[fifo == at(2) ? 0 : 1], 0);
                expected[fifo] = REFUSED;
            }
            ASSERT_EQ(write(writers[0], "k=1234567waiting\n", 17), 17);
            ASSERT_EQ(unlink(PathOf(at(4)).c_str()), 0);
            ASSERT_EQ(mkdir(PathOf(at(4)).c_str(), 0755), 0);
            expected[at(4)] = REFUSED;
            ASSERT_EQ(unlink(PathOf(at(5)).c_str()), 0);
            ASSERT_EQ(symlink(names_[at(2)].c_str(), PathOf(at(5)).c_str()), 0);
            expected[at(5)] = REFUSED;
            ASSERT_EQ(unlink(PathOf(at(6)).c_str()), 0);
            ASSERT_EQ(symlink(names_[at(8)].c_str(), PathOf(at(6)).c_str()), 0);
            expected[at(6)] = REFUSED;
            const std::string grown = contents[at(9)] + "k=1234567grown\n";
            WriteFile(PathOf(at(9)), grown);
            expected[at(9)] = Taken(grown);
        };
        if (changed_from == 0)
            change();
        {
            alarm(10);  // a read that waits on a FIFO ends the test here
            auto prefetch = NewPrefetch(output);
            if (changed_from > 0) {
                PrefetchedEntry first;
                ASSERT_TRUE(prefetch->Take(0, &first));
                change();
                reads.push_back(ReadTaken(*prefetch, 0, first));
            }
            for (std::size_t i = reads.size(); i < count; ++i)
                reads.push_back(ReadEntry(*prefetch, i));
            alarm(0);
        }
        EXPECT_EQ(reads, expected);
        char buffer[64];
        EXPECT_EQ(read(writers[0], buffer, sizeof buffer), 17) << "the waiting bytes were read";
        for (const int writer : writers)
            close(writer);
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
    }
}

// A character device put in an entry's place (root may make one): opened
// without blocking, then refused, nothing read.
TEST_P(EntryPrefetchTest, DeviceInAnEntrysPlaceIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a device node";
    const std::vector<std::string> contents = MakeFiles({100, 200, 300});
    ASSERT_EQ(unlink(PathOf(1).c_str()), 0);
    ASSERT_EQ(mknod(PathOf(1).c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);  // as /dev/zero
    auto prefetch = NewPrefetch();
    EXPECT_EQ(ReadEntry(*prefetch, 0), Taken(contents[0]));
    EXPECT_EQ(ReadEntry(*prefetch, 1), REFUSED);
    EXPECT_EQ(ReadEntry(*prefetch, 2), Taken(contents[2]));
}

// The names resolve relative to the listed directory's descriptor: once it
// is renamed and another takes its name, entries still come from the first.
TEST_P(EntryPrefetchTest, DirectoryRenamedDuringThePrefetch)
{
    const std::size_t count = 2 * PREFETCH_SLOTS + 3;
    std::vector<std::size_t> sizes(count, 100);
    sizes[PREFETCH_SLOTS + 1] = 3 * PREFETCH_SLOT_BYTES;  // reopened by the walk past its slot
    const std::vector<std::string> contents = MakeFiles(sizes);
    auto prefetch = NewPrefetch();
    ASSERT_EQ(ReadEntry(*prefetch, 0), Taken(contents[0]));
    ASSERT_EQ(rename(directory_path_.c_str(), (directory_path_ + "-moved").c_str()), 0);
    ASSERT_EQ(mkdir(directory_path_.c_str(), 0755), 0);
    for (std::size_t i = 0; i < count; ++i)
        WriteFile(PathOf(i), "impostor\n");
    for (std::size_t i = 1; i < count; ++i)
        ASSERT_EQ(ReadEntry(*prefetch, i), Taken(contents[i])) << "entry " << i;
}

// A file longer than its slot, changed once the readers have had time to
// read it and again once the walk has taken it: renamed over (a safe save,
// a log rotation), removed and made anew (the new file may get the freed
// inode number), or cut and written again in place before its turn. The
// entry is the bytes of one open file, whole: never the old file's first
// bytes cut short or followed by the new file's.
TEST_P(EntryPrefetchTest, FileLongerThanItsSlotChangedWhileItIsRead)
{
    const std::string renamed_over = "renamed over";
    const std::string made_anew = "removed and made anew";
    const std::string rewritten = "rewritten in place";
    for (const std::string& change : {renamed_over, made_anew, rewritten}) {
        for (const bool before_take : {true, false}) {
            if (change == rewritten && !before_take)
                continue;  // one open file changed under the walk: FilesThatChangeWhileTheirSlotsAreFilled
            SCOPED_TRACE(change + (before_take ? ", before the take" : ", after the take"));
            const std::vector<std::string> contents = MakeFiles({3 * PREFETCH_SLOT_BYTES + 100, 10});
            const std::string replacement = ContentOf(77, 2 * PREFETCH_SLOT_BYTES + 5);
            const auto make_change = [&] {
                if (change == renamed_over) {
                    WriteFile(PathOf(0) + ".new", replacement);
                    ASSERT_EQ(rename((PathOf(0) + ".new").c_str(), PathOf(0).c_str()), 0);
                } else if (change == made_anew) {
                    ASSERT_EQ(unlink(PathOf(0).c_str()), 0);
                    WriteFile(PathOf(0), replacement);
                } else {
                    WriteFile(PathOf(0), replacement);  // truncates, then writes
                }
            };
            auto prefetch = NewPrefetch();
            // Readers start at once: give them time to reach the file.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (before_take)
                make_change();
            PrefetchedEntry entry;
            ASSERT_TRUE(prefetch->Take(0, &entry));
            if (!before_take)
                make_change();
            const EntryRead read = ReadTaken(*prefetch, 0, entry);
            // Changed before its turn, the entry is the new file; after it,
            // the file the walk opened at its turn.
            EXPECT_EQ(read.bytes.size(), (before_take ? replacement : contents[0]).size())
                << read.handed_over << " bytes handed over";
            EXPECT_TRUE(read.bytes == (before_take ? replacement : contents[0]));
            EXPECT_EQ(ReadEntry(*prefetch, 1), Taken(contents[1]));
        }
    }
}

// Entries passed over (never taken, or taken and never released) are given
// back by the next Take, also past the slots, and nothing is left open once
// the prefetch goes, however it goes.
TEST_P(EntryPrefetchTest, TakeAfterPassingEntriesOver)
{
    const std::size_t count = 3 * PREFETCH_SLOTS;
    const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(count, 2000));
    const std::size_t descriptors_before = OpenDescriptorCount();
    {
        auto prefetch = NewPrefetch();
        PrefetchedEntry held;
        ASSERT_TRUE(prefetch->Take(1, &held));  // never released
        for (const std::size_t index : {std::size_t{4}, std::size_t{5}, PREFETCH_SLOTS + 7,
                                        2 * PREFETCH_SLOTS + 100, count - 1})
            ASSERT_EQ(ReadEntry(*prefetch, index), Taken(contents[index])) << "entry " << index;
        EXPECT_FALSE(prefetch->Take(4, &held)) << "an entry released already";
        EXPECT_FALSE(prefetch->Take(count, &held)) << "past the last entry";
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
    {
        auto prefetch = NewPrefetch();  // destroyed with entries in flight, none taken
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
    MakeFiles(std::vector<std::size_t>(count, 2 * PREFETCH_SLOT_BYTES));
    const std::size_t descriptors_now = OpenDescriptorCount();
    {
        auto prefetch = NewPrefetch();  // destroyed with one entry held, its rest open
        PrefetchedEntry held;
        ASSERT_TRUE(prefetch->Take(PREFETCH_SLOTS / 2, &held));
        off_t size = 0;
        EXPECT_GE(prefetch->Continue(PREFETCH_SLOTS / 2, &size), 0);
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_now) << "a descriptor was left open";
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
}

// A file that grows, and one that shrinks, while readers fill their slots
// (many entries, all hard links to the one file): each entry holds a prefix
// of the file's whole content, never a byte it did not hold, and at least
// what it always held. A cut zeroes the rest of the page (or large folio)
// it falls in, which a read racing with it may see, whoever reads: past
// what the file always held, a NUL counts as the file's byte.
TEST_P(EntryPrefetchTest, FilesThatChangeWhileTheirSlotsAreFilled)
{
    const std::string whole = ContentOf(99, 3 * PREFETCH_SLOT_BYTES + 1000);
    for (const bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        constexpr std::size_t PAGE = 4096;
        const std::size_t always = grows ? 1000 : 4 * PAGE;
        MakeFiles({});
        const std::string path = directory_path_ + "/changing";
        WriteFile(path, grows ? whole.substr(0, always) : whole);
        names_.clear();
        for (std::size_t i = 0; i < 600; ++i) {
            names_.push_back("link" + std::to_string(1000 + i));
            ASSERT_EQ(link(path.c_str(), PathOf(i).c_str()), 0);
        }
        list_ = std::make_unique<EntryList>();
        ListNames(*list_, names_);
        std::atomic<bool> done{false};
        std::thread changer([&] {
            const int descriptor = open(path.c_str(), O_WRONLY);
            std::size_t size = grows ? always : whole.size();
            while (!done.load()) {
                if (grows) {
                    const std::size_t more = std::min<std::size_t>(777, whole.size() - size);
                    if (more == 0 || pwrite(descriptor, whole.data() + size, more, static_cast<off_t>(size)) < 0)
                        break;
                    size += more;
                } else {
                    size = std::max(always, (size - 1) / PAGE * PAGE);
                    if (ftruncate(descriptor, static_cast<off_t>(size)) != 0 || size == always)
                        break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            close(descriptor);
        });
        {
            auto prefetch = NewPrefetch();
            for (std::size_t i = 0; i < names_.size(); ++i) {
                const EntryRead read = ReadEntry(*prefetch, i);
                ASSERT_TRUE(read.taken) << "entry " << i;
                ASSERT_GE(read.bytes.size(), always) << "entry " << i;
                std::size_t parting = 0;
                while (parting < read.bytes.size() &&
                       (read.bytes[parting] == whole[parting] || (parting >= always && read.bytes[parting] == '\0')))
                    ++parting;
                ASSERT_EQ(parting, read.bytes.size())
                    << "entry " << i << ": " << read.bytes.size() << " bytes (" << read.handed_over
                    << " handed over) part from the file's at byte " << parting;
            }
        }
        done.store(true);
        changer.join();
    }
}

// The tasks of this process that are readers, by their name.
std::vector<std::string> ReaderTasks()
{
    std::vector<std::string> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == READER_THREAD_NAME)
            tasks.push_back(task.path().string());
    }
    return tasks;
}

// A reader's descriptor table holds only what the reader opened: no copy of
// standard output or of any other descriptor of the walk's, since closing a
// copy (at the latest when the reader ends) is a flush that can take a
// deferred write error away from the walk's own close of standard output.
TEST_P(EntryPrefetchTest, ReadersHoldNoCopyOfTheWalksDescriptors)
{
    if (GetParam().readers == 0)
        GTEST_SKIP() << "no readers: the walk's thread reads";
    const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(3 * PREFETCH_SLOTS, 100));
    const std::string marker_path = directory_path_ + "/marker";
    WriteFile(marker_path, "the walk's own\n");
    const int marker = open(marker_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(marker, 0);
    char output_target[4096] = {};
    ASSERT_GT(readlink("/proc/self/fd/1", output_target, sizeof output_target - 1), 0);
    {
        auto prefetch = NewPrefetch();
        ASSERT_EQ(ReadEntry(*prefetch, 0), Taken(contents[0]));
        // The readers fill the ring, then wait for the walk.
        std::vector<std::string> readers;
        for (int tries = 0; tries < 200 && (readers = ReaderTasks()).size() < GetParam().readers; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(readers.size(), GetParam().readers);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const std::string& task : ReaderTasks()) {
            std::error_code error;
            for (const auto& descriptor : std::filesystem::directory_iterator(task + "/fd", error)) {
                char target[4096] = {};
                if (readlink(descriptor.path().c_str(), target, sizeof target - 1) <= 0)
                    continue;
                EXPECT_NE(std::string(target), marker_path) << task << ": " << descriptor.path();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
                // A sanitizer's reader keeps standard error, for its reports,
                // which may be the same pipe as standard output.
                if (descriptor.path().filename() == "2")
                    continue;
#endif
                EXPECT_NE(std::string(target), std::string(output_target)) << task << ": " << descriptor.path();
            }
        }
        for (std::size_t i = 1; i < contents.size(); ++i)
            ASSERT_EQ(ReadEntry(*prefetch, i), Taken(contents[i])) << "entry " << i;
    }
    close(marker);
}

// Each write that an output takes, as made.
class RecordedWrites final : public TailOutput {
public:
    bool Write(const char* bytes, std::size_t length) override
    {
        writes.emplace_back(bytes, length);
        return true;
    }
    std::vector<std::string> writes;
};

// Readers that scan what they read hand over an entry's tails where the
// entry, read whole from one open, is not the walk's to split and its tails
// fit what a reader may hold, or, larger than its slot, has the tails past
// what the slot holds streamed by its reader; every other entry comes as
// without the scan, and the walk reads it. The files: short lines, a tail
// in one of `every` (dense, sparse, none), sizes around the slot, the
// reader's read block and the largest file a reader takes; held budgets
// from a tail or two to a slot; tails held together or apart (each then a
// write of its own, as on a terminal); the folder taken for one of files
// larger than a slot (a reader's batch one entry) or of smaller ones
// (batches of many, through the ring where it works, its larger files read
// once the rest of their batch is out).
TEST_P(EntryPrefetchTest, ReadersThatScanHandOverTheTailsOfWhatTheyHold)
{
    constexpr std::size_t KIB = 1024;
    constexpr off_t LARGEST = 1024 * KIB;
    const std::size_t sizes[] = {0,        40,           4 * KIB,      PREFETCH_SLOT_BYTES,
                                 PREFETCH_SLOT_BYTES + 1, 40 * KIB, 256 * KIB - 1, 256 * KIB + 300,
                                 LARGEST - 1, LARGEST, 2 * LARGEST};
    const std::size_t densities[] = {1, 40, 1000000};
    std::vector<std::string> contents;
    for (const std::size_t every : densities)
        for (const std::size_t size : sizes) {
            std::string text;
            for (std::size_t line = 0; text.size() < size; ++line) {
                char bytes[64];
                std::snprintf(bytes, sizeof bytes, "%s%zu-%zu-%zu filler\n", line % every == 0 ? "k=1234567" : "q:1234567",
                              every, size, line);
                text += bytes;
            }
            text.resize(size);
            contents.push_back(text);
        }
    MakeFilesHolding(contents);
    // The sample: a file of 40 KiB, or of 40 bytes.
    for (const std::size_t sample : {std::size_t{5}, std::size_t{1}}) {
        for (const std::size_t held : {std::size_t{64}, std::size_t{4 * KIB}, SLOT_BUFFER_BYTES})
            for (const bool apart : {false, true}) {
                SCOPED_TRACE("held " + std::to_string(held) + (apart ? ", apart" : ", together") + ", sample of "
                             + std::to_string(contents[sample].size()) + " bytes");
                const ScanPlan plan{{"k=", 2}, names_[sample].c_str(), apart, held, LARGEST};
                EntryPrefetch prefetch(directory_, *list_, {}, {}, &plan, {GetParam().way, GetParam().readers});
                for (std::size_t i = 0; i < contents.size(); ++i) {
                    SCOPED_TRACE("entry " + std::to_string(i) + ", " + std::to_string(contents[i].size()) + " bytes");
                    PrefetchedEntry entry;
                    ASSERT_TRUE(prefetch.Take(i, &entry));
                    std::size_t held_size = 0;
                    std::vector<std::string> tails;
                    for (std::size_t at = 0; at < contents[i].size();) {
                        const std::size_t end = std::min(contents[i].find('\n', at), contents[i].size() - 1) + 1;
                        const std::string tail =
                            ReferenceScan(std::string_view(contents[i]).substr(at, end - at), "k=");
                        if (!tail.empty()) {
                            tails.push_back(tail);
                            held_size += tail.size() + (apart ? HELD_TAIL_HEADER_BYTES : 0);
                        }
                        at = end;
                    }
                    const bool readers_scan = GetParam().readers > 0;
                    const bool takes = static_cast<off_t>(contents[i].size()) < LARGEST;
                    const bool fits = takes && held_size <= held;
                    // Larger than its slot and read by a reader: its tails past
                    // what the slot holds are streamed.
                    const bool streams = takes && !fits && contents[i].size() > PREFETCH_SLOT_BYTES;
                    if (!entry.scanned) {
                        // Given back or read only: read whole as the walk would.
                        EXPECT_FALSE(readers_scan && (fits || streams) && !contents[i].empty())
                            << "not scanned, though a reader could hold or stream it";
                        continue;
                    }
                    EXPECT_TRUE(readers_scan && (fits || streams)) << "scanned by a reader, though it does not fit";
                    EXPECT_EQ(entry.streamed, !fits);
                    EXPECT_LE(entry.length, held);
                    EXPECT_TRUE(entry.ended);
                    RecordedWrites output;
                    ASSERT_TRUE(WriteHeldTails(output, entry.data, entry.length, apart));
                    const char* more;
                    std::size_t more_length;
                    std::size_t parts = 1;
                    while (entry.streamed && prefetch.NextTails(i, &more, &more_length)) {
                        EXPECT_LE(more_length, TailStream::HALF_BYTES);
                        ASSERT_TRUE(WriteHeldTails(output, more, more_length, apart));
                        ++parts;
                    }
                    std::string written;
                    for (const std::string& write : output.writes)
                        written += write;
                    EXPECT_EQ(written, ReferenceScan(contents[i], "k="));
                    if (apart)
                        EXPECT_EQ(output.writes, tails) << "each tail a write of its own";
                    else
                        EXPECT_LE(output.writes.size(), parts) << "the tails in one write a part";
                }
            }
    }
}

// Streamed entries that the walk gives up before their end (its output
// failed, or it passes them over) stop their readers, and the entries after
// them still come whole; a prefetch ended while readers stream ends too.
// Every file is larger than its slot, below the plan's largest, and its
// tails pass what the slot holds: where readers run, each entry taken comes
// scanned and streamed; without them, none is scanned.
TEST_P(EntryPrefetchTest, StreamedEntriesGivenUpMidwayStopTheirReaders)
{
    const std::size_t readers = GetParam().readers;
    constexpr off_t LARGEST = 4 << 20;
    std::vector<std::string> contents;
    for (std::size_t file = 0; file < 24; ++file) {
        std::string text;
        for (std::size_t line = 0; text.size() < (1u << 20) + file * 4099; ++line)
            text += "k=" + std::to_string(file) + "-" + std::to_string(line) + std::string(40, 'v') + "\n";
        contents.push_back(text);
    }
    MakeFilesHolding(contents);
    const ScanPlan plan{{"k=", 2}, names_[0].c_str(), false, 4096, LARGEST};
    for (const std::size_t stop_after : {contents.size(), std::size_t{7}}) {
        SCOPED_TRACE("stopped after entry " + std::to_string(stop_after));
        EntryPrefetch prefetch(directory_, *list_, {}, {}, &plan, {GetParam().way, readers});
        ASSERT_EQ(prefetch.Readers(), readers);
        for (std::size_t i = 0; i < stop_after; ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            if (i % 4 == 3)
                continue;  // passed over: given back untaken
            PrefetchedEntry entry;
            ASSERT_TRUE(prefetch.Take(i, &entry));
            if (readers == 0) {
                // The walk reads it: no reader scans here.
                EXPECT_FALSE(entry.scanned);
                EXPECT_FALSE(entry.streamed);
                ASSERT_EQ(ReadTaken(prefetch, i, entry), Taken(contents[i]));
                continue;
            }
            ASSERT_TRUE(entry.scanned) << "readers run, and the entry was not scanned by one";
            ASSERT_TRUE(entry.streamed) << "its tails pass the slot, and they were not streamed";
            const std::string expected = ReferenceScan(contents[i], "k=");
            std::string written(entry.data, entry.length);
            const char* more;
            std::size_t length;
            bool given_up = false;
            while (!given_up && prefetch.NextTails(i, &more, &length)) {
                written.append(more, length);
                given_up = i % 4 == 1;  // given up midway: its output failed after one part
            }
            if (i % 4 == 1) {
                ASSERT_TRUE(given_up) << "no part of its stream came";
                EXPECT_LT(written.size(), expected.size()) << "not given up midway";
                ExpectSameBytes(written, expected.substr(0, written.size()));  // the tails before it was given up
                prefetch.Release(i);
                EXPECT_FALSE(prefetch.NextTails(i, &more, &length)) << "tails after the entry was given up";
                continue;
            }
            EXPECT_EQ(written, expected);
        }
    }
}

// A folder of files larger than the plan's largest (here 64 KiB, as if
// each were a file the walk splits), its first one of 100 KiB: with a file
// for every reader the CPUs allow, readers read and scan whole every file
// up to four times the first one's size, as every core reads a file of its
// own; a larger one stays the walk's, and so does one of them whose tails
// pass the slot (dense output), which the walk's ranges scan on every CPU.
TEST_P(EntryPrefetchTest, FilesOfAFolderOfLargeFilesAreReadWholeByReaders)
{
    constexpr std::size_t KIB = 1024;
    constexpr off_t LARGEST = 64 * KIB;
    std::vector<std::string> contents;
    for (std::size_t file = 0; file < 24; ++file) {
        const std::size_t size = file == 0 ? 100 * KIB : file == 23 ? 401 * KIB : (80 + file * 13) * KIB;
        const std::size_t every = file % 5 == 4 ? 1 : 997;  // dense now and then
        std::string text;
        for (std::size_t line = 0; text.size() < size; ++line)
            text += (line % every == 0 ? "k=" : "q:") + std::to_string(file) + "-" + std::to_string(line) +
                    std::string(50, 'v') + "\n";
        text.resize(size);
        contents.push_back(text);
    }
    MakeFilesHolding(contents);
    const ScanPlan plan{{"k=", 2}, names_[0].c_str(), false, SLOT_BUFFER_BYTES, LARGEST};
    EntryPrefetch prefetch(directory_, *list_, {}, {}, &plan, {GetParam().way, GetParam().readers});
    for (std::size_t i = 0; i < contents.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + ", " + std::to_string(contents[i].size()) + " bytes");
        PrefetchedEntry entry;
        ASSERT_TRUE(prefetch.Take(i, &entry));
        const std::string tails = ReferenceScan(contents[i], "k=");
        const bool whole =
            GetParam().readers > 0 && contents[i].size() <= 400 * KIB && tails.size() <= SLOT_BUFFER_BYTES;
        EXPECT_EQ(entry.scanned, whole);
        EXPECT_FALSE(entry.streamed) << "a file the walk would split is streamed by no reader";
        if (entry.scanned) {
            RecordedWrites output;
            ASSERT_TRUE(WriteHeldTails(output, entry.data, entry.length, false));
            std::string written;
            for (const std::string& write : output.writes)
                written += write;
            EXPECT_EQ(written, tails);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, EntryPrefetchTest, ::testing::ValuesIn(EVERY_WAY), WayName);

// --- Cases run in a child of their own ------------------------------------
//
// Each child reports by its exit status (and describes a wrong entry on
// standard error); it removes its own temporary directory before it exits,
// since a child that exits skips the test's TearDown.

class ChildCaseTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        if (SkipWithoutRing(GetParam()))
            GTEST_SKIP() << "io_uring is refused on this machine: only the plain calls run";
        GTEST_FLAG_SET(death_test_style, "threadsafe");  // readers and io_uring's workers are threads
    }

    [[noreturn]] void Exit(int status) { ExitDeathTestChild(status); }
};

// Writes `count` files named `prefix` and 1000 + i into the directory, file i
// holding ContentOf(i, size(i)); the names come back. False when a file
// cannot be written.
bool WriteNumberedFiles(const std::string& directory_path, const char* prefix, std::size_t count,
                        std::size_t (*size)(std::size_t), std::vector<std::string>* names)
{
    for (std::size_t i = 0; i < count; ++i) {
        names->push_back(prefix + std::to_string(1000 + i));
        if (!WriteBytes(directory_path + "/" + names->back(), ContentOf(i, size(i))))
            return false;
    }
    return true;
}

// Every entry is read as its file holds it; on a wrong one, a line on
// standard error and false.
bool ReadsAsWritten(EntryPrefetch& prefetch, std::size_t count, std::size_t (*size)(std::size_t),
                    const std::vector<std::size_t>& refused = {})
{
    bool all = true;
    for (std::size_t i = 0; i < count; ++i) {
        const bool is_refused = std::find(refused.begin(), refused.end(), i) != refused.end();
        const EntryRead read = ReadEntry(prefetch, i);
        if (!(read == (is_refused ? REFUSED : Taken(ContentOf(i, size(i)))))) {
            std::fprintf(stderr, "entry %zu: %s\n", i, ::testing::PrintToString(read).c_str());
            all = false;
        }
    }
    return all;
}

std::size_t SmallFileSize(std::size_t)
{
    return 700;
}

// Every seventh file longer than its slot, so that the walk opens its rest.
std::size_t MixedFileSize(std::size_t index)
{
    return index % 7 == 0 ? 2 * PREFETCH_SLOT_BYTES + 5 : 700;
}

// Permissions taken away after the listing, as an unprivileged user (root
// reads whatever the mode).
int ReadEntriesAsTheyAre(const std::string& directory_path, const Way& way)
{
    const std::size_t count = PREFETCH_SLOTS + 10;
    std::vector<std::string> names;
    if (!WriteNumberedFiles(directory_path, "p", count, SmallFileSize, &names))
        return 3;
    EntryList list;
    ListNames(list, names);
    const std::vector<std::size_t> locked = {0, 3, PREFETCH_SLOTS + 2};
    for (const std::size_t index : locked)
        if (chmod((directory_path + "/" + names[index]).c_str(), 0) != 0)
            return 4;
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, list, {}, {}, nullptr, {way.way, way.readers});
    return ReadsAsWritten(prefetch, count, SmallFileSize, locked) ? 0 : 1;
}

int ReadEntriesThatLoseTheirPermissions(const std::string& directory_path, const Way& way)
{
    // Root keeps its saved IDs, to take them back and remove the fixture.
    const bool as_root = geteuid() == 0;
    if (as_root && (setresgid(NOBODY_GROUP, NOBODY_GROUP, 0) != 0 || setresuid(NOBODY_USER, NOBODY_USER, 0) != 0))
        return 2;
    const int status = ReadEntriesAsTheyAre(directory_path, way);
    if (as_root && (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0))
        return 5;
    return status;
}

TEST_P(ChildCaseTest, EntriesThatLoseTheirPermissions)
{
    const std::string directory_path = NewCaseDirectory();
    ASSERT_EQ(chmod(directory_path.c_str(), 0777), 0);
    EXPECT_EXIT(Exit(ReadEntriesThatLoseTheirPermissions(directory_path, GetParam())),
                ::testing::ExitedWithCode(0), "^$");
}

// Every entry must come through exactly, with a low RLIMIT_NOFILE for the
// whole run (the readers' tables are as short as the walk's), or with the
// walk's descriptors used up by others (`free_descriptors` left) once the
// prefetch has started.
int ReadEntriesShortOfDescriptors(const std::string& directory_path, const Way& way, rlim_t limit,
                                  int free_descriptors)
{
    const rlimit narrowed = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &narrowed) != 0)
        return 2;
    const std::size_t count = 300;
    std::vector<std::string> names;
    if (!WriteNumberedFiles(directory_path, "d", count, MixedFileSize, &names))
        return 3;
    EntryList list;
    ListNames(list, names);
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, list, {}, {}, nullptr, {way.way, way.readers});
    std::vector<int> fillers;
    if (free_descriptors >= 0) {
        for (int filler; (filler = dup(0)) >= 0;)
            fillers.push_back(filler);
        for (int i = 0; i < free_descriptors && !fillers.empty(); ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
    }
    return ReadsAsWritten(prefetch, count, MixedFileSize) ? 0 : 1;
}

TEST_P(ChildCaseTest, LowDescriptorLimit)
{
    for (const rlim_t limit : {rlim_t{16}, rlim_t{48}}) {
        SCOPED_TRACE(limit);
        EXPECT_EXIT(Exit(ReadEntriesShortOfDescriptors(NewCaseDirectory(), GetParam(), limit, -1)),
                    ::testing::ExitedWithCode(0), "^$");
    }
}

TEST_P(ChildCaseTest, DescriptorsRunOutDuringThePrefetch)
{
    for (const int free_descriptors : {2, 3, 8}) {
        SCOPED_TRACE(free_descriptors);
        EXPECT_EXIT(Exit(ReadEntriesShortOfDescriptors(NewCaseDirectory(), GetParam(), 400, free_descriptors)),
                    ::testing::ExitedWithCode(0), "^$");
    }
}

// A seccomp filter: the calls in `numbers` fail with `error`, every other
// goes through.
bool RefuseSystemCalls(const std::vector<unsigned>& numbers, int error)
{
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (std::size_t k = 0; k < numbers.size(); ++k)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, numbers[k],
                                  static_cast<unsigned char>(numbers.size() - k), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With io_uring refused (as a container's seccomp profile does), an
// Automatic prefetch takes the plain calls, says nothing on standard error,
// and hands over the same bytes, with readers or without.
int ReadEntriesWithIoUringRefused(const std::string& directory_path, std::size_t readers, int error)
{
    if (!RefuseSystemCalls({__NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register}, error))
        return 2;
    const std::size_t count = PREFETCH_SLOTS + 1;
    std::vector<std::string> names;
    if (!WriteNumberedFiles(directory_path, "r", count, MixedFileSize, &names))
        return 3;
    EntryList list;
    ListNames(list, names);
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, list, {}, {}, nullptr, {PrefetchWay::Automatic, readers});
    if (EntryPrefetch::UsesIoUring() || prefetch.ReadsAhead() != (readers > 0) || prefetch.Readers() != readers)
        return 4;
    return ReadsAsWritten(prefetch, count, MixedFileSize) ? 0 : 1;
}

class IoUringRefusedTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(IoUringRefusedTest, TakesThePlainCallsSilently)
{
    // The child runs this test alone in a fresh process, which has not
    // decided the way yet: it is decided once a run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(error);
        EXPECT_EXIT(ExitDeathTestChild(ReadEntriesWithIoUringRefused(NewCaseDirectory(), GetParam(), error)),
                    ::testing::ExitedWithCode(0), "^$");
    }
}

INSTANTIATE_TEST_SUITE_P(Readers, IoUringRefusedTest, ::testing::Values(0, 1, 2, 8));

// No thread can be started (clone3 refused, and clone with it, as where a
// thread limit is reached): the walk's thread reads alone, the same bytes.
int ReadEntriesWithThreadsRefused(const std::string& directory_path, const Way& way)
{
    if (!RefuseSystemCalls({__NR_clone3, __NR_clone}, EAGAIN))
        return 2;
    const std::size_t count = 2 * PREFETCH_SLOTS;
    std::vector<std::string> names;
    if (!WriteNumberedFiles(directory_path, "t", count, MixedFileSize, &names))
        return 3;
    EntryList list;
    ListNames(list, names);
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, list, {}, {}, nullptr, {way.way, way.readers});
    if (prefetch.Readers() != 0)
        return 4;
    return ReadsAsWritten(prefetch, count, MixedFileSize) ? 0 : 1;
}

TEST_P(ChildCaseTest, ReadersThatCannotBeStarted)
{
    if (GetParam().readers == 0)
        GTEST_SKIP() << "no reader to start";
    EXPECT_EXIT(Exit(ReadEntriesWithThreadsRefused(NewCaseDirectory(), GetParam())), ::testing::ExitedWithCode(0),
                "^$");
}

// The reader count that the tool takes follows the CPUs: with the process
// pinned to one CPU, or with few entries, the walk's thread reads alone;
// with two CPUs and many entries, two readers run.
int ReadersForCpus(const std::string& directory_path, std::size_t cpus, std::size_t count, std::size_t expected)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t cpu = 0, pinned = 0; cpu < CPU_SETSIZE && pinned < cpus; ++cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            CPU_SET(cpu, &set);
            ++pinned;
        }
    }
    if (static_cast<std::size_t>(CPU_COUNT(&set)) < cpus || sched_setaffinity(0, sizeof set, &set) != 0)
        return 77;
    std::vector<std::string> names;
    if (!WriteNumberedFiles(directory_path, "c", count, SmallFileSize, &names))
        return 3;
    EntryList list;
    ListNames(list, names);
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, list, {});
    if (prefetch.Readers() != expected) {
        std::fprintf(stderr, "%zu readers, expected %zu\n", prefetch.Readers(), expected);
        return 1;
    }
    return ReadsAsWritten(prefetch, count, SmallFileSize) ? 0 : 1;
}

TEST(AutomaticReaders, FollowTheCpusAndTheEntries)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one CPU: no second to pin to";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        std::size_t cpus, entries, readers;
    };
    for (const Case& c : {Case{1, 2000, 0}, Case{2, 2000, 2}, Case{2, 5, 0}}) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs, " + std::to_string(c.entries) + " entries");
        char pattern[] = "/tmp/pluck-readers-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string directory = pattern;
        EXPECT_EXIT(
            {
                const int status = ReadersForCpus(directory, c.cpus, c.entries, c.readers);
                std::error_code ignored;
                std::filesystem::remove_all(directory, ignored);
                _exit(status == 77 ? 0 : status);
            },
            ::testing::ExitedWithCode(0), "^$");
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryWay, ChildCaseTest, ::testing::ValuesIn(EVERY_WAY), WayName);

}  // namespace
