// The prefetch of entries on both of its paths: io_uring (skipped where the
// kernel refuses it) and the plain path, through one interface, and the
// silent choice of the plain path when io_uring is refused.
#include "posix/entry_prefetch.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A file's bytes: every byte value (NULs and line feeds too), different for
// each seed, so that an entry handed over for another shows.
std::string ContentOf(std::size_t seed, std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = static_cast<char>((k * 31 + seed * 7 + (k >> 9)) & 0xff);
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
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

EntryRead ReadEntry(EntryPrefetch& prefetch, std::size_t index)
{
    EntryRead result;
    PrefetchedEntry entry;
    result.taken = prefetch.Take(index, &entry);
    if (!result.taken)
        return result;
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

struct Way {
    const char* name;
    PrefetchWay way;
};

void PrintTo(const Way& way, std::ostream* out)
{
    *out << way.name;
}

class EntryPrefetchTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        if (GetParam().way == PrefetchWay::Automatic && !EntryPrefetch::UsesIoUring())
            GTEST_SKIP() << "io_uring is refused on this machine: only the plain path runs";
        reads_ahead_ = GetParam().way == PrefetchWay::Automatic;
    }
    void TearDown() override
    {
        if (directory_ >= 0)
            close(directory_);
        TemporaryDirectoryTest::TearDown();
    }

    // Files "f00000", "f00001", ... of the given sizes, each its own bytes,
    // in a fresh directory.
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
            const std::string name = "f" + number.substr(1);
            names_.push_back(name);
            contents_.push_back(ContentOf(i, sizes[i]));
            WriteFile(directory_path_ + "/" + name, contents_.back());
        }
        name_pointers_.clear();
        for (const std::string& name : names_)
            name_pointers_.push_back(name.c_str());
        return contents_;
    }

    std::string PathOf(std::size_t index) const { return directory_path_ + "/" + names_[index]; }

    EntryPrefetch NewPrefetch() { return EntryPrefetch(directory_, name_pointers_, GetParam().way); }

    bool reads_ahead_ = false;
    std::string directory_path_;
    int directory_ = -1;
    std::vector<std::string> names_;
    std::vector<std::string> contents_;
    std::vector<const char*> name_pointers_;
};

