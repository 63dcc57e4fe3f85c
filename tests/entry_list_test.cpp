// The listing's compact store of names, against a plain sort of the same
// names, and the CPU quota read from cgroup files laid out in a directory.
#include "posix/listing/entry_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "posix/system/cpu_quota.h"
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


// Byte order, as strcmp gives it: bytes compare unsigned.
bool ByteOrder(const std::string& a, const std::string& b)
{
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

// Adds `names` (distinct) to `list`, each with a kind of its own.
void AddAll(EntryList& list, const std::vector<std::string>& names)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(list.Add(names[i].c_str(), static_cast<EntryKind>(i % 5)));
}

// Checks that the finished `list` holds `names`, as AddAll added them, in
// byte order, each name whole with its kind.
void ExpectInByteOrder(const EntryList& list, const std::vector<std::string>& names)
{
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ByteOrder(names[a], names[b]); });
    ASSERT_EQ(list.Count(), names.size());
    char buffer[NAME_BUFFER_BYTES];
    for (std::size_t i = 0; i < order.size(); ++i) {
        ASSERT_EQ(std::string(list.Name(i, buffer)), names[order[i]]) << "entry " << i;
        ASSERT_EQ(list.Kind(i), static_cast<EntryKind>(order[i] % 5)) << "entry " << i;
    }
}

void ExpectListedInByteOrder(const std::vector<std::string>& names)
{
    EntryList list;
    AddAll(list, names);
    ASSERT_TRUE(Sorted(list));
    ExpectInByteOrder(list, names);
}

struct NameCase {
    const char* name;
    std::vector<std::string> names;
};

TEST(EntryList, NamesComeBackWholeInByteOrder)
{
    const std::string longest(255, 'n');
    const std::vector<NameCase> cases = {
        {"no names", {}},
        {"one name", {"only"}},
        {"one byte each", {"b", "a", "\xff", "\x01"}},
        {"names that end inside the 8 bytes after the shared prefix", {"log", "log1", "log12", "log1234567", "log12345678", "log123456789"}},
        {"names equal in the 8 bytes, different after", {"p-12345678a", "p-12345678", "p-12345678b", "p-12345677zzz"}},
        {"bytes above 127 compare above ASCII", {"a\x80", "a\x7f", "a\xff", "a ", "a"}},
        {"a name that is all of the shared prefix", {"entry", "entry-1", "entry-2"}},
        {"255 bytes", {longest, longest.substr(0, 254) + "m", "n"}},
        {"line feeds, dashes, dots", {"a\nb", "-k=", "--help", ".hidden", "a b"}},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectListedInByteOrder(c.names);
    }
}

// Random names over a small alphabet (many ties in the 8-byte key) and over
// all bytes, with and without a long shared prefix, as listed in random
// order; and the million-name shape of the benchmark.
TEST(EntryList, RandomNamesInByteOrder)
{
    std::mt19937 random(2026);
    for (const std::string& prefix : {std::string(), std::string("entry-"), std::string(40, 'q')}) {
        for (const int alphabet : {2, 256}) {
            SCOPED_TRACE(prefix + " alphabet " + std::to_string(alphabet));
            std::vector<std::string> names;
            while (names.size() < 5000) {
                std::string name = prefix;
                const std::size_t length = 1 + random() % 20;
                for (std::size_t k = 0; k < length; ++k)
                    name += static_cast<char>(alphabet == 2 ? 'a' + random() % 2 : 1 + random() % 255);
                if (name.size() > 255)
                    continue;
                names.push_back(name);
            }
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
            std::shuffle(names.begin(), names.end(), random);
            ExpectListedInByteOrder(names);
        }
    }
    std::vector<std::string> numbered;
    for (int i = 0; i < 200'000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%07d.log", (i * 7919) % 200'000);
        numbered.push_back(name);
    }
    ExpectListedInByteOrder(numbered);
}

