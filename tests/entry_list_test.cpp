// The listing's compact store of names, against a plain sort of the same
// names, and the CPU quota read from cgroup files laid out in a directory.
#include "posix/entry_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "posix/cpu_budget.h"
#include "test_support.h"

namespace {

// Byte order, as strcmp gives it: bytes compare unsigned.
bool ByteOrder(const std::string& a, const std::string& b)
{
    return std::strcmp(a.c_str(), b.c_str()) < 0;
}

// Lists `names` (distinct), each with a kind of its own, and checks that the
// list holds them in byte order, each name whole with its kind.
void ExpectListedInByteOrder(const std::vector<std::string>& names)
{
    EntryList list;
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(list.Add(names[i].c_str(), static_cast<EntryKind>(i % 5)));
    ASSERT_TRUE(list.Finish());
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

TEST(EntryList, KindsCanBeSetAfterTheSort)
{
    EntryList list;
    for (const char* name : {"c", "a", "b"})
        list.Add(name, EntryKind::Unknown);
    list.Finish();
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
    EXPECT_TRUE(list.Finish());
    EXPECT_EQ(list.Count(), 1u);
}

// --- The CPU quota ------------------------------------------------------

class CgroupCpuLimitTest : public TemporaryDirectoryTest {
protected:
    // Writes `text` to `path` under the fake root, making its directories.
    void Put(const std::string& path, const std::string& text)
    {
        const std::filesystem::path full = root_ + path;
        std::filesystem::create_directories(full.parent_path());
        std::FILE* file = std::fopen(full.c_str(), "w");
        ASSERT_NE(file, nullptr) << full;
        std::fputs(text.c_str(), file);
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

TEST(UsableCpuCount, AtLeastOneAndAtMostTheAffinityMask)
{
    cpu_set_t set;
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const std::size_t cpus = UsableCpuCount();
    EXPECT_GE(cpus, 1u);
    EXPECT_LE(cpus, static_cast<std::size_t>(CPU_COUNT(&set)));
}

}  // namespace
