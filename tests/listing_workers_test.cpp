// The workers that read while the directory is listed: over directories
// whose listing order is not the walk's, with budgets so small that entries
// are given back or left for their turn, what each entry comes to must be
// what a plain read of it at its turn would write.
#include "posix/read_ahead/listing_workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "threads/cpu_budget.h"
#include "output/output.h"
#include "posix/listing/entry_list.h"
#include "reference_scan.h"
#include "test_support.h"

namespace {

class Joined final : public TailOutput {
public:
    bool Write(const char* bytes, std::size_t length) override
    {
        text.append(bytes, length);
        return true;
    }
    std::string text;
};

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
}

// `lines` lines, one in `every` keyed, each naming the file and the line.
std::string Lines(const std::string& name, std::size_t lines, std::size_t every)
{
    std::string text;
    char line[160];
    for (std::size_t k = 0; k < lines; ++k) {
        std::snprintf(line, sizeof line, "%s%s-%zu filler to make the line longer\n",
                      k % every == 0 ? "k=ABCDE" : "q:ABCDE", name.c_str(), k);
        text += line;
    }
    return text;
}

// Lists `listing` into `entries` as the search does, offering each entry
// that may be read to `readers`, then finishes, turns and sorts.
void ListThrough(DIR* listing, ListingWorkers& readers, EntryList& entries)
{
    std::size_t ordinal = 0;
    for (const dirent* entry; (entry = readdir(listing)) != nullptr;) {
        if (entry->d_name[0] == '.')
            continue;
        char* stored = nullptr;
        const EntryKind kind = KindOfDirent(entry->d_type);
        ASSERT_TRUE(entries.Add(entry->d_name, kind, &stored));
        if (kind == EntryKind::Regular || kind == EntryKind::Unknown)
            readers.Offer(stored, static_cast<std::uint32_t>(ordinal));
        ++ordinal;
    }
    readers.Finish();
    ASSERT_TRUE(entries.MakeRecords(readers.Held().data(), readers.Held().size()));
    entries.Sort();
}

class ListingWorkersTest : public TemporaryDirectoryTest { };