// A large listing is sorted by the thread that calls Sort together with
// any that call HelpSort: threads waiting before the sort begins, threads
// that come while it runs, none at all, and a thread that comes after it
// ended (which must return at once). Shapes that stress the splits: names
// listed in order, in reverse, in ext4's scattered order, and names whose
// first 8 bytes past the shared prefix tie so that the rests decide.
TEST(EntryList, SortHelpedByOtherThreadsGivesTheSameOrder)
{
    std::mt19937 random(7);
    std::vector<std::pair<std::string, std::vector<std::string>>> shapes;
    std::vector<std::string> numbered;
    for (int i = 0; i < 160'000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%07d.log", i);
        numbered.push_back(name);
    }
    shapes.emplace_back("in order", numbered);
    shapes.emplace_back("reversed", std::vector<std::string>(numbered.rbegin(), numbered.rend()));
    std::shuffle(numbered.begin(), numbered.end(), random);
    shapes.emplace_back("scattered", numbered);
    std::vector<std::string> tied;
    for (int i = 0; i < 150'000; ++i)
        tied.push_back((i % 2 == 0 ? "Azzzzzzzz" : "B") + std::to_string(random()));
    std::sort(tied.begin(), tied.end());
    tied.erase(std::unique(tied.begin(), tied.end()), tied.end());
    std::shuffle(tied.begin(), tied.end(), random);
    shapes.emplace_back("tied keys", tied);

    struct Helping {
        const char* name;
        int before;  // threads waiting in HelpSort before Sort is called
        int during;  // threads started just after Sort begins
    };
    const Helping helpings[] = {{"alone", 0, 0}, {"one helper", 1, 0}, {"eight helpers", 8, 0},
                                {"helpers that come late", 0, 4}, {"both", 3, 3}};
    for (const auto& [shape, names] : shapes) {
        for (const Helping& helping : helpings) {
            SCOPED_TRACE(shape + ", " + helping.name);
            EntryList list;
            AddAll(list, names);
            ASSERT_TRUE(list.MakeRecords());
            std::vector<std::thread> threads;
            for (int i = 0; i < helping.before; ++i)
                threads.emplace_back([&list] { list.HelpSort(); });
            threads.emplace_back([&list, &helping] {
                std::vector<std::thread> more;
                for (int i = 0; i < helping.during; ++i)
                    more.emplace_back([&list] { list.HelpSort(); });
                for (std::thread& thread : more)
                    thread.join();
            });
            list.Sort();
            list.HelpSort();  // once it has ended: returns at once
            // Checked before the helpers are joined: Sort itself must not
            // return before the order is whole.
            ExpectInByteOrder(list, names);
            for (std::thread& thread : threads)
                thread.join();
        }
    }
}

TEST(EntryList, KindsCanBeSetAfterTheSort)
{
    EntryList list;
    for (const char* name : {"c", "a", "b"})
        list.Add(name, EntryKind::Unknown);
    Sorted(list);
    list.SetKind(1, EntryKind::Regular);
    char buffer[NAME_BUFFER_BYTES];
    EXPECT_STREQ(list.Name(1, buffer), "b");
    EXPECT_EQ(list.Kind(0), EntryKind::Unknown);
    EXPECT_EQ(list.Kind(1), EntryKind::Regular);
    EXPECT_EQ(list.Kind(2), EntryKind::Unknown);
}

TEST(EntryList, NameTooLongIsRefused)
{
    EntryList list;
    EXPECT_FALSE(list.Add(std::string(NAME_BUFFER_BYTES, 'x').c_str(), EntryKind::Regular));
    EXPECT_TRUE(list.Add("fits", EntryKind::Regular));
    EXPECT_TRUE(Sorted(list));
    EXPECT_EQ(list.Count(), 1u);
}

// Short of memory, Finish keeps the byte order: with no room for the rests,
// or for the records, or for either, every entry comes back in the order of
// a list that had all the memory it wanted, or (only where the records
// could not all be held) Finish says so and the entries kept are the first
// ones of that order. Each budget counts what Finish may map beyond the
// listing; a record takes 12 bytes, a chunk of rests 1 MiB.
struct ShortOfMemoryCase {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::size_t> budgets;
    bool whole_at_zero;  // with nothing to map, every entry is still kept (in the listing's own chunks)
};

// Entries that another thread marked Held while the listing was read keep
// the tag they were given through the sort; one given no tag, or held where
// memory is too short to keep tags (the rests left in place), becomes
// Regular, to be read at its turn. Unread counts what is left to read.
TEST(EntryList, HeldEntriesKeepTheirTagsOrAreReadAgain)
{
    for (const std::size_t budget : {static_cast<std::size_t>(-1), std::size_t{0}}) {
        SCOPED_TRACE(budget == 0 ? "nothing to map" : "no limit");
        EntryList list;
        std::vector<HeldEntry> held;
        std::map<std::string, std::uint32_t> tags;  // by name, of those that keep theirs
        std::size_t unread = 0;
        for (std::uint32_t i = 0; i < 3000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04u.log", (i * 7919) % 3000);
            char* stored = nullptr;
            ASSERT_TRUE(list.Add(name, i % 7 == 0 ? EntryKind::Unknown : EntryKind::Regular, &stored));
            ASSERT_STREQ(stored + 1, name);
            if (i % 3 == 0) {
                stored[0] = static_cast<char>(EntryKind::Held);
                if (i % 9 != 0) {
                    held.push_back({i, i * 10 + 1});
                    if (budget != 0)
                        tags[name] = i * 10 + 1;
                }
            } else if (i % 3 == 1) {
                stored[0] = static_cast<char>(EntryKind::Scanned);
            }
        }
        list.LimitMappings(budget);
        list.MakeRecords(held.data(), held.size());
        list.Sort();
        ASSERT_EQ(list.Count(), 3000u);
        char buffer[NAME_BUFFER_BYTES];
        for (std::size_t index = 0; index < list.Count(); ++index) {
            const std::string name = list.Name(index, buffer);
            const EntryKind kind = list.Kind(index);
            unread += kind == EntryKind::Regular || kind == EntryKind::Unknown;
            const auto tag = tags.find(name);
            if (tag == tags.end()) {
                EXPECT_NE(kind, EntryKind::Held) << name;
                continue;
            }
            ASSERT_EQ(kind, EntryKind::Held) << name;
            EXPECT_EQ(list.HeldTag(index), tag->second) << name;
        }
        EXPECT_EQ(list.Unread(), unread);
        EXPECT_EQ(unread, 3000u - 1000u - tags.size());
    }
}

TEST(EntryList, ShortOfMemoryTheOrderIsTheSame)
{
    constexpr std::size_t MIB = 1024 * 1024;
    std::vector<std::string> files;  // the walk: 3,000 small files
    for (int i = 0; i < 3000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", (i * 7919) % 3000 + 1);
        files.push_back(name);
    }
    std::vector<std::string> numbered;  // four chunks of listing
    for (int i = 0; i < 200'000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%07d.log", (i * 7919) % 200'000);
        numbered.push_back(name);
    }
    // No shared prefix, names of 1 to 255 bytes, and the first 8 bytes from
    // two letters, so that most comparisons tie in the key.
    std::vector<std::string> mixed;
    std::mt19937 random(19);
    for (int i = 0; i < 100'000; ++i) {
        std::string name;
        for (std::size_t k = 1 + random() % 9; k > 0; --k)
            name += static_cast<char>('a' + random() % 2);
        if (random() % 8 != 0)
            name += std::to_string(i);
        if (random() % 16 == 0)
            name += std::string(random() % 250, 'z');
        mixed.push_back(name.substr(0, 255));
    }
    std::sort(mixed.begin(), mixed.end());
    mixed.erase(std::unique(mixed.begin(), mixed.end()), mixed.end());
    std::shuffle(mixed.begin(), mixed.end(), random);
    const auto records = [](const std::vector<std::string>& names) { return names.size() * 12; };
    const std::vector<ShortOfMemoryCase> cases = {
        {"3,000 files: records but no chunk for the rests", files,
         {0, 1000, records(files), records(files) + MIB - 1, records(files) + MIB}, true},
        {"200,000 numbered names", numbered,
         {0, 64 * 1024, records(numbered) / 2, records(numbered), records(numbered) + MIB / 2,
          records(numbered) + MIB, records(numbered) + 3 * MIB / 2},
         false},
        {"names with no shared prefix, some long", mixed,
         {0, records(mixed) / 3, records(mixed), records(mixed) + MIB, records(mixed) + 2 * MIB, records(mixed) + 3 * MIB},
         false},
        {"one name", {"only"}, {0}, true},
        {"one byte each, one of them empty of key", {"b", "a", "\xff", "\x01"}, {0}, true},
        {"a name that is all of the shared prefix", {"entry-1", "entry", "entry-22222222222"}, {0}, true},
    };
    for (const ShortOfMemoryCase& c : cases) {
        EntryList unlimited;
        for (std::size_t i = 0; i < c.names.size(); ++i)
            ASSERT_TRUE(unlimited.Add(c.names[i].c_str(), static_cast<EntryKind>(i % 5)));
        ASSERT_TRUE(Sorted(unlimited));
        ASSERT_EQ(unlimited.Count(), c.names.size());
        for (const std::size_t budget : c.budgets) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(budget) + " bytes to map");
            EntryList list;
            for (std::size_t i = 0; i < c.names.size(); ++i)
                ASSERT_TRUE(list.Add(c.names[i].c_str(), static_cast<EntryKind>(i % 5)));
            list.LimitMappings(budget);
            const bool whole = Sorted(list);
            if (budget == 0) {
                EXPECT_EQ(whole, c.whole_at_zero);
            }
            if (budget >= records(c.names)) {
                EXPECT_TRUE(whole) << "with the records mapped, the rests always find room";
            }
            EXPECT_EQ(list.Count() == c.names.size(), whole);
            EXPECT_GT(list.Count(), 0u);
            char buffer[NAME_BUFFER_BYTES];
            char expected[NAME_BUFFER_BYTES];
            for (std::size_t i = 0; i < list.Count(); ++i) {
                ASSERT_STREQ(list.Name(i, buffer), unlimited.Name(i, expected)) << "entry " << i;
                ASSERT_EQ(list.Kind(i), unlimited.Kind(i)) << "entry " << i;
            }
            // The kinds stay settable where the rests lie in the listing.
            for (std::size_t i = 0; i < list.Count(); i += 97)
                list.SetKind(i, EntryKind::Excluded);
            for (std::size_t i = 0; i < list.Count(); ++i) {
                ASSERT_EQ(list.Kind(i), i % 97 == 0 ? EntryKind::Excluded : unlimited.Kind(i)) << "entry " << i;
                ASSERT_STREQ(list.Name(i, buffer), unlimited.Name(i, expected)) << "entry " << i;
            }
        }
    }
}