// The count of entries against the window of entries in flight: the window
// refills as entries are released, in walk order whatever order the
// completions come in.
TEST_P(EntryPrefetchTest, EntryCountsAroundTheQueueDepth)
{
    for (const std::size_t count : {std::size_t{1}, PREFETCH_DEPTH_ENTRIES - 1, PREFETCH_DEPTH_ENTRIES,
                                    PREFETCH_DEPTH_ENTRIES + 1, 3 * PREFETCH_DEPTH_ENTRIES + 5}) {
        SCOPED_TRACE(count);
        std::vector<std::size_t> sizes;
        for (std::size_t i = 0; i < count; ++i)
            sizes.push_back((i * 977) % 5000);
        const std::vector<std::string> contents = MakeFiles(sizes);
        EntryPrefetch prefetch = NewPrefetch();
        EXPECT_EQ(prefetch.ReadsAhead(), reads_ahead_);
        for (std::size_t i = 0; i < count; ++i) {
            const EntryRead read = ReadEntry(prefetch, i);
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
    EntryPrefetch prefetch = NewPrefetch();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        const EntryRead read = ReadEntry(prefetch, i);
        ExpectSameBytes(read.bytes, contents[i]);
        ASSERT_TRUE(read.taken);
        if (reads_ahead_) {
            EXPECT_EQ(read.handed_over, std::min(sizes[i], PREFETCH_SLOT_BYTES + PREFETCH_TAIL_BYTES));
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

// Entries that vanish, become a FIFO (one with bytes waiting and a writer
// holding it: a read would succeed; one with a silent writer: a read would
// wait for ever), a directory, or a link to a FIFO between the listing and
// their open: each is refused without a byte read, and the walk goes on.
// The change comes before the first Take, and again once a window of entries
// is in flight, to entries past it.
TEST_P(EntryPrefetchTest, EntriesChangedAfterTheListingAreRefused)
{
    for (const std::size_t changed_from : {std::size_t{0}, 2 * PREFETCH_DEPTH_ENTRIES}) {
        SCOPED_TRACE(changed_from);
        const std::size_t count = changed_from + 8;
        const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(count, 300));
        const std::size_t descriptors_before = OpenDescriptorCount();
        std::vector<EntryRead> expected;
        for (const std::string& bytes : contents)
            expected.push_back(Taken(bytes));
        std::vector<EntryRead> reads;
        int writers[2] = {-1, -1};
        {
            EntryPrefetch prefetch = NewPrefetch();
            if (changed_from > 0)
                reads.push_back(ReadEntry(prefetch, 0));
            ASSERT_EQ(unlink(PathOf(changed_from + 1).c_str()), 0);
            expected[changed_from + 1] = REFUSED;
            for (const std::size_t fifo : {changed_from + 2, changed_from + 3}) {
                ASSERT_EQ(unlink(PathOf(fifo).c_str()), 0);
                ASSERT_EQ(mkfifo(PathOf(fifo).c_str(), 0644), 0);
                writers[fifo - changed_from - 2] = open(PathOf(fifo).c_str(), O_RDWR | O_NONBLOCK);
                ASSERT_GE(writers[fifo - changed_from - 2], 0);
                expected[fifo] = REFUSED;
            }
            ASSERT_EQ(write(writers[0], "k=1234567waiting\n", 17), 17);
            ASSERT_EQ(unlink(PathOf(changed_from + 4).c_str()), 0);
            ASSERT_EQ(mkdir(PathOf(changed_from + 4).c_str(), 0755), 0);
            expected[changed_from + 4] = REFUSED;
            ASSERT_EQ(unlink(PathOf(changed_from + 5).c_str()), 0);
            ASSERT_EQ(symlink(names_[changed_from + 2].c_str(), PathOf(changed_from + 5).c_str()), 0);
            expected[changed_from + 5] = REFUSED;
            alarm(10);  // a read that waits on a FIFO ends the test here
            for (std::size_t i = reads.size(); i < count; ++i)
                reads.push_back(ReadEntry(prefetch, i));
            alarm(0);
        }
        EXPECT_EQ(reads, expected);
        for (const int writer : writers)
            close(writer);
        EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
    }
}

// The names resolve relative to the listed directory's descriptor: once it
// is renamed and another takes its name, entries still come from the first.
TEST_P(EntryPrefetchTest, DirectoryRenamedDuringThePrefetch)
{
    const std::size_t count = 2 * PREFETCH_DEPTH_ENTRIES + 3;
    const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(count, 100));
    EntryPrefetch prefetch = NewPrefetch();
    ASSERT_EQ(ReadEntry(prefetch, 0), Taken(contents[0]));
    ASSERT_EQ(rename(directory_path_.c_str(), (directory_path_ + "-moved").c_str()), 0);
    ASSERT_EQ(mkdir(directory_path_.c_str(), 0755), 0);
    for (std::size_t i = 0; i < count; ++i)
        WriteFile(PathOf(i), "impostor\n");
    for (std::size_t i = 1; i < count; ++i)
        ASSERT_EQ(ReadEntry(prefetch, i), Taken(contents[i])) << "entry " << i;
}

// Entries passed over (never taken, or taken and never released) are given
// back by the next Take, also past the window in flight, and nothing is left
// open once the prefetch goes.
TEST_P(EntryPrefetchTest, TakeAfterPassingEntriesOver)
{
    const std::size_t count = 3 * PREFETCH_DEPTH_ENTRIES;
    const std::vector<std::string> contents = MakeFiles(std::vector<std::size_t>(count, 2000));
    const std::size_t descriptors_before = OpenDescriptorCount();
    {
        EntryPrefetch prefetch = NewPrefetch();
        PrefetchedEntry held;
        ASSERT_TRUE(prefetch.Take(1, &held));  // never released
        for (const std::size_t index : {std::size_t{4}, std::size_t{5}, PREFETCH_DEPTH_ENTRIES + 7,
                                        2 * PREFETCH_DEPTH_ENTRIES + 100, count - 1})
            ASSERT_EQ(ReadEntry(prefetch, index), Taken(contents[index])) << "entry " << index;
        EXPECT_FALSE(prefetch.Take(4, &held)) << "an entry released already";
        EXPECT_FALSE(prefetch.Take(count, &held)) << "past the last entry";
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
    {
        EntryPrefetch prefetch = NewPrefetch();  // destroyed with entries in flight, none taken
    }
    {
        EntryPrefetch prefetch = NewPrefetch();  // destroyed with one entry held
        PrefetchedEntry held;
        ASSERT_TRUE(prefetch.Take(PREFETCH_DEPTH_ENTRIES / 2, &held));
    }
    EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "a descriptor was left open";
}

INSTANTIATE_TEST_SUITE_P(BothPaths, EntryPrefetchTest,
                         ::testing::Values(Way{"IoUring", PrefetchWay::Automatic},
                                           Way{"Plain", PrefetchWay::PlainOnly}),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

// Writes `count` files named `prefix` and 1000 + i into the directory, file i
// holding ContentOf(i, size); the names, and pointers to them for a
// prefetch, come back. False when a file cannot be written. For the cases
// that run in a child, where a failed assertion cannot reach the test.
bool WriteNumberedFiles(const std::string& directory_path, const char* prefix, std::size_t count,
                        std::size_t size, std::vector<std::string>* names, std::vector<const char*>* pointers)
{
    for (std::size_t i = 0; i < count; ++i)
        names->push_back(prefix + std::to_string(1000 + i));
    for (std::size_t i = 0; i < count; ++i) {
        pointers->push_back((*names)[i].c_str());
        const std::string bytes = ContentOf(i, size);
        std::FILE* file = std::fopen((directory_path + "/" + (*names)[i]).c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
            std::fclose(file) != 0)
            return false;
    }
    return true;
}

// The permission case as an unprivileged user, in a child: the exit status
// says what went wrong, each wrong entry is described on standard error.
// Root's own child does it, so that the death test's child stays root and
// can remove its files.
int ReadEntriesAsAnUnprivilegedUser(const std::string& directory_path, PrefetchWay way);

int ReadEntriesThatLoseTheirPermissions(const std::string& directory_path, PrefetchWay way)
{
    if (geteuid() != 0)
        return ReadEntriesAsAnUnprivilegedUser(directory_path, way);
    const pid_t child = fork();
    if (child < 0)
        return 5;
    if (child == 0) {
        if (setgid(NOBODY_GROUP) != 0 || setuid(NOBODY_USER) != 0)
            _exit(2);
        _exit(ReadEntriesAsAnUnprivilegedUser(directory_path, way));
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return 6;
    return WEXITSTATUS(status);
}

int ReadEntriesAsAnUnprivilegedUser(const std::string& directory_path, PrefetchWay way)
{
    const std::size_t count = PREFETCH_DEPTH_ENTRIES + 10;
    std::vector<std::string> names;
    std::vector<const char*> pointers;
    if (!WriteNumberedFiles(directory_path, "p", count, 500, &names, &pointers))
        return 3;
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, pointers, way);
    const std::vector<std::size_t> locked = {0, 3, PREFETCH_DEPTH_ENTRIES + 2};
    for (const std::size_t index : locked)
        if (chmod((directory_path + "/" + names[index]).c_str(), 0) != 0)
            return 4;
    int faults = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool is_locked = std::find(locked.begin(), locked.end(), i) != locked.end();
        const EntryRead read = ReadEntry(prefetch, i);
        const EntryRead expected = is_locked ? REFUSED : Taken(ContentOf(i, 500));
        if (!(read == expected)) {
            std::fprintf(stderr, "entry %zu: %s\n", i, ::testing::PrintToString(read).c_str());
            ++faults;
        }
    }
    return faults == 0 ? 0 : 1;
}

// Permissions: root reads whatever the mode, so the case runs as an
// unprivileged user in a child of its own.
class EntryPrefetchPermissionTest : public TemporaryDirectoryTest,
                                    public ::testing::WithParamInterface<Way> {};

// Entries whose permissions are taken away after the listing are refused;
// the others are read.
TEST_P(EntryPrefetchPermissionTest, EntriesThatLoseTheirPermissions)
{
    const std::string directory_path = NewCaseDirectory();
    ASSERT_EQ(chmod(directory_path.c_str(), 0777), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // io_uring's workers are threads
    EXPECT_EXIT(ExitDeathTestChild(ReadEntriesThatLoseTheirPermissions(directory_path, GetParam().way)),
                ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, EntryPrefetchPermissionTest,
                         ::testing::Values(Way{"IoUring", PrefetchWay::Automatic},
                                           Way{"Plain", PrefetchWay::PlainOnly}),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

// The descriptor cases in a child: every entry must come through exactly,
// with the window narrowed to a low RLIMIT_NOFILE, or with the descriptors
// used up by others (`free_descriptors` left) once the prefetch has started.
// The exit status says what went wrong.
int ReadEntriesShortOfDescriptors(const std::string& directory_path, PrefetchWay way, rlim_t limit,
                                  int free_descriptors)
{
    const rlimit narrowed = {limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &narrowed) != 0)
        return 2;
    const std::size_t count = 300;
    std::vector<std::string> names;
    std::vector<const char*> pointers;
    if (!WriteNumberedFiles(directory_path, "d", count, 700, &names, &pointers))
        return 3;
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, pointers, way);
    if (prefetch.ReadsAhead() != (way == PrefetchWay::Automatic && EntryPrefetch::UsesIoUring()))
        return 4;
    // Given back on the way out, so that the child can remove its files.
    struct Descriptors {
        std::vector<int> held;
        ~Descriptors()
        {
            for (const int descriptor : held)
                close(descriptor);
        }
    } held;
    held.held.push_back(directory);
    std::vector<int>& fillers = held.held;
    if (free_descriptors >= 0) {
        for (int filler; (filler = dup(0)) >= 0;)
            fillers.push_back(filler);
        for (int i = 0; i < free_descriptors && fillers.size() > 1; ++i) {
            close(fillers.back());
            fillers.pop_back();
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const EntryRead read = ReadEntry(prefetch, i);
        if (!(read == Taken(ContentOf(i, 700)))) {
            std::fprintf(stderr, "entry %zu: %s\n", i, ::testing::PrintToString(read).c_str());
            return 1;
        }
    }
    return 0;
}

class EntryPrefetchDescriptorTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<Way> {
protected:
    void SetUp() override
    {
        TemporaryDirectoryTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");  // io_uring's workers are threads
    }
};

// A low descriptor limit narrows the window of entries in flight, so that
// none is lost to EMFILE.
TEST_P(EntryPrefetchDescriptorTest, LowDescriptorLimit)
{
    EXPECT_EXIT(ExitDeathTestChild(ReadEntriesShortOfDescriptors(NewCaseDirectory(), GetParam().way, 48, -1)),
                ::testing::ExitedWithCode(0), "^$");
}

// Descriptors used up by others while entries are in flight: an entry whose
// open failed with EMFILE is opened again at its Take.
TEST_P(EntryPrefetchDescriptorTest, DescriptorsRunOutDuringThePrefetch)
{
    EXPECT_EXIT(ExitDeathTestChild(ReadEntriesShortOfDescriptors(NewCaseDirectory(), GetParam().way, 400, 3)),
                ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, EntryPrefetchDescriptorTest,
                         ::testing::Values(Way{"IoUring", PrefetchWay::Automatic},
                                           Way{"Plain", PrefetchWay::PlainOnly}),
                         [](const ::testing::TestParamInfo<Way>& info) { return info.param.name; });

// A seccomp filter that fails io_uring's three system calls with `error`, as
// a container's profile does.
bool RefuseIoUring(int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// The refused case in a child: the exit status says what went wrong.
int ReadEntriesWithIoUringRefused(const std::string& directory_path, const std::vector<std::string>& names,
                                  int error)
{
    if (!RefuseIoUring(error))
        return 2;
    std::vector<const char*> pointers;
    for (const std::string& name : names)
        pointers.push_back(name.c_str());
    const int directory = open(directory_path.c_str(), O_RDONLY | O_DIRECTORY);
    EntryPrefetch prefetch(directory, pointers);
    if (EntryPrefetch::UsesIoUring() || prefetch.ReadsAhead())
        return 4;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const EntryRead read = ReadEntry(prefetch, i);
        if (!(read == Taken(ContentOf(i, i * 300))) || read.handed_over != 0)
            return 5;
    }
    return 0;
}

class RefusedIoUringTest : public TemporaryDirectoryTest, public ::testing::WithParamInterface<int> {};

// With io_uring refused, an Automatic prefetch takes the plain path, says
// nothing on standard error, and hands over the same bytes.
TEST_P(RefusedIoUringTest, AutomaticFallsBackToThePlainPathSilently)
{
    const std::string directory_path = NewCaseDirectory();
    const std::size_t count = PREFETCH_DEPTH_ENTRIES + 1;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back("r" + std::to_string(100 + i));
        WriteFile(directory_path + "/" + names.back(), ContentOf(i, i * 300));
    }
    // The child runs this test alone in a fresh process: the way is decided
    // once a run, and this process may have decided it already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ExitDeathTestChild(ReadEntriesWithIoUringRefused(directory_path, names, GetParam())),
                ::testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(ByError, RefusedIoUringTest, ::testing::Values(ENOSYS, EPERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == ENOSYS ? "ENOSYS" : "EPERM");
                         });

}  // namespace