// The directory's entries are made in reverse order, in random order, or
// with names whose bytes sort apart from how they were made (high bytes,
// digits, dots); among them empty files in runs (known empty without an
// open), files with no tail, with a few, with more tails than a slot holds,
// one large file, a link to a file, a dangling link, a FIFO and a
// directory. Every budget, from the tool's own to a few entries' worth,
// must give each entry what a plain read of it gives, in walk order.
TEST_F(ListingWorkersTest, EveryEntryIsWhatItsReadGivesWhateverTheOrderAndBudget)
{
    enum class Order { Reverse, Random, HighBytes };
    struct Case {
        const char* name;
        Order order;
        std::size_t workers;
        ListingBudget budget;
    };
    const Case cases[] = {
        {"reverse, the tool's budget", Order::Reverse, 4, {}},
        {"random order, one worker", Order::Random, 1, {}},
        {"high bytes, 3 workers", Order::HighBytes, 3, {}},
        {"random order, tails for a few entries", Order::Random, 4, {600, 1 << 16}},
        {"reverse, a queue of 3 entries", Order::Reverse, 2, {8 << 20, 3}},
        {"high bytes, both at their smallest", Order::HighBytes, 5, {64, 1}},
        {"reverse, the rest left once 4 KiB are held", Order::Reverse, 3, {8 << 20, 1 << 16, 4096, true}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string directory = NewCaseDirectory();
        std::mt19937 random(27);
        std::vector<std::string> names;
        for (int i = 0; i < 700; ++i) {
            char name[64];
            if (test.order == Order::HighBytes)
                std::snprintf(name, sizeof name, "%c%03d.%s",
                              i % 3 == 0       ? '\xc3'
                                  : i % 3 == 1 ? '0'
                                               : 'Z',
                              i, i % 2 == 0 ? "log" : "\xe9t\xe9");
            else
                std::snprintf(name, sizeof name, "e%04d", i);
            names.push_back(name);
        }
        if (test.order == Order::Reverse)
            std::reverse(names.begin(), names.end());
        else
            std::shuffle(names.begin(), names.end(), random);
        std::map<std::string, std::string> expected;  // by name, what a read at its turn writes
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string path = directory + "/" + names[i];
            std::string content;
            switch (i % 10) {
            case 0:
            case 1:
            case 2:
                break;  // empty, three in a row
            case 3:
                content = Lines(names[i], 30, 1000);  // one tail
                break;
            case 4:
                content = Lines(names[i], 40, 100000) + "no line feed at the end k=ABCDEFGHIJ";
                break;
            case 5:
                content = Lines(names[i], 2000, 1);  // tails past a slot's worth
                break;
            case 6:
                content = Lines(names[i], 3, 2) + std::string(1, '\0') + "k=ABCDEFG after a NUL\n";
                break;
            default:
                content = Lines(names[i], 5 + i % 17, 3);
                break;
            }
            if (i == 17)
                content = Lines(names[i], 40000, 50);  // a few MiB
            WriteFile(path, content);
            expected[names[i]] = ReferenceScan(content, "k=");
        }
        ASSERT_EQ(symlink(names[3].c_str(), (directory + "/link-to-file").c_str()), 0);
        expected["link-to-file"] = expected[names[3]];
        ASSERT_EQ(symlink("nowhere", (directory + "/link-to-nothing").c_str()), 0);
        expected["link-to-nothing"] = "";
        ASSERT_EQ(mkfifo((directory + "/fifo").c_str(), 0644), 0);
        expected["fifo"] = "";
        ASSERT_EQ(mkdir((directory + "/directory").c_str(), 0755), 0);
        expected["directory"] = "";

        // The rest is left only where enough of it was untaken when the
        // listing ended, which the workers' pace would decide: in the drain
        // case they wait for the listing's end (all of it is left then), so
        // that the rest goes to the readers on any machine.
        const bool drain_case = test.budget.drain_held_bytes < ListingBudget{}.drain_held_bytes;
        bool left_the_rest = false;
        {
            DIR* listing = opendir(directory.c_str());
            ASSERT_NE(listing, nullptr);
            const ScanPlan plan{{"k=", 2}, nullptr, false, SLOT_BUFFER_BYTES, 1 << 30};
            SealScanSample(plan.search, "", 0);
            EntryList entries;
            {
                ListingWorkers readers(dirfd(listing), {}, plan, test.workers, test.budget);
                ASSERT_EQ(readers.Workers(), test.workers);
                ListThrough(listing, readers, entries);
                ASSERT_EQ(entries.Count(), expected.size());

                std::map<EntryKind, std::size_t> kinds;
                std::size_t held_bytes = 0;
                std::size_t unread = 0;
                auto want = expected.begin();
                for (std::size_t index = 0; index < entries.Count(); ++index, ++want) {
                    char name[NAME_BUFFER_BYTES];
                    entries.Name(index, name);
                    ASSERT_EQ(name, want->first) << "walk order";
                    SCOPED_TRACE(want->first);
                    const EntryKind kind = entries.Kind(index);
                    ++kinds[kind];
                    switch (kind) {
                    case EntryKind::Held: {
                        std::size_t length = 0;
                        const char* tails = readers.TailsOf(entries.HeldTag(index), &length);
                        held_bytes += length;
                        Joined written;
                        ASSERT_TRUE(WriteHeldTails(written, tails, length, false));
                        ExpectSameBytes(written.text, want->second);
                        break;
                    }
                    case EntryKind::Scanned:
                    case EntryKind::Gone:
                        EXPECT_EQ(want->second, "") << "done with nothing to write, though a read writes tails";
                        break;
                    case EntryKind::Regular:
                    case EntryKind::Unknown:
                        ++unread;  // left for its turn: the walk reads it then
                        break;
                    default:
                        EXPECT_TRUE(want->first == "fifo" || want->first == "directory") << "never opened";
                        break;
                    }
                }
                EXPECT_EQ(entries.Unread(), unread);
                EXPECT_LE(held_bytes, test.budget.held_bytes);
                std::size_t past_a_slot = 0;  // files whose tails a worker cannot hold
                for (const auto& [name, tails] : expected)
                    past_a_slot += tails.size() > SLOT_BUFFER_BYTES;
                ASSERT_GT(past_a_slot, 0u);
                // Each budget shows what it is for: with the tool's, every file
                // whose tails fit a slot is done here (a link to one too), and
                // only those past a slot and the large file are left; with a
                // small one, entries with tails are given back.
                const bool small_budget = test.budget.held_bytes < ListingBudget{}.held_bytes
                    || test.budget.queue_entries < ListingBudget{}.queue_entries;
                if (!small_budget && test.budget.drain_held_bytes == ListingBudget{}.drain_held_bytes) {
                    EXPECT_EQ(unread, past_a_slot) << "the files with tails past a slot";
                    EXPECT_GT(kinds[EntryKind::Held], 400u);
                    EXPECT_GT(kinds[EntryKind::Scanned], 200u);
                    EXPECT_EQ(kinds[EntryKind::Gone], 1u) << "the dangling link";
                } else if (small_budget) {
                    EXPECT_GT(unread, past_a_slot) << "nothing given back or left for its turn";
                }
                if (readers.RestWentToReaders()) {
                    left_the_rest = true;
                    EXPECT_GE(unread, READERS_FROM_ENTRIES) << "fewer left for the readers than start them";
                }
            }
            closedir(listing);
        }
        EXPECT_EQ(left_the_rest, drain_case) << "the rest after the listing's end left for the readers";
    }
}

// Files whose bytes are not in the page cache are left for their turn, to
// be read in walk order rather than in the directory's; once a few have
// been, so is every entry: the folder is on the disk.
TEST_F(ListingWorkersTest, FilesNotInMemoryAreLeftForTheirTurn)
{
    const std::string directory = NewCaseDirectory();
    constexpr int FILES = 300;
    for (int i = 0; i < FILES; ++i) {
        const std::string path = directory + "/f" + std::to_string(i);
        WriteFile(path, Lines(std::to_string(i), 200, 50));
        const int file = open(path.c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        ASSERT_EQ(fsync(file), 0);
        ASSERT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
        close(file);
    }
    {
        // Where the file system keeps the bytes in memory whatever is asked
        // (tmpfs) or cannot tell, nothing here is on the disk.
        const int file = open((directory + "/f0").c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        char byte;
        iovec vector = {&byte, 1};
        const ssize_t got = preadv2(file, &vector, 1, 0, RWF_NOWAIT);
        const int error = errno;
        // That read may have started reading f0 in: it goes out again.
        posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
        close(file);
        if (got >= 0 || error != EAGAIN)
            GTEST_SKIP() << "the files' bytes cannot be put out of memory here";
    }
    DIR* listing = opendir(directory.c_str());
    ASSERT_NE(listing, nullptr);
    const ScanPlan plan{{"k=", 2}, nullptr, false, SLOT_BUFFER_BYTES, 1 << 30};
    SealScanSample(plan.search, "", 0);
    EntryList entries;
    {
        ListingWorkers readers(dirfd(listing), {}, plan, 3);
        ListThrough(listing, readers, entries);
        ASSERT_EQ(entries.Count(), static_cast<std::size_t>(FILES));
        EXPECT_EQ(entries.Unread(), static_cast<std::size_t>(FILES)) << "a file read in the directory's order";
    }
    closedir(listing);
}

}  // namespace