// --- The CPU quota ------------------------------------------------------

class CgroupCpuLimitTest : public TemporaryDirectoryTest {
protected:
    // Writes `text` to `path` under the fake root `under` (the test's own by
    // default), making its directories.
    void Put(const std::string& path, const std::string& text) { PutUnder(root_, path, text); }
    void PutUnder(const std::string& under, const std::string& path, const std::string& text)
    {
        const std::filesystem::path full = under + path;
        std::filesystem::create_directories(full.parent_path());
        std::FILE* file = std::fopen(full.c_str(), "w");
        ASSERT_NE(file, nullptr) << full;
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
};

const char* const HYBRID_MOUNTS =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
const char* const V2_MOUNT = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

TEST_F(CgroupCpuLimitTest, QuotasOfBothVersionsAndTheirAncestors)
{
    // cgroup v2: the leaf has none, its parent 2.5 CPUs.
    Put("/sys/fs/cgroup/app/cpu.max", "250000 100000\n");
    Put("/sys/fs/cgroup/app/job/cpu.max", "max 100000\n");
    EXPECT_EQ(CgroupCpuLimit("0::/app/job\n", V2_MOUNT, root_), 3u);
    // No quota anywhere.
    EXPECT_EQ(CgroupCpuLimit("0::/other\n", V2_MOUNT, root_), 0u);
    // A limit on the leaf smaller than its parent's.
    Put("/sys/fs/cgroup/app/job/cpu.max", "50000 100000\n");
    EXPECT_EQ(CgroupCpuLimit("0::/app/job\n", V2_MOUNT, root_), 1u);
    // cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us; -1 is none.
    Put("/sys/fs/cgroup/cpu/box/cpu.cfs_quota_us", "200000\n");
    Put("/sys/fs/cgroup/cpu/box/cpu.cfs_period_us", "100000\n");
    Put("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
    Put("/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(CgroupCpuLimit("1:cpu:/box\n0::/\n", HYBRID_MOUNTS, root_), 2u);
    EXPECT_EQ(CgroupCpuLimit("1:cpu:/\n0::/\n", HYBRID_MOUNTS, root_), 0u);
    // Both versions: the smaller.
    Put("/sys/fs/cgroup/unified/box/cpu.max", "400000 100000\n");
    EXPECT_EQ(CgroupCpuLimit("1:cpu:/box\n0::/box\n", HYBRID_MOUNTS, root_), 2u);
    // The controllers listed together, as some systems mount them.
    const std::string joined = "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
    Put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "150000\n");
    Put("/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(CgroupCpuLimit("4:cpu,cpuacct:/box\n", joined, root_), 2u);
}

// Inside a container the mount's root is the container's own cgroup: the
// path the process reports lies under it.
TEST_F(CgroupCpuLimitTest, MountRootInsideTheHierarchy)
{
    Put("/sys/fs/cgroup/cpu.max", "100000 100000\n");
    const std::string mount = "30 25 0:26 /kube/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    EXPECT_EQ(CgroupCpuLimit("0::/kube/pod1\n", mount, root_), 1u);
    EXPECT_EQ(CgroupCpuLimit("0::/elsewhere\n", mount, root_), 0u) << "a cgroup outside the mount";
}

TEST_F(CgroupCpuLimitTest, NothingToReadIsNoLimit)
{
    EXPECT_EQ(CgroupCpuLimit("", "", root_), 0u);
    EXPECT_EQ(CgroupCpuLimit("0::/\n", V2_MOUNT, root_), 0u) << "no cpu.max file";
    Put("/sys/fs/cgroup/cpu.max", "garbage\n");
    EXPECT_EQ(CgroupCpuLimit("0::/\n", V2_MOUNT, root_), 0u);
}

// Whatever the cgroup files say, the limit is a number and never an
// exception: a limit that cannot be placed is ignored. Each case lays its
// files out in a fake root of its own.
struct HostileCgroupCase {
    const char* name;
    std::string cgroup;     // /proc/self/cgroup
    std::string mountinfo;  // /proc/self/mountinfo
    std::vector<std::pair<std::string, std::string>> files;  // path under the fake root, text
    std::size_t expected;
};

TEST_F(CgroupCpuLimitTest, HostileFilesGiveANumberNeverAnException)
{
    const std::string under_groupa = "30 25 0:26 /groupa /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
    const std::string at_root_cpu_max = "/sys/fs/cgroup/cpu.max";
    const std::string v1_box = "/sys/fs/cgroup/cpu/box";
    const std::size_t huge_cpus = static_cast<std::size_t>(
        std::min<unsigned long long>(92233720368548ULL, std::numeric_limits<std::size_t>::max()));
    const std::vector<HostileCgroupCase> cases = {
        // The fault: "/groupab" shares its first bytes with the root
        // "/groupa" but does not lie under it (this threw std::out_of_range).
        {"a path that shares a prefix with the root but is not under it", "0::/groupab\n", under_groupa,
         {{at_root_cpu_max, "100000 100000\n"}, {"/sys/fs/cgroupb/cpu.max", "100000 100000\n"}}, 0},
        {"a path under the root, past a slash", "0::/groupa/job\n", under_groupa,
         {{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}, {at_root_cpu_max, "300000 100000\n"}}, 2},
        {"the path equal to the root", "0::/groupa\n", under_groupa, {{at_root_cpu_max, "300000 100000\n"}}, 3},
        {"a root with a trailing slash", "0::/groupa/job\n",
         "30 25 0:26 /groupa/ /sys/fs/cgroup/ rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/job/cpu.max", "200000 100000\n"}}, 2},
        {"a path with trailing slashes", "0::/app//\n", V2_MOUNT, {{"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"}}, 3},
        {"a path that is not absolute", "0::app\n", V2_MOUNT,
         {{"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroupapp/cpu.max", "100000 100000\n"}}, 0},
        {"a path that climbs out of the mount", "0::/../outside\n", V2_MOUNT,
         {{"/sys/fs/outside/cpu.max", "100000 100000\n"}}, 0},
        {"an empty path", "0::\n", V2_MOUNT, {{at_root_cpu_max, "100000 100000\n"}}, 0},
        {"a second mount of the hierarchy whose root the path is under", "0::/groupab\n",
         under_groupa + "31 25 0:26 / /mnt/whole rw - cgroup2 cgroup2 rw\n",
         {{"/mnt/whole/groupab/cpu.max", "100000 100000\n"}}, 1},
        {"a mount root that is not a path", "0::/app\n", "30 25 0:26 net:[4026531992] /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 0},
        {"an empty mount root (two spaces)", "0::/app\n", "30 25 0:26  /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup/app/cpu.max", "100000 100000\n"}}, 0},
        {"a mount point with an escaped space", "0::/app\n", "30 25 0:26 / /sys/fs/cgroup\\040two rw - cgroup2 cgroup2 rw\n",
         {{"/sys/fs/cgroup two/app/cpu.max", "100000 100000\n"}}, 1},
        {"empty files", "", "", {}, 0},
        {"an empty cpu.max", "0::/\n", V2_MOUNT, {{at_root_cpu_max, ""}}, 0},
        {"malformed cgroup lines", "garbage\n0:\n::\n:::\n\n", V2_MOUNT, {{at_root_cpu_max, "100000 100000\n"}}, 0},
        {"malformed and short mount lines", "0::/\n",
         "short line\n- - -\n1 2 3 / /sys/fs/cgroup - cgroup2\n1 2 3 / /sys/fs/cgroup rw -\n30 25 0:26 / /sys/fs/cgroup rw\n",
         {{at_root_cpu_max, "100000 100000\n"}}, 0},
        {"a mount line cut after the type", "0::/\n", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2\n",
         {{at_root_cpu_max, "100000 100000\n"}}, 1},
        {"max alone", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "max\n"}}, 0},
        {"a quota without a period", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "100000\n"}}, 0},
        {"a quota past the range of the numbers", "0::/\n", V2_MOUNT,
         {{at_root_cpu_max, "99999999999999999999999999 100000\n"}}, 0},
        {"the largest quota", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "9223372036854775807 100000\n"}}, huge_cpus},
        {"the largest period", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "1 9223372036854775807\n"}}, 1},
        {"a period of zero", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "100000 0\n"}}, 0},
        {"a negative period", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "100000 -100000\n"}}, 0},
        {"trailing words", "0::/\n", V2_MOUNT, {{at_root_cpu_max, "100000 100000 junk\n"}}, 0},
        {"a cpu.max far longer than one line", "0::/\n", V2_MOUNT, {{at_root_cpu_max, std::string(100000, '1') + " 1\n"}}, 0},
        {"v1: a quota that is not a number", "1:cpu:/box\n", HYBRID_MOUNTS,
         {{v1_box + "/cpu.cfs_quota_us", "lots\n"}, {v1_box + "/cpu.cfs_period_us", "100000\n"}}, 0},
        {"v1: an empty period", "1:cpu:/box\n", HYBRID_MOUNTS,
         {{v1_box + "/cpu.cfs_quota_us", "150000\n"}, {v1_box + "/cpu.cfs_period_us", ""}}, 0},
        {"v1: a path that shares a prefix with the root", "1:cpu:/boxes\n",
         "37 36 0:33 /box /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "100000\n"}, {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpues/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpues/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1: a path without a leading slash", "1:cpu:box\n", HYBRID_MOUNTS,
         {{v1_box + "/cpu.cfs_quota_us", "100000\n"}, {v1_box + "/cpu.cfs_period_us", "100000\n"}}, 0},
    };
    for (const HostileCgroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fake_root = NewCaseDirectory();
        for (const auto& [path, text] : c.files)
            PutUnder(fake_root, path, text);
        std::size_t limit = 0;
        EXPECT_NO_THROW(limit = CgroupCpuLimit(c.cgroup, c.mountinfo, fake_root));
        EXPECT_EQ(limit, c.expected);
    }
}

TEST(UsableCpuCount, AtLeastOneAndAtMostTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t cpus = UsableCpuCount();
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
