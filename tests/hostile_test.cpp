// The built program against faults and bad input: files that change while
// they are read, files of gigabytes without a line feed, entries that must
// not be opened, names and patterns at the system's limits, output that
// cannot be written, and search strings at the edges of the piece. Every run
// is checked on its end, the exact bytes of standard output and an empty
// standard error, under a time limit so that a hang fails.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <atomic>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reference_scan.h"
#include "run_program.h"
#include "test_support.h"

namespace {

// The CPUs this process may use, as the tool counts them for its threads
// (not those the machine has: a runner may be pinned to fewer).
unsigned AllowedCpus()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return std::thread::hardware_concurrency();
    return static_cast<unsigned>(CPU_COUNT(&allowed));
}

using namespace std::chrono_literals;

// A run over a few small files that takes longer has hung.
constexpr std::chrono::milliseconds RUN_TIME_LIMIT = 10s;
// Runs over gigabytes or 100,000 entries; the sanitizer build reads a
// 2 GiB file in some 10 s on a loaded machine.
constexpr std::chrono::milliseconds LARGE_RUN_TIME_LIMIT = 60s;

// Under AddressSanitizer and ThreadSanitizer the shadow memory and the
// allocator's quarantine make the resident set large and noisy, so the
// memory bounds are checked on the plain build only; the output is checked
// on all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RESIDENT_SET_MEASURABLE = false;
constexpr bool RUNNING_UNDER_SANITIZER = true;
#else
constexpr bool RUNNING_UNDER_SANITIZER = false;
constexpr bool RESIDENT_SET_MEASURABLE = true;
#endif

// How far the peak resident set of a run over a large file may lie above
// that of a run over an empty file: the tool's buffers are fixed and a large
// file is mapped one window at a time (up to 10 MiB, whose pages count as
// resident), or, scanned in ranges, each of up to 8 workers holds a 2 MiB
// stretch of it and a held output of 256 KiB; so that and a few MiB is
// noise, and anything that grows with the file goes far past it.
constexpr long RESIDENT_SET_ALLOWANCE_KIB = 28 * 1024;  // 28 MiB
// And what the whole run may hold at its peak.
constexpr long RESIDENT_SET_LIMIT_KIB = 32 * 1024;  // 32 MiB

constexpr std::size_t PIECE_BYTES = 511;  // longest line piece, its line feed counted
constexpr std::size_t SKIP_BYTES = 7;     // from an occurrence to what is written

// `text` is a prefix of `whole`; on failure, where they part.
void ExpectPrefix(const std::string& text, const std::string& whole, const char* what)
{
    const auto [text_end, whole_end] =
        std::mismatch(text.begin(), text.end(), whole.begin(), whole.end());
    const std::size_t offset = static_cast<std::size_t>(text_end - text.begin());
    EXPECT_TRUE(text_end == text.end())
        << what << ": " << text.size() << " bytes against " << whole.size()
        << ", parting at byte " << offset << ":\n  this:   " << Excerpt(text, offset)
        << "\n  within: " << Excerpt(whole, offset);
}

void WriteFile(const std::string& path, std::string_view content)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path << ": " << std::strerror(errno);
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    ASSERT_EQ(std::fclose(file), 0) << path;
    ASSERT_TRUE(written) << path;
}

std::string ReadFile(const std::string& path)
{
    std::string content;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return "<cannot open " + path + ">";
    char block[65536];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        content.append(block, got);
    std::fclose(file);
    return content;
}

class Hostile : public TemporaryDirectoryTest {
protected:
    // A fresh, empty directory inside this test's temporary directory.
    std::string MakeCaseDirectory()
    {
        return NewCaseDirectory();
    }

    // The tool with `arguments` after its name, in `directory`, started
    // through PLUCK_LAUNCHER when that is set (a whitespace-separated command
    // prefix: the suite runs again with io_uring refused that way). A run
    // with a preloaded shim takes PLUCK_PRELOADABLE_COMMAND for `program`:
    // the same objects linked dynamically, where the program is static.
    static ProgramRun ToolRun(const std::string& directory, const std::vector<std::string>& arguments,
                              const char* program = PLUCK_COMMAND)
    {
        ProgramRun run;
        run.arguments = CommandFromEnvironment("PLUCK_LAUNCHER", {});
        run.arguments.push_back(program);
        run.executable = run.arguments.front();
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        run.working_directory = directory;
        run.time_limit = RUN_TIME_LIMIT;
        return run;
    }

    // Runs and checks that the program ended by itself with
    // `expected_status` and wrote nothing to standard error.
    static ProgramResult ExpectEnd(const ProgramRun& run, int expected_status)
    {
        const ProgramResult result = RunProgram(run);
        EXPECT_TRUE(result.started && !result.timed_out && result.terminating_signal == 0)
            << DescribeEnd(result, run);
        EXPECT_EQ(result.exit_status, expected_status);
        EXPECT_EQ(result.standard_error, "");
        return result;
    }

    // The same, and that standard output held exactly `expected_output`.
    static ProgramResult ExpectRun(const ProgramRun& run, const std::string& expected_output,
                                   int expected_status)
    {
        const ProgramResult result = ExpectEnd(run, expected_status);
        ExpectSameBytes(result.standard_output, expected_output);
        return result;
    }

    // `run` through the launcher that reports the program's peak resident
    // set, in KiB, to the returned path.
    std::pair<ProgramRun, std::string> MeasuredRun(ProgramRun run)
    {
        const std::string report = NewCaseDirectory() + "/peak";
        run.arguments.insert(run.arguments.begin(), {PEAK_RESIDENT_LAUNCHER, report});
        run.executable = PEAK_RESIDENT_LAUNCHER;
        return {run, report};
    }

    static long ReportedPeakKib(const std::string& report)
    {
        return std::atol(ReadFile(report).c_str());
    }

    // The runs over a file of `lines` marked lines changed while it is
    // scanned, cut at `page_edges` too (below).
    // One line in `every` holds the mark.
    // One line in `every` holds the mark. With `extended_from_lines`, a
    // file of that many lines grows to the whole while it is scanned too.
    // With `cpus`, the tool may use that many CPUs (one: the walk reads
    // alone, and maps a file large enough).
    void ChangeWhileScanned(std::size_t lines, std::size_t every, const std::vector<off_t>& page_edges,
                            std::size_t extended_from_lines, std::optional<int> cpus = {});
    void TruncateAtFullSpeed(std::size_t lines, std::size_t every, const std::vector<std::size_t>& sizes,
                             std::optional<int> cpus = {});
};

// The CPU counts that runs are tried with: one, two, and all (more than any
// machine has: the whole affinity mask).
constexpr int ALL_CPUS = 4096;
const std::vector<int> CPU_COUNTS = {1, 2, ALL_CPUS};

std::string DescribeCpus(int cpus)
{
    return cpus == ALL_CPUS ? "all CPUs" : std::to_string(cpus) + " CPU(s)";
}

// --- Files that change while they are read -------------------------------

// Line `index` of the changing files: unique, and its tail (from byte 7)
// holds the index, so any tail the file never held shows.
std::string MarkedLine(std::size_t index)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010zu", index);
    return "k=ABCDE" + std::string(digits) + "-the-rest-of-the-line-is-filler-to-64-bytes.\n";
}

std::string MarkedLines(std::size_t first, std::size_t count)
{
    std::string lines;
    for (std::size_t index = first; index < first + count; ++index)
        lines += MarkedLine(index);
    return lines;
}

// The same with the mark in one line of `every` only, the others of the
// same length without it: output sparse enough that a file of them is
// scanned in ranges by every worker (a file whose first bytes write tails
// of more than an eighth of their size is scanned by fewer).
std::string SparselyMarkedLines(std::size_t first, std::size_t count, std::size_t every)
{
    std::string lines;
    for (std::size_t index = first; index < first + count; ++index) {
        std::string line = MarkedLine(index);
        if (index % every != 0)
            line.replace(0, 2, "q:");
        lines += line;
    }
    return lines;
}

// 16 MiB of lines: some 14 MiB of tails, far more than the pipe (which the
// tool enlarges to /proc/sys/fs/pipe-max-size, 1 MiB by default) and the
// tool's output buffer hold, so the tool is blocked in the middle of the
// file when the first output arrives and the file is changed. Read by the
// walk, in blocks.
constexpr std::size_t CHANGING_FILE_LINES = 262144;
// One extended file starts with 2 MiB and grows to the full 16 MiB.
constexpr std::size_t EXTENDED_FILE_INITIAL_LINES = 32768;
// 136 MiB of lines: mapped in place by the walk (files of 128 MiB and up)
// where the process may use one CPU, in windows; one line in 9 holds a
// tail, some 13 MiB of them. One extended file starts with 130 MiB, which
// is mapped, and grows past it.
constexpr std::size_t MAPPED_FILE_LINES = 2228224;
constexpr std::size_t MAPPED_FILE_MARK_EVERY = 9;
constexpr std::size_t MAPPED_EXTENDED_FILE_INITIAL_LINES = 2129920;
// Appended at each arrival of output: cuts lines anywhere.
constexpr std::size_t APPENDED_CHUNK_BYTES = 48 * 1024 + 13;
// A page edge inside the first mapped window.
constexpr off_t PAGE_EDGE_BYTES = 4 * 1024 * 1024 + 4096 * 7;
// One in a later mapped window.
constexpr off_t LATER_WINDOW_PAGE_EDGE_BYTES = 100 * 1024 * 1024 + 4096 * 5;
// 72 MiB of lines: scanned in ranges by several workers where the process
// may use two CPUs or more (files of 64 MiB and up).
constexpr std::size_t RANGED_FILE_LINES = 1200000;
// One line in 9 holds a tail: some 7 MiB of them, more than the ranges'
// held output and the pipe hold, and sparse enough for ranges.
constexpr std::size_t RANGED_FILE_MARK_EVERY = 9;
// A page edge in a later range.
constexpr off_t LATER_RANGE_PAGE_EDGE_BYTES = 40 * 1024 * 1024 + 4096 * 3;

// What a file of `bytes` truncated to `size` always held. When a mapped
// file shrinks, its scan faults at the first touch of a page past the new
// end and goes on with read(2) from the first piece whose tail it had not
// written, so nothing the file still holds is lost: its output holds at
// least the output of these bytes, the cut line's tail included.
std::string_view HeldBeforeTruncation(std::string_view bytes, std::size_t size)
{
    return bytes.substr(0, size);
}

// Views into the changing file's whole bytes, which outlive the case: a
// file of 136 MiB is held once, not once a case.
struct ChangeCase {
    const char* name;
    // The file as the scan starts, and as it is at its largest.
    std::string_view initial;
    std::string_view largest;
    // What the file always held: its content at its smallest.
    std::string_view smallest;
    // Called each time output arrives; changes the file at `path`.
    std::function<void(const std::string& path)> change;
};

// What the reference writes for `bytes`, worked out once for each of the
// few contents that the runs of a test share.
class ReferenceOutputs {
public:
    const std::string& Of(std::string_view bytes)
    {
        const auto key = std::make_pair(bytes.data(), bytes.size());
        auto found = outputs_.find(key);
        if (found == outputs_.end())
            found = outputs_.emplace(key, ReferenceScan(bytes, "k=")).first;
        return found->second;
    }

private:
    std::map<std::pair<const char*, std::size_t>, std::string> outputs_;
};

// Checks the output of a run over a changing file and then a file that
// stays as it is: the stable file's tails come whole at the end, and before
// them a prefix of what the largest changing file gives, holding at least
// what its smallest gives. So every tail of the changing file is whole but
// its last, which may be cut short where the reading stopped (the line that
// a truncation cut, or the bytes read before it came): it then has no line
// feed and runs into the stable file's first tail. No tail is one the file
// never held.
void ExpectChangedThenStable(const std::string& output, const ChangeCase& change, const std::string& stable,
                             ReferenceOutputs& reference)
{
    const std::string& stable_output = reference.Of(stable);
    ASSERT_GE(output.size(), stable_output.size());
    ExpectSameBytes(output.substr(output.size() - stable_output.size()), stable_output);
    const std::string changing_output = output.substr(0, output.size() - stable_output.size());
    ExpectPrefix(changing_output, reference.Of(change.largest), "output within the largest file's");
    ExpectPrefix(reference.Of(change.smallest), changing_output, "smallest file's output within output");
}

// Whenever the change comes, while the tool is blocked writing its output
// (the reader pauses to change the file): the scan of the file ends where
// its readable bytes end or takes in what was added, a file that shrinks
// under its mapping never crashes the tool, and the walk goes on. The
// truncations again with SIGBUS blocked by the parent that started the tool
// (a blocked fault signal would kill it, handler or not).
void Hostile::ChangeWhileScanned(std::size_t lines, std::size_t every, const std::vector<off_t>& page_edges,
                                 std::size_t extended_from_lines, std::optional<int> cpus)
{
    const std::string full = SparselyMarkedLines(0, lines, every);
    const std::string stable = MarkedLines(lines, 100);
    ReferenceOutputs reference;
    const std::size_t line = MarkedLine(0).size();
    // Cut in the middle of a line.
    const std::size_t half = full.size() / 2 + 29;

    std::size_t appended = 0;
    bool truncated = false;
    const auto truncate_once_to = [&](std::size_t size) {
        return [&, size](const std::string& path) {
            if (!std::exchange(truncated, true)) {
                ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
            }
        };
    };
    const auto append = [&](const std::string& path) {
        if (appended == full.size())
            return;
        const std::size_t length = std::min(APPENDED_CHUNK_BYTES, full.size() - appended);
        const int descriptor = open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(descriptor, 0);
        ASSERT_EQ(write(descriptor, full.data() + appended, length), static_cast<ssize_t>(length));
        close(descriptor);
        appended += length;
    };
    std::vector<ChangeCase> cases = {
        {"truncated to zero", full, full, "", truncate_once_to(0)},
        {"truncated to half, mid-line", full, full, HeldBeforeTruncation(full, half), truncate_once_to(half)},
    };
    for (const off_t edge : page_edges)
        cases.push_back({"truncated to a page edge", full, full,
                         HeldBeforeTruncation(full, static_cast<std::size_t>(edge)),
                         truncate_once_to(static_cast<std::size_t>(edge))});
    const std::string_view initial = std::string_view(full).substr(0, extended_from_lines * line);
    if (extended_from_lines > 0)
        cases.push_back({"extended while scanned", initial, full, initial, append});
    const auto run_case = [&](const ChangeCase& change, bool sigbus_blocked) {
        SCOPED_TRACE(std::string(change.name) + (sigbus_blocked ? ", SIGBUS blocked" : ""));
        truncated = false;
        appended = change.initial.size();
        const std::string directory = MakeCaseDirectory();
        const std::string path = directory + "/changing.log";
        WriteFile(path, change.initial);
        WriteFile(directory + "/stable.log", stable);
        ProgramRun run = ToolRun(directory, {"k=", "*.log"});
        run.cpu_count = cpus;
        if (sigbus_blocked) {
            run.arguments.insert(run.arguments.begin(), BLOCK_SIGBUS_LAUNCHER);
            run.executable = BLOCK_SIGBUS_LAUNCHER;
        }
        run.time_limit = LARGE_RUN_TIME_LIMIT;
        run.output_observer = [&](const std::string&) {
            change.change(path);
            return true;
        };
        const ProgramResult result = ExpectEnd(run, 0);
        ExpectChangedThenStable(result.standard_output, change, stable, reference);
    };
    for (const ChangeCase& change : cases)
        run_case(change, false);
    // qemu-user takes the guest's signals itself.
    if (std::getenv("PLUCK_UNDER_EMULATOR") == nullptr)
        for (const ChangeCase& change : cases)
            if (change.initial.size() == full.size())  // the truncations
                run_case(change, true);
}

TEST_F(Hostile, FileChangedWhileScannedYieldsOnlyWhatItHeld)
{
    ChangeWhileScanned(CHANGING_FILE_LINES, 1, {PAGE_EDGE_BYTES}, EXTENDED_FILE_INITIAL_LINES);
}

// The same over a file that the walk maps in place: a truncation faults in
// a window, in the first one or a later one, and the scan goes on with
// read(2); what it grows by past the mapped size is read.
TEST_F(Hostile, FileChangedWhileMappedYieldsOnlyWhatItHeld)
{
    ChangeWhileScanned(MAPPED_FILE_LINES, MAPPED_FILE_MARK_EVERY, {PAGE_EDGE_BYTES, LATER_WINDOW_PAGE_EDGE_BYTES},
                       MAPPED_EXTENDED_FILE_INITIAL_LINES, 1);
}

// The same over a file large enough to be scanned in ranges by several
// workers at once (where the process may use two CPUs or more): the first
// output arrives, and the file is cut, while several ranges are being
// scanned and held, in the first range or in a later one; on one CPU, two
// and all. Nothing is written twice, and no tail is one the file never
// held.
TEST_F(Hostile, FileChangedWhileScannedInRangesYieldsOnlyWhatItHeld)
{
    for (const int cpus : CPU_COUNTS) {
        SCOPED_TRACE(DescribeCpus(cpus));
        ChangeWhileScanned(RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY, {PAGE_EDGE_BYTES, LATER_RANGE_PAGE_EDGE_BYTES},
                           0, cpus);
    }
}

// The same truncations while the tool runs at full speed: the file is cut
// from another thread after a while, whatever the tool is doing then.
void Hostile::TruncateAtFullSpeed(std::size_t lines, std::size_t every, const std::vector<std::size_t>& sizes,
                                  std::optional<int> cpus)
{
    const std::string full = SparselyMarkedLines(0, lines, every);
    const std::string stable = MarkedLines(lines, 100);
    ReferenceOutputs reference;
    const std::chrono::microseconds delays[] = {0us, 1000us, 3000us, 8000us};
    for (const std::size_t size : sizes)
        for (const auto delay : delays) {
            SCOPED_TRACE("truncated to " + std::to_string(size) + " after " + std::to_string(delay.count()) + " us");
            const std::string directory = MakeCaseDirectory();
            const std::string path = directory + "/changing.log";
            WriteFile(path, full);
            WriteFile(directory + "/stable.log", stable);
            ProgramRun run = ToolRun(directory, {"k=", "*.log"});
            run.cpu_count = cpus;
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            std::thread cutter([&] {
                std::this_thread::sleep_for(delay);
                EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
            });
            const ProgramResult result = ExpectEnd(run, 0);
            cutter.join();
            ExpectChangedThenStable(result.standard_output, {"", full, full, HeldBeforeTruncation(full, size), {}},
                                    stable, reference);
        }
}

TEST_F(Hostile, FileTruncatedAtFullSpeed)
{
    TruncateAtFullSpeed(CHANGING_FILE_LINES, 1,
                        {0, CHANGING_FILE_LINES * MarkedLine(0).size() / 3 + 17, static_cast<std::size_t>(PAGE_EDGE_BYTES)});
}

// And the file that the walk maps, cut in its first window, in a later
// one, and mid-line.
TEST_F(Hostile, MappedFileTruncatedAtFullSpeed)
{
    TruncateAtFullSpeed(MAPPED_FILE_LINES, MAPPED_FILE_MARK_EVERY,
                        {0, static_cast<std::size_t>(PAGE_EDGE_BYTES),
                         static_cast<std::size_t>(LATER_WINDOW_PAGE_EDGE_BYTES),
                         MAPPED_FILE_LINES * MarkedLine(0).size() / 3 + 17},
                        1);
}

// And the file that is scanned in ranges, cut in its first range, in a
// later one, and mid-line.
TEST_F(Hostile, FileScannedInRangesTruncatedAtFullSpeed)
{
    for (const int cpus : CPU_COUNTS) {
        SCOPED_TRACE(DescribeCpus(cpus));
        TruncateAtFullSpeed(RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY,
                            {0, static_cast<std::size_t>(PAGE_EDGE_BYTES),
                             static_cast<std::size_t>(LATER_RANGE_PAGE_EDGE_BYTES),
                             RANGED_FILE_LINES * MarkedLine(0).size() / 3 + 17},
                            cpus);
    }
}

// The same with a tail in every line: its ranges hold larger halves, fewer
// at once, and the walk writes through the one in turn while it is scanned.
TEST_F(Hostile, DenseFileScannedInRangesTruncatedAtFullSpeed)
{
    for (const int cpus : CPU_COUNTS) {
        SCOPED_TRACE(DescribeCpus(cpus));
        TruncateAtFullSpeed(RANGED_FILE_LINES, 1,
                            {static_cast<std::size_t>(PAGE_EDGE_BYTES),
                             static_cast<std::size_t>(LATER_RANGE_PAGE_EDGE_BYTES)},
                            cpus);
    }
}

// Where a mapping is refused (here an address-space limit below the
// window's size), the same file is read through read(2): the same bytes.
TEST_F(Hostile, MappingRefusedReadsTheSameBytes)
{
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime cannot start within the address-space limit";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " cannot start within the address-space limit";
    const std::string full = SparselyMarkedLines(0, MAPPED_FILE_LINES, MAPPED_FILE_MARK_EVERY);
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/large.log", full);
    ProgramRun run;
    run.executable = "/bin/sh";
    run.arguments = {"/bin/sh", "-c", "ulimit -v 10000 && exec \"$0\" \"$@\"", PLUCK_COMMAND, "k=", "*.log"};
    run.working_directory = directory;
    run.cpu_count = 1;  // the walk maps it, where it can
    run.time_limit = LARGE_RUN_TIME_LIMIT;
    ExpectRun(run, ReferenceScan(full, "k="), 0);
}

// Short of memory, a walk never passes for one that found nothing. Over
// 3,000 small files, under address-space limits from one too small to load
// the program up to where it has all it needs, each run writes every tail
// in walk order with status 0, or the tails of the first entries in walk
// order with status 1; never fewer with status 0, never a word on standard
// error. (This guards the walk that listed every name, could not have the
// sort's memory, and wrote nothing with status 0.) The limits are searched
// for, not fixed, since what the program needs before it runs depends on
// how it is linked: below the first limit at which it ran, it may fail to
// load (the exec refused, status 127 from the loader, or the kernel's
// SIGSEGV or SIGKILL for a stack it could not set up); from there up to a
// stretch of whole runs, every run must be sound.
TEST_F(Hostile, ShortOfMemoryEveryEntryOrStatusOne)
{
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime cannot start within an address-space limit";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " cannot start within an address-space limit";
    constexpr int FILES = 3000;
    const std::string directory = MakeCaseDirectory();
    std::string expected;
    for (int i = 1; i <= FILES; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.txt", i);
        const std::string content = "line k=1234567" + std::string(name) + " value\n";
        WriteFile(directory + "/" + name, content);
        expected += ReferenceScan(content, "k=");
    }
    ExpectRun(ToolRun(directory, {"k=", "*.txt"}), expected, 0);

    constexpr unsigned long long KIB = 1024;
    constexpr unsigned long long STEP = 16 * KIB;
    constexpr unsigned long long LOWEST = 256 * KIB;
    constexpr unsigned long long HIGHEST = 1024 * 1024 * KIB;  // 1 GiB: the program never ran whole
    constexpr int WHOLE_STRETCH = 128;  // 2 MiB of limits in a row that give everything
    unsigned long long first_run = 0;  // the lowest limit at which the program ran
    int whole_in_a_row = 0;
    int short_runs = 0;  // runs that ended with status 1
    for (unsigned long long limit = LOWEST; limit <= HIGHEST && whole_in_a_row < WHOLE_STRETCH; limit += STEP) {
        SCOPED_TRACE("address space " + std::to_string(limit / KIB) + " KiB");
        ProgramRun run = ToolRun(directory, {"k=", "*.txt"});
        run.address_space_limit_bytes = limit;
        const ProgramResult result = RunProgram(run);
        ASSERT_FALSE(result.timed_out) << DescribeEnd(result, run);
        const bool not_loaded =
            !result.started || result.exit_status == 127 ||
            ((result.terminating_signal == SIGSEGV || result.terminating_signal == SIGKILL) &&
             result.standard_output.empty() && result.standard_error.empty());
        if (not_loaded) {
            ASSERT_EQ(first_run, 0u) << "not loaded above " << first_run / KIB << " KiB, where it ran: "
                                     << DescribeEnd(result, run) << "\n" << result.standard_error;
            continue;
        }
        if (first_run == 0)
            first_run = limit;
        ASSERT_EQ(result.terminating_signal, 0) << DescribeEnd(result, run) << "\n" << result.standard_error;
        ASSERT_EQ(result.standard_error, "");
        if (result.exit_status == 0) {
            ASSERT_EQ(result.standard_output.size(), expected.size()) << "status 0 with entries left out";
            ExpectSameBytes(result.standard_output, expected);
            ++whole_in_a_row;
        } else {
            ASSERT_EQ(result.exit_status, 1);
            ExpectPrefix(result.standard_output, expected, "the tails of a run that could not cover every entry");
            EXPECT_TRUE(result.standard_output.empty() || result.standard_output.back() == '\n')
                << "a tail cut short";
            whole_in_a_row = 0;
            ++short_runs;
        }
        if (HasFailure())
            break;  // one run's report, not one a limit
    }
    EXPECT_NE(first_run, LOWEST) << "the program ran at the lowest limit tried: the search starts too high";
    EXPECT_EQ(whole_in_a_row, WHOLE_STRETCH) << "the program never ran whole";
    // Through a launcher (io_uring refused), the launcher's own loading
    // takes the lowest limits, and the program may never be short once
    // the launcher runs.
    if (CommandFromEnvironment("PLUCK_LAUNCHER", {}).empty()) {
        EXPECT_GT(short_runs, 0) << "no limit left the program short of memory once it ran";
    }
}

std::pair<std::string, std::string> ManySmallFiles(const std::string& directory);
const char* WhyNoStrace();
int ThreadsStarted(const ProgramRun& run, const std::string& expected_output, const std::string& trace);

// A folder whose first file is scanned in ranges where the process may use
// two CPUs or more (72 MiB, a tail in one line of 9), and a small file
// after it; its output.
std::string RangedFileAndASmallOne(const std::string& directory)
{
    const std::string lines = SparselyMarkedLines(0, RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY);
    WriteFile(directory + "/a.log", lines);
    WriteFile(directory + "/b.log", KeyedLine("after"));
    return ReferenceScan(lines, "k=") + "67after\n";
}

// `count` files of 1 MiB in `directory`, a tail in one line of 32: read and
// scanned whole by readers where the process may use two CPUs or more; their
// output.
std::string MidSizeFiles(const std::string& directory, std::size_t count)
{
    std::string expected;
    for (std::size_t file = 0; file < count; ++file) {
        const std::string lines = SparselyMarkedLines(file * 16000, 16000, 32);
        WriteFile(directory + "/m" + std::to_string(100 + file) + ".log", lines);
        expected += ReferenceScan(lines, "k=");
    }
    return expected;
}

// Short of address space, the threads of the tool must not cost output:
// where their memory cannot be had (a large file's ranges: held outputs,
// consumers, the workers' stacks and buffers; the readers: their
// slots, stacks and read buffers), the work is done as on one CPU and the
// walk goes on. So under every limit at which one CPU gives every byte
// with status 0, two CPUs and all give the same bytes and status: over a
// file scanned in ranges, and over a folder of mid-size files that the
// readers read and scan. At the highest limit tried there is room for the
// threads, and two CPUs and all start them (strace counts them): a run
// that never started one would compare one CPU with itself.
TEST_F(Hostile, ShortOfAddressSpaceEveryCpuCountGivesOneCpusBytes)
{
    const char* why_not_counted = WhyNoStrace();
    if (why_not_counted == nullptr && AllowedCpus() < 2)
        why_not_counted = "the runner has one CPU";
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime cannot start within an address-space limit";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " cannot start within an address-space limit";
    const std::string ranged = MakeCaseDirectory();
    const std::string ranged_expected = RangedFileAndASmallOne(ranged);
    const std::string mid_size = MakeCaseDirectory();
    const std::string mid_size_expected = MidSizeFiles(mid_size, 40);
    for (const auto& [directory, expected] : {std::pair{ranged, ranged_expected}, std::pair{mid_size, mid_size_expected}}) {
        SCOPED_TRACE(directory == ranged ? "a file scanned in ranges" : "mid-size files read and scanned by readers");

        constexpr unsigned long long KIB = 1024;
        // Fine steps where the program starts and its parts get their memory
        // one by one (the faults lay between 2,000 and 5,500 KiB), coarser up
        // to where every worker runs with room to spare.
        std::vector<unsigned long long> limits;
        for (unsigned long long limit = 1024 * KIB; limit < 8192 * KIB; limit += 64 * KIB)
            limits.push_back(limit);
        for (unsigned long long limit = 8192 * KIB; limit <= 64 * 1024 * KIB; limit += 2048 * KIB)
            limits.push_back(limit);
        int whole_on_one_cpu = 0;
        for (const unsigned long long limit : limits) {
            SCOPED_TRACE("address space " + std::to_string(limit / KIB) + " KiB");
            std::optional<ProgramResult> one_cpu;
            for (const int cpus : CPU_COUNTS) {
                SCOPED_TRACE(DescribeCpus(cpus));
                ProgramRun run = ToolRun(directory, {"k=", "*.log"});
                run.time_limit = LARGE_RUN_TIME_LIMIT;
                run.cpu_count = cpus;
                run.address_space_limit_bytes = limit;
                const ProgramResult result = RunProgram(run);
                ASSERT_FALSE(result.timed_out) << DescribeEnd(result, run);
                if (!one_cpu) {
                    if (result.exit_status != 0 || result.standard_output != expected)
                        break;  // not every byte on one CPU: nothing to hold the others to
                    one_cpu = result;
                    ++whole_on_one_cpu;
                    continue;
                }
                EXPECT_EQ(result.terminating_signal, 0) << DescribeEnd(result, run);
                EXPECT_EQ(result.exit_status, 0) << DescribeEnd(result, run);
                EXPECT_EQ(result.standard_error, "");
                ExpectSameBytes(result.standard_output, expected);
            }
            if (HasFailure())
                break;  // one limit's report, not one a limit
        }
        EXPECT_GT(whole_on_one_cpu, 0) << "one CPU never gave every byte: no limit compared";
        EXPECT_LT(whole_on_one_cpu, static_cast<int>(limits.size())) << "no limit was too low for one CPU";
        if (HasFailure())
            continue;
        if (why_not_counted != nullptr) {
            std::printf("[   NOTE   ] the threads at the highest limit are not counted: %s\n", why_not_counted);
            continue;
        }
        const unsigned long long highest = limits.back();
        SCOPED_TRACE("address space " + std::to_string(highest / KIB) + " KiB, the highest limit tried");
        for (const int cpus : {2, ALL_CPUS}) {
            SCOPED_TRACE(DescribeCpus(cpus));
            ProgramRun run = ToolRun(directory, {"k=", "*.log"});
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            run.cpu_count = cpus;
            run.address_space_limit_bytes = highest;
            EXPECT_GT(ThreadsStarted(run, expected, MakeCaseDirectory() + "/trace"), 0)
                << "no thread started, with room for them";
        }
    }
}

// Under a small stack limit nothing crashes: the tool's threads have a
// stack of its own size whatever the limit, and nothing large is on the
// walk's stack. From 16 KiB up, one CPU, two and all give every byte with
// status 0, over a file scanned in ranges and over a folder that the
// readers read ahead. The program runs with an empty environment: the
// kernel puts the environment on the stack, and a test's may be large.
TEST_F(Hostile, SmallStackLimitsEveryCpuCountGivesEveryByte)
{
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime needs a stack of its own size";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " keeps a stack of its own";
    const std::string ranged = MakeCaseDirectory();
    const std::string ranged_expected = RangedFileAndASmallOne(ranged);
    const std::string many = MakeCaseDirectory();
    const auto [many_pattern, many_expected] = ManySmallFiles(many);
    struct Case {
        const char* name;
        std::string directory;
        std::string pattern;
        std::string expected;
    };
    const std::string mid_size = MakeCaseDirectory();
    const std::string mid_size_expected = MidSizeFiles(mid_size, 12);
    const std::vector<Case> cases = {
        {"a file scanned in ranges", ranged, "*.log", ranged_expected},
        {"300 small files read ahead", many, many_pattern, many_expected},
        {"mid-size files read and scanned by readers", mid_size, "*.log", mid_size_expected},
    };
    constexpr unsigned long long KIB = 1024;
    for (const Case& folder : cases) {
        SCOPED_TRACE(folder.name);
        for (const unsigned long long limit : {16, 20, 24, 32, 48, 64, 72, 80, 128, 256}) {
            SCOPED_TRACE("stack " + std::to_string(limit) + " KiB");
            for (const int cpus : CPU_COUNTS) {
                SCOPED_TRACE(DescribeCpus(cpus));
                ProgramRun run = ToolRun(folder.directory, {"k=", folder.pattern});
                run.time_limit = LARGE_RUN_TIME_LIMIT;
                run.cpu_count = cpus;
                run.stack_limit_bytes = limit * KIB;
                run.empty_environment = true;
                ExpectRun(run, folder.expected, 0);
                if (HasFailure())
                    return;  // one run's report
            }
        }
    }
}

// A sparse file on a tmpfs is read, not mapped: a fault on a mapped hole
// would allocate a page of the tmpfs for it, fill a small one up and then
// fail, losing the file's end. Read, the holes cost nothing, and the whole
// file is scanned, whether it is named or reached through a wildcard.
TEST_F(Hostile, SparseFileOnTmpfsIsReadWithoutFillingIt)
{
    const std::string directory = MakeCaseDirectory();
    const std::string mount_point = directory + "/tmpfs";
    ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64m") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    struct Unmount {
        const std::string& path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    constexpr off_t HOLE_BYTES = 200 << 20;  // 200 MiB, past the tmpfs's 64
    const std::string path = mount_point + "/hole.log";
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, HOLE_BYTES), 0);
    const std::string end = "\n" + KeyedLine("END");
    ASSERT_EQ(pwrite(descriptor, end.data(), end.size(), HOLE_BYTES), static_cast<ssize_t>(end.size()));
    ASSERT_EQ(close(descriptor), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    for (const char* pattern : {"hole.log", "*.log"}) {
        SCOPED_TRACE(pattern);
        ProgramRun run = ToolRun(mount_point, {"k=", pattern});
        run.time_limit = LARGE_RUN_TIME_LIMIT;
        ExpectRun(run, "67END\n", 0);
        struct stat after;
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_blocks, before.st_blocks) << "the holes were filled in";
    }
}

// A SIGBUS that is not a fault in the window being scanned is not
// swallowed: one sent by another process while the tool is blocked writing
// the tails of a mapped file ends it by that signal.
TEST_F(Hostile, SigbusFromOutsideIsNotSwallowed)
{
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << "the signal would reach " << emulator << ", not the program";
    const std::string directory = MakeCaseDirectory();
    const std::string path = directory + "/large.log";
    WriteFile(path, MarkedLines(0, MAPPED_FILE_LINES));
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // One CPU: the walk maps the file, rather than splitting it.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &cpus)) {
                CPU_ZERO(&cpus);
                CPU_SET(cpu, &cpus);
                break;
            }
        }
        sched_setaffinity(0, sizeof cpus, &cpus);
        // Standard output is a pipe that nobody reads: the tool blocks there.
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl(PLUCK_COMMAND, PLUCK_COMMAND, "k=", path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    // Wait until the file is mapped (its name shows in the tool's maps).
    const std::string maps = "/proc/" + std::to_string(child) + "/maps";
    bool mapped = false;
    for (int tries = 0; tries < 500 && !mapped; ++tries) {
        mapped = ReadFile(maps).find(path) != std::string::npos;
        if (!mapped)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(mapped) << "the file was never mapped";
    // Then until it is blocked writing: the pipe holds tails that stay as
    // they are while the tool sleeps. A signal sent before the tool has
    // scanned anything would meet a handler not yet installed, which proves
    // nothing (and a sanitizer's own handler would take it there).
    int held = 0;
    int still = 0;
    for (int tries = 0; tries < 1000 && still < 5; ++tries) {
        std::this_thread::sleep_for(10ms);
        int now = 0;
        ioctl(output[0], FIONREAD, &now);
        const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
        const std::size_t state = stat.rfind(')');
        const bool sleeping = state != std::string::npos && state + 2 < stat.size() &&
                              stat[state + 2] == 'S';
        still = now > 0 && now == held && sleeping ? still + 1 : 0;
        held = now;
    }
    EXPECT_EQ(still, 5) << "the tool never blocked writing its tails";
    kill(child, SIGBUS);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(output[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
        << "status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", signal "
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// --- Large files without a line feed, and random bytes ------------------

// A marker written at the start of piece `piece` of a file without line
// feeds, where it is what the piece's text begins with.
struct Marker {
    std::size_t piece;
    std::string text;
};

// The output of a file of `size` bytes of `fill` with no line feed and the
// markers in place: only the markers' pieces can hold "k=".
std::string MarkedFileOutput(std::size_t size, char fill, const std::vector<Marker>& markers)
{
    std::string output;
    for (const Marker& marker : markers) {
        const std::size_t start = marker.piece * PIECE_BYTES;
        std::string piece(std::min(PIECE_BYTES, size - start), fill);
        piece.replace(0, marker.text.size(), marker.text);
        output += ReferenceScan(piece, "k=");
    }
    return output;
}

// Makes the file: sparse (it reads as NULs) when `fill` is NUL, else written
// out block by block.
void MakeMarkedFile(const std::string& path, std::size_t size, char fill,
                    const std::vector<Marker>& markers)
{
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0) << path;
    if (fill == '\0') {
        ASSERT_EQ(ftruncate(descriptor, static_cast<off_t>(size)), 0);
    } else {
        const std::string block(1 << 20, fill);  // 1 MiB
        for (std::size_t at = 0; at < size; at += block.size()) {
            const std::size_t length = std::min(block.size(), size - at);
            ASSERT_EQ(write(descriptor, block.data(), length), static_cast<ssize_t>(length));
        }
    }
    for (const Marker& marker : markers)
        ASSERT_EQ(pwrite(descriptor, marker.text.data(), marker.text.size(),
                         static_cast<off_t>(marker.piece * PIECE_BYTES)),
                  static_cast<ssize_t>(marker.text.size()));
    ASSERT_EQ(close(descriptor), 0);
}

constexpr std::size_t TWO_GIB = std::size_t{1} << 31;
// Past 2 GiB by a few pieces, so that offsets beyond a signed 32-bit count
// are read, and not a whole number of pieces, so that the last is short.
constexpr std::size_t LARGE_FILE_BYTES = TWO_GIB + 4096;
constexpr std::size_t LAST_PIECE = (LARGE_FILE_BYTES - 1) / PIECE_BYTES;
constexpr std::size_t PIECE_ACROSS_TWO_GIB = TWO_GIB / PIECE_BYTES;
static_assert(LARGE_FILE_BYTES % PIECE_BYTES != 0 && PIECE_ACROSS_TWO_GIB + 1 < LAST_PIECE);

// Bytes of the random file, and its alphabet: rich in the search string's
// bytes, line feeds and NULs, so that pieces of every length, cut texts and
// occurrences near every end come up.
constexpr std::size_t RANDOM_FILE_BYTES = 8 << 20;  // 8 MiB
constexpr unsigned RANDOM_FILE_SEED = 20261222;

std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> choice(0, 99);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        const int pick = choice(generator);
        byte = pick < 10 ? 'k' : pick < 20 ? '=' : pick < 21 ? '\n' : pick < 22 ? '\0'
                                                                                 : static_cast<char>(any_byte(generator));
    }
    return bytes;
}

struct LargeFileCase {
    const char* name;
    // Makes the file at the path given, and returns the output expected.
    std::function<std::string(const std::string& path)> make;
    // The README's bound for a line of 2 GiB holds for it.
    bool readme_bound;
};

// A figure of the README's in MiB, the whole number between `before` and
// `after` (its line breaks read as spaces), in KiB; 0 where the README
// says no such thing.
long ReadmeMibAsKib(const std::string& before, const std::string& after)
{
    std::string words;
    for (const char c : ReadFile(PLUCK_README)) {
        const bool space = c == ' ' || c == '\n';
        if (!space)
            words += c;
        else if (!words.empty() && words.back() != ' ')
            words += ' ';
    }
    const std::size_t at = words.find(before);
    if (at == std::string::npos)
        return 0;
    const std::size_t number = at + before.size();
    const std::size_t end = words.find(after, number);
    if (end == std::string::npos || end == number || words.find_first_not_of("0123456789", number) != end)
        return 0;
    return std::stol(words.substr(number, end - number)) * 1024;
}

// The bound that the README gives for a line of 2 GiB: "a 2 GiB file
// without a line feed is read within N MiB of peak resident memory".
long ReadmeBoundForALongLineKib()
{
    return ReadmeMibAsKib("a 2 GiB file without a line feed is read within ", " MiB of peak resident memory");
}

TEST_F(Hostile, LargeFilesAreReadExactlyInBoundedMemory)
{
    const long long_line_bound_kib = ReadmeBoundForALongLineKib();
    ASSERT_GT(long_line_bound_kib, 0) << "the README's bound for a line of 2 GiB is not where " PLUCK_README
                                         " was read";
    const std::vector<Marker> markers = {
        {0, "k=1234567first"},
        {1000, "k=1234567mid"},
        {PIECE_ACROSS_TWO_GIB - 1, "k=1234567below-2GiB"},
        {PIECE_ACROSS_TWO_GIB, "k=1234567across-2GiB"},  // its bytes 16 to 19 lie past 2 GiB
        {PIECE_ACROSS_TWO_GIB + 1, "k=1234567above-2GiB"},
        {LAST_PIECE, "k=1234567last"},
    };
    const std::vector<LargeFileCase> cases = {
        {"2 GiB sparse, NULs and no line feed",
         [&](const std::string& path) {
             MakeMarkedFile(path, LARGE_FILE_BYTES, '\0', markers);
             return MarkedFileOutput(LARGE_FILE_BYTES, '\0', markers);
         },
         true},
        {"2 GiB of one byte and no line feed",
         [&](const std::string& path) {
             MakeMarkedFile(path, LARGE_FILE_BYTES, '.', markers);
             return MarkedFileOutput(LARGE_FILE_BYTES, '.', markers);
         },
         true},
        {"8 MiB of seeded random bytes",
         [&](const std::string& path) {
             const std::string bytes = RandomBytes(RANDOM_FILE_BYTES, RANDOM_FILE_SEED);
             WriteFile(path, bytes);
             return ReferenceScan(bytes, "k=");
         },
         false},
        {"144 MiB of lines, a tail in one of 9: ranges held and written through",
         [&](const std::string& path) {
             const std::string lines = SparselyMarkedLines(0, 2 * RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY);
             WriteFile(path, lines);
             return ReferenceScan(lines, "k=");
         },
         false},
    };

    const std::string directory = MakeCaseDirectory();
    const std::string path = directory + "/large.bin";
    ProgramRun tool_run = ToolRun(directory, {"k=", "*.bin"});
    tool_run.time_limit = LARGE_RUN_TIME_LIMIT;
    const auto [run, report] = MeasuredRun(tool_run);
    WriteFile(path, "");
    ExpectRun(run, "", 0);
    const long empty_file_peak_kib = ReportedPeakKib(report);
    ASSERT_GT(empty_file_peak_kib, 0);

    // On one CPU (the walk reads, or maps a file this large), two and all
    // (the ranges, each worker with its buffers).
    for (const LargeFileCase& large : cases) {
        SCOPED_TRACE(large.name);
        const std::string expected = large.make(path);
        for (const int cpus : CPU_COUNTS) {
            SCOPED_TRACE(DescribeCpus(cpus));
            ProgramRun on_cpus = run;
            on_cpus.cpu_count = cpus;
            ExpectRun(on_cpus, expected, 0);
            const long peak_kib = ReportedPeakKib(report);
            std::printf("%s, %s: peak resident set %ld KiB, %ld KiB for an empty file\n", large.name,
                        DescribeCpus(cpus).c_str(), peak_kib, empty_file_peak_kib);
            // Under an emulator the resident set is the emulator's.
            if (RESIDENT_SET_MEASURABLE && std::getenv("PLUCK_UNDER_EMULATOR") == nullptr) {
                EXPECT_LE(peak_kib, empty_file_peak_kib + RESIDENT_SET_ALLOWANCE_KIB)
                    << "peak resident set in KiB, against " << empty_file_peak_kib << " for an empty file";
                EXPECT_LE(peak_kib, RESIDENT_SET_LIMIT_KIB) << "peak resident set in KiB";
                if (large.readme_bound) {
                    EXPECT_LE(peak_kib, long_line_bound_kib) << "peak resident set in KiB, past the README's bound";
                }
            }
        }
        std::filesystem::remove(path);  // 2 GiB of disk, freed at once
    }
}

// Three hundred small files, each with a tail that names it, for the runs
// whose reading ahead is made to fail.
std::pair<std::string, std::string> ManySmallFiles(const std::string& directory)
{
    std::string expected;
    for (int index = 0; index < 300; ++index) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", index);
        WriteFile(directory + "/" + name, KeyedLine(name));
        expected += std::string("67") + name + "\n";
    }
    return {"f*", expected};
}

// --- Reading ahead with readers -------------------------------------------

// Command prefixes that give the tool one CPU, two, and all it has: no
// readers, two, and one a CPU up to their limit.
const std::vector<std::vector<std::string>> CPU_PREFIXES = {
    {"taskset", "-c", "0"}, {"taskset", "-c", "0,1"}, {}};

std::string Describe(const std::vector<std::string>& prefix)
{
    std::string text = prefix.empty() ? "all CPUs" : "";
    for (const std::string& word : prefix)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// `run` with `prefix` in front of its command.
ProgramRun Prefixed(ProgramRun run, const std::vector<std::string>& prefix)
{
    if (prefix.empty())
        return run;
    run.arguments.insert(run.arguments.begin(), prefix.begin(), prefix.end());
    run.executable = run.arguments.front();
    return run;
}

// Whether strace can trace the tool here (it traces the emulator, or the
// sanitizer runtime refuses ptrace, elsewhere).
const char* WhyNoStrace()
{
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        return "strace is not installed";
    if (std::getenv("PLUCK_UNDER_EMULATOR") != nullptr)
        return "strace would see the emulator's system calls, not the program's";
    if (RUNNING_UNDER_SANITIZER)
        return "the sanitizer runtime does not run under ptrace";
    return nullptr;
}

// The differential test over the walk: random directories of 0 to
// thousands of entries, sizes around the slot (28 KiB and the 4 KiB read
// that proves the end), a file of 9 MiB, and entries that are not to
// be read among them (directories, FIFOs, links to files, dangling links);
// with one CPU, two and all, the output is the literal reading's: every
// regular file, in byte order of the names, scanned by the reference.
TEST_F(Hostile, WalkWithAnyReaderCountReadsAsTheLiteralReading)
{
    std::mt19937 random(15);
    const std::size_t edges[] = {0, 1, 511, 512, 28 * 1024 - 1, 28 * 1024, 28 * 1024 + 1, 32 * 1024 - 1,
                                 32 * 1024, 32 * 1024 + 1, 300'000};
    const std::string alphabet = "k=1234567\n\nab\rxyz";
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{40}, std::size_t{700}, std::size_t{3000}}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        const std::string directory = MakeCaseDirectory();
        std::vector<std::pair<std::string, std::string>> files;  // name, content: what is read
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = "e" + std::to_string(random() % 100000) + "-" + std::to_string(i);
            const std::string path = directory + "/" + name;
            const unsigned kind = random() % 40;
            if (kind == 0) {
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            } else if (kind == 1) {
                ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
            } else if (kind == 2 && !files.empty()) {
                ASSERT_EQ(symlink(files.back().first.c_str(), path.c_str()), 0);
                files.emplace_back(name, files.back().second);
            } else if (kind == 3) {
                ASSERT_EQ(symlink("nowhere", path.c_str()), 0);
            } else {
                std::size_t size = random() % 3 == 0 ? edges[random() % std::size(edges)] : random() % 4000;
                if (i == 5)
                    size = 9 * 1024 * 1024;  // many blocks: read by a reader or the walk
                std::string content(size, 'q');
                for (char& byte : content)
                    byte = alphabet[random() % alphabet.size()];
                WriteFile(path, content);
                files.emplace_back(name, std::move(content));
            }
        }
        std::sort(files.begin(), files.end());
        std::string expected;
        for (const auto& [name, content] : files)
            expected += ReferenceScan(content, "k=");
        for (const auto& prefix : CPU_PREFIXES) {
            SCOPED_TRACE(Describe(prefix));
            ProgramRun run = Prefixed(ToolRun(directory, {"k=", "e*"}), prefix);
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            ExpectRun(run, count == 0 ? "" : expected, 0);
        }
    }
}

// Large files among smaller ones: the readers read ahead and wait while the
// walk splits each large file, and take a share of its ranges through a
// descriptor of their own. Among many small files (read while the
// directory is listed) and among a few files of 1 MiB (each a reader's
// job); the large files one after another and apart, at the start of the
// walk and at its end, where the readers' entries have run out. On one
// CPU, two and all: the literal reading's output.
TEST_F(Hostile, LargeFilesAmongSmallerOnesReadAsTheLiteralReading)
{
    const std::string large = SparselyMarkedLines(0, RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY);
    struct Folder {
        std::size_t files;
        std::size_t lines;  // of each small file, at most 4 fewer
        std::vector<const char*> large;
    };
    for (const Folder& folder : {Folder{600, 5, {"f0000-large", "f0001-large", "f0300-large", "f0599-large"}},
                                 Folder{30, 16000, {"f0000-large", "f0015-large", "f0029-large"}}}) {
        SCOPED_TRACE(std::to_string(folder.files) + " files of " + std::to_string(folder.lines) + " lines");
        const std::string directory = MakeCaseDirectory();
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        for (std::size_t i = 0; i < folder.files; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "f%04zu.log", i);
            const std::size_t lines = folder.lines - i % std::min<std::size_t>(folder.lines, 5);
            files.emplace_back(name, SparselyMarkedLines(i * folder.lines, lines, 3));
        }
        for (const char* name : folder.large)
            files.emplace_back(std::string(name) + ".log", large);
        std::sort(files.begin(), files.end());
        std::string expected;
        for (const auto& [name, content] : files) {
            WriteFile(directory + "/" + name, content);
            expected += ReferenceScan(content, "k=");
        }
        for (const auto& prefix : CPU_PREFIXES) {
            SCOPED_TRACE(Describe(prefix));
            ProgramRun run = Prefixed(ToolRun(directory, {"k=", "*.log"}), prefix);
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            ExpectRun(run, expected, 0);
        }
    }
}

// A file of `size` bytes of lines of 20 to 200 bytes, some longer than a
// piece, with NULs and carriage returns, one line in `every` holding "k="
// and lines that hold it put across the reader's 256 KiB blocks: its tails
// are sparse enough to be held in a reader's slot where `every` is large.
std::string MidSizeContent(std::size_t size, std::size_t every, std::mt19937& random)
{
    std::string content;
    content.reserve(size + 4096);
    constexpr std::size_t BLOCK = 256 * 1024;
    const std::string filler = "abc de\rfgh ij  lmn";
    for (std::size_t line = 0; content.size() < size; ++line) {
        const std::size_t next_edge = (content.size() / BLOCK + 1) * BLOCK;
        const std::size_t length = random() % 7 == 0 ? 600 + random() % 1500 : 20 + random() % 180;
        const bool marked = line % every == 0 || next_edge - content.size() < 40;
        std::string text;
        for (std::size_t i = 0; i < length; ++i)
            text += filler[random() % filler.size()];
        if (marked)
            text.replace(random() % std::min<std::size_t>(text.size() - 10, 600), 10, "k=1234567M");
        if (random() % 50 == 0)
            text[random() % text.size()] = '\0';  // ends its piece's text there
        content += text + "\n";
    }
    content.resize(size);
    return content;
}

// The readers read and scan mid-size files whole (larger than their slot,
// up to the 64 MiB from which the walk splits a file): folders of a few of
// them (readers start by the work, not by the entry count) and of many,
// sizes around the slot, the reader's read block and the size from which
// the walk maps a file, tails sparse (held by the reader) and dense (given
// back to the walk), and a folder of many whose tails pass what the workers
// of the listing drain once it has ended (the rest then the readers'),
// with one CPU, two and all: the literal reading's output.
TEST_F(Hostile, MidSizeFilesOnEveryCpuCountReadAsTheLiteralReading)
{
    std::mt19937 random(26);
    constexpr std::size_t KIB = 1024;
    const std::vector<std::size_t> few_sizes = {28 * KIB + 1, 32 * KIB - 1, 32 * KIB + 1, 256 * KIB - 1, 256 * KIB,
                                                256 * KIB + 1, 1024 * KIB, 4096 * KIB, 9 * 1024 * KIB};
    struct Folder {
        const char* name;
        std::vector<std::size_t> sizes;
        std::size_t every;  // a tail in one line of this many; 0: one file in 6 dense, the rest sparse
    };
    std::vector<Folder> folders = {{"a few mid-size files", few_sizes, 0},
                                   {"300 files of up to 2 MiB", {}, 0},
                                   {"1,200 files of 40 KiB, a tail in 20 lines",
                                    std::vector<std::size_t>(1200, 40 * KIB), 20}};
    for (int i = 0; i < 300; ++i)
        folders[1].sizes.push_back(random() % 5 == 0 ? random() % (32 * KIB) : 32 * KIB + random() % (2048 * KIB));
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.name);
        const std::string directory = MakeCaseDirectory();
        std::vector<std::pair<std::string, std::string>> files;
        for (std::size_t i = 0; i < folder.sizes.size(); ++i) {
            // One file in 6 dense: its tails pass what a reader holds.
            const std::size_t every = folder.every != 0 ? folder.every : i % 6 == 3 ? 1 : 400;
            const std::string name = "m" + std::to_string(random() % 100000) + "-" + std::to_string(i);
            files.emplace_back(name, MidSizeContent(folder.sizes[i], every, random));
            WriteFile(directory + "/" + name, files.back().second);
        }
        std::sort(files.begin(), files.end());
        std::string expected;
        for (const auto& [name, content] : files)
            expected += ReferenceScan(content, "k=");
        for (const auto& prefix : CPU_PREFIXES) {
            SCOPED_TRACE(Describe(prefix));
            ProgramRun run = Prefixed(ToolRun(directory, {"k=", "m*"}), prefix);
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            ExpectRun(run, expected, 0);
        }
    }
}

// How many threads a run of `run` starts (strace counts its clone calls),
// with its output checked.
int ThreadsStarted(const ProgramRun& run, const std::string& expected_output, const std::string& trace)
{
    ProgramRun traced = run;
    traced.arguments.insert(traced.arguments.begin(),
                            {"strace", "-f", "-qq", "-o", trace, "-e", "trace=clone,clone3"});
    traced.executable = "strace";
    const ProgramResult result = RunProgram(traced);
    EXPECT_TRUE(result.started && !result.timed_out && result.exit_status == 0) << DescribeEnd(result, traced);
    ExpectSameBytes(result.standard_output, expected_output);
    EXPECT_EQ(result.standard_error, "");
    std::istringstream lines(ReadFile(trace));
    int threads = 0;
    for (std::string line; std::getline(lines, line);)
        threads += line.find("CLONE_THREAD") != std::string::npos && line.find("= -1") == std::string::npos;
    return threads;
}

// The README's bound for the whole process: "holds at most N MiB
// resident".
long ReadmeBoundForTheProcessKib()
{
    return ReadmeMibAsKib("holds at most ", " MiB resident");
}

// Whatever the input and however slowly the output is read, the process
// holds no more than the README says, on one CPU, two and all: a folder of
// 4,000 names from empty files to files the walk splits, every line with a
// tail, read through a pipe far slower than the tool writes, so that every
// part that holds tails (the listing's workers, the readers' slots and
// streams, a large file's ranges) fills up at once. Its output is exact.
TEST_F(Hostile, WholeProcessStaysWithinTheReadmesBoundWithOutputReadSlowly)
{
    const long bound_kib = ReadmeBoundForTheProcessKib();
    ASSERT_GT(bound_kib, 0) << "the README's bound for the whole process is not where " PLUCK_README " was read";
    std::mt19937 random(354);
    constexpr std::size_t KIB = 1024;
    const std::string directory = MakeCaseDirectory();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 4000; ++i) {
        std::size_t size = random() % (24 * KIB);                       // the listing's and the slots'
        if (i % 4 == 0)
            size = 24 * KIB + random() % (4 * KIB);                      // a slot's worth each
        if (i % 130 == 0)
            size = 200 * KIB + random() % (2048 * KIB);                  // the readers', streamed
        if (i == 1000 || i == 3000)
            size = 66 * KIB * KIB + random() % (4 * KIB * KIB);         // the walk's, split
        if (i % 500 == 7)
            size = 0;
        const std::string name = std::string("e") + std::to_string(100000 + random() % 900000) + "-" + std::to_string(i);
        files.emplace_back(name, size > 0 ? MidSizeContent(size, 1, random) : std::string());
        WriteFile(directory + "/" + name, files.back().second);
    }
    std::sort(files.begin(), files.end());
    std::string expected;
    for (const auto& [name, content] : files)
        expected += ReferenceScan(content, "k=");
    ProgramRun tool_run = ToolRun(directory, {"k=", "e*"});
    tool_run.time_limit = LARGE_RUN_TIME_LIMIT;
    // A reader of a few hundred MB/s: the tool's threads fill far faster.
    tool_run.output_observer = [](const std::string&) {
        std::this_thread::sleep_for(2ms);
        return true;
    };
    const auto [run, report] = MeasuredRun(tool_run);
    for (const int cpus : CPU_COUNTS) {
        SCOPED_TRACE(DescribeCpus(cpus));
        ProgramRun on_cpus = run;
        on_cpus.cpu_count = cpus;
        ExpectRun(on_cpus, expected, 0);
        const long peak_kib = ReportedPeakKib(report);
        std::printf("%s: peak resident set %ld KiB, the README's bound %ld KiB\n", DescribeCpus(cpus).c_str(),
                    peak_kib, bound_kib);
        if (RESIDENT_SET_MEASURABLE && std::getenv("PLUCK_UNDER_EMULATOR") == nullptr) {
            EXPECT_LE(peak_kib, bound_kib) << "peak resident set in KiB, past the README's bound";
        }
    }
}

// A 32-bit program's seek, as strace decodes it (`_llseek(4</path>, 3815,
// [3815], SEEK_SET) = 0`): the descriptor and the position it gave.
bool LlseekSet(const std::string& line, unsigned long long* descriptor, unsigned long long* position)
{
    if (line.rfind("_llseek(", 0) != 0)
        return false;
    *descriptor = std::strtoull(line.c_str() + 8, nullptr, 10);
    const std::size_t comma = line.find(", ");
    unsigned long long offset = 0;
    return comma != std::string::npos &&
           std::sscanf(line.c_str() + comma, ", %llu, [%llu], SEEK_SET) = 0", &offset, position) == 2;
}

// What the traced reads of one thread's trace (strace -ff, raw reads) came
// to: how many reads of an entry's bytes, and those whose destination was
// not at its file position's offset within a page. A read() is placed by
// the offset its descriptor had, known from the thread's own open of an
// entry in `directory` (others are not counted), its reads and its lseeks;
// a pread64 by its offset, whatever its descriptor (the tool preads only
// entries). What a launcher did before it started `program` is not counted.
struct ReadPlacement {
    std::size_t reads = 0;
    std::size_t preads = 0;
    std::vector<std::string> misplaced;
};

void CheckReadPlacement(const std::string& trace, const std::string& directory, const std::string& program,
                        ReadPlacement* placement)
{
    const auto page = static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    std::map<unsigned long long, unsigned long long> offsets;  // of the entries' descriptors
    const std::string text = ReadFile(trace);
    // A thread's trace has no execve; the process's starts with its launcher's.
    const std::size_t started = text.find("execve(\"" + program + "\"");
    std::istringstream lines(started == std::string::npos ? text : text.substr(started));
    for (std::string line; std::getline(lines, line);) {
        unsigned long long descriptor = 0, address = 0, length = 0, offset = 0, result = 0;
        if (line.rfind("openat(", 0) == 0) {
            const std::size_t equals = line.rfind(" = ");
            if (equals == std::string::npos || line.compare(equals + 3, 1, "-") == 0)
                continue;
            const std::size_t path = line.find('<', equals);
            if (path != std::string::npos && line.compare(path + 1, directory.size() + 1, directory + "/") == 0)
                offsets[std::stoull(line.substr(equals + 3))] = 0;
        } else if (std::sscanf(line.c_str(), "read(%llx, %llx, %llx) = %llx", &descriptor, &address, &length,
                               &result) == 4) {
            const auto known = offsets.find(descriptor);
            if (known == offsets.end())
                continue;
            ++placement->reads;
            if (address % page != known->second % page)
                placement->misplaced.push_back(line + " at offset " + std::to_string(known->second));
            known->second += result;
        } else if (line.rfind("pread64(", 0) == 0) {
            // A 32-bit program's offset comes as two arguments, its low
            // half first.
            unsigned long long high = 0;
            const int got = std::sscanf(line.c_str(), "pread64(%llx, %llx, %llx, %llx, %llx) = %llx", &descriptor,
                                        &address, &length, &offset, &high, &result);
            if (got != 6 && std::sscanf(line.c_str(), "pread64(%llx, %llx, %llx, %llx) = %llx", &descriptor,
                                        &address, &length, &offset, &result) != 5)
                continue;
            offset |= high << 32;
            ++placement->preads;
            if (address % page != offset % page)
                placement->misplaced.push_back(line);
        } else if (std::sscanf(line.c_str(), "lseek(%llx, %llx, 0) = %llx", &descriptor, &offset, &result) == 3 ||
                   LlseekSet(line, &descriptor, &result)) {
            if (offsets.count(descriptor) != 0)
                offsets[descriptor] = result;
        } else if (line.rfind("close(", 0) == 0) {
            offsets.erase(std::strtoull(line.c_str() + 6, nullptr, 10));
        }
    }
}

// The kernel's copy out of the page cache can be several times slower into
// a destination at another offset within its page than the source's: every
// read of an entry's bytes, on every way of reading (the walk's, the
// readers', a large file's ranges and look-backs, the samples), lands at
// its file position's offset within a page, whatever the carry before it.
TEST_F(Hostile, EveryReadLandsAtItsFilePositionsOffsetInAPage)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    std::mt19937 random(35);
    constexpr std::size_t KIB = 1024;
    const std::string directory = MakeCaseDirectory();
    std::vector<std::pair<std::string, std::string>> files;
    // Sizes off every page edge, so that the reads after the first land
    // anywhere in a page; dense files (one in 5) carry unfinished pieces of
    // every length. 300 entries: the listing's workers and the readers run.
    for (int i = 0; i < 300; ++i) {
        const std::size_t size = i % 30 == 0 ? 1000 * KIB + random() % 9000 * KIB
                                 : i % 3 == 0 ? 40 * KIB + random() % (600 * KIB)
                                              : random() % (20 * KIB);
        const std::string name = "f" + std::to_string(1000 + i);
        files.emplace_back(name, MidSizeContent(size + 1, i % 5 == 0 ? 1 : 300, random));
        WriteFile(directory + "/" + name, files.back().second);
    }
    std::string expected;
    for (const auto& [name, content] : files)
        expected += ReferenceScan(content, "k=");
    // One large file, named alone and through a wildcard: split in ranges
    // where two CPUs or more may be used, read by the walk on one.
    const std::string large = MidSizeContent(72 * KIB * KIB + 4321, 50, random);
    const std::string large_directory = MakeCaseDirectory();
    WriteFile(large_directory + "/large.log", large);
    WriteFile(large_directory + "/small.log", files[1].second);
    const std::string large_expected = ReferenceScan(large, "k=");
    struct Run {
        std::string directory;
        std::string pattern;
        std::string expected;
    };
    const Run runs[] = {{directory, "f*", expected},
                        {large_directory, "*.log", large_expected + ReferenceScan(files[1].second, "k=")},
                        {large_directory, "large.log", large_expected},
                        {directory, files[31].first, ReferenceScan(files[31].second, "k=")}};
    ReadPlacement placement;
    for (const auto& prefix : CPU_PREFIXES) {
        for (const Run& each : runs) {
            SCOPED_TRACE(Describe(prefix) + ", " + each.pattern);
            const std::string traces = MakeCaseDirectory();
            ProgramRun run = Prefixed(ToolRun(each.directory, {"k=", each.pattern}), prefix);
            run.arguments.insert(run.arguments.begin(),
                                 {"strace", "-ff", "-qq", "-y", "-o", traces + "/trace", "-e",
                                  "trace=execve,openat,read,pread64,lseek,_llseek,close", "-e", "raw=read,pread64,lseek"});
            run.executable = "strace";
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            ExpectRun(run, each.expected, 0);
            for (const auto& trace : std::filesystem::directory_iterator(traces))
                CheckReadPlacement(trace.path().string(), each.directory, PLUCK_COMMAND, &placement);
        }
    }
    for (std::size_t shown = 0; shown < std::min<std::size_t>(placement.misplaced.size(), 10); ++shown)
        ADD_FAILURE() << "read at another offset within its page than its file position's: "
                      << placement.misplaced[shown];
    EXPECT_EQ(placement.misplaced.size(), 0u);
    // Reads were seen on both ways: none slipped past the check unseen.
    EXPECT_GT(placement.reads, 300u);
    EXPECT_GT(placement.preads, 100u);
}

// With one CPU the walk's thread reads alone, as does any run over a few
// entries; with two CPUs one thread starts. The readers follow the CPUs
// the process may use, not those the machine has.
TEST_F(Hostile, ReadersFollowTheCpusTheProcessMayUse)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    if (AllowedCpus() < 2)
        GTEST_SKIP() << "one CPU: nothing to compare";
    const std::string directory = MakeCaseDirectory();
    const auto [pattern, expected] = ManySmallFiles(directory);
    const std::string trace = MakeCaseDirectory() + "/trace";
    const ProgramRun tool = ToolRun(directory, {"k=", pattern});
    EXPECT_EQ(ThreadsStarted(Prefixed(tool, {"taskset", "-c", "0"}), expected, trace), 0);
    // On two CPUs one worker reads while the directory is listed, and does
    // every entry: no reader is left anything to read.
    EXPECT_EQ(ThreadsStarted(Prefixed(tool, {"taskset", "-c", "0,1"}), expected, trace), 1);
    EXPECT_EQ(ThreadsStarted(Prefixed(ToolRun(directory, {"k=", "f00*"}), {"taskset", "-c", "0,1"}),
                             "67f000\n67f001\n67f002\n67f003\n67f004\n67f005\n67f006\n67f007\n67f008\n67f009\n",
                             trace),
              0)
        << "a handful of entries";
}

// Inside a cgroup whose CPU quota is one CPU (cgroup v1's cpu controller,
// where this user may make one), the walk's thread reads alone whatever the
// affinity mask says.
TEST_F(Hostile, ReadersFollowTheCgroupsCpuQuota)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    const std::string controller = "/sys/fs/cgroup/cpu";
    const std::string group = controller + "/pluck-test-" + std::to_string(getpid());
    if (access((controller + "/cpu.cfs_quota_us").c_str(), W_OK) != 0 || mkdir(group.c_str(), 0755) != 0)
        GTEST_SKIP() << "no cgroup v1 cpu controller that this user may write";
    std::FILE* quota = std::fopen((group + "/cpu.cfs_quota_us").c_str(), "w");
    const bool set = quota != nullptr && std::fprintf(quota, "%d\n", 100000) > 0 && std::fclose(quota) == 0;
    std::FILE* period = std::fopen((group + "/cpu.cfs_period_us").c_str(), "r");
    char period_text[32] = {};
    const bool read = period != nullptr && std::fgets(period_text, sizeof period_text, period) != nullptr;
    if (period != nullptr)
        std::fclose(period);
    if (set && read && std::atol(period_text) == 100000) {
        const std::string directory = MakeCaseDirectory();
        const auto [pattern, expected] = ManySmallFiles(directory);
        ProgramRun run = ToolRun(directory, {"k=", pattern});
        run.arguments.insert(run.arguments.begin(),
                             {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", group + "/cgroup.procs"});
        run.executable = "/bin/sh";
        EXPECT_EQ(ThreadsStarted(run, expected, MakeCaseDirectory() + "/trace"), 0);
    }
    EXPECT_TRUE(set && read) << "the quota could not be set";
    rmdir(group.c_str());
}

// Reader threads that cannot be started (clone3 fails from the first, or
// from the third, as at a thread limit): the walk reads with those that
// started, or alone, the same bytes, status 0, nothing on standard error.
TEST_F(Hostile, ReadersThatCannotBeStartedLoseNothing)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    if (!CommandFromEnvironment("PLUCK_LAUNCHER", {}).empty())
        GTEST_SKIP() << "strace skips a call by changing its number, which the launcher's seccomp filter "
                        "takes for a foreign one (entry_prefetch_test refuses threads without io_uring)";
    const std::string directory = MakeCaseDirectory();
    const auto [pattern, expected] = ManySmallFiles(directory);
    for (const char* injection : {"when=1+", "when=3+"}) {
        SCOPED_TRACE(injection);
        ProgramRun run = ToolRun(directory, {"k=", pattern});
        run.arguments.insert(run.arguments.begin(),
                             {"strace", "-f", "-o", "/dev/null", "-e", "trace=clone3,clone", "-e",
                              std::string("inject=clone3,clone:error=EAGAIN:") + injection});
        run.executable = "strace";
        ExpectRun(run, expected, 0);
    }
}

// A file large enough to be scanned in ranges: no worker starts while it
// is not in the page cache (one thread reads it in order faster), nor on
// one CPU; two on two CPUs, and as many as the CPUs allow on all of them
// (at most 14; at most 4 for dense output, whose ranges ahead would only
// wait with their tails held), on 32-bit builds too;
// workers that cannot be started (clone3 failing from the first, or from
// the third) leave the scan to those that started, or to the walk's thread
// alone: the same bytes every time.
TEST_F(Hostile, WorkersFollowTheCpusAndLoseNothingWhenRefused)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    const std::string directory = MakeCaseDirectory();
    const std::string lines = SparselyMarkedLines(0, RANGED_FILE_LINES, RANGED_FILE_MARK_EVERY);
    WriteFile(directory + "/ranged.log", lines);
    const std::string expected = ReferenceScan(lines, "k=");
    const std::string trace = MakeCaseDirectory() + "/trace";
    ProgramRun tool = ToolRun(directory, {"k=", "*.log"});
    tool.time_limit = LARGE_RUN_TIME_LIMIT;
    const int file = open((directory + "/ranged.log").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fsync(file), 0);
    ASSERT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);  // out of the page cache
    close(file);
    EXPECT_EQ(ThreadsStarted(tool, expected, trace), 0) << "the file not in the page cache";
    const unsigned cpus = AllowedCpus();
    {
        // Where its first bytes write tails of more than an eighth of their
        // size, fewer: the same bytes.
        const std::string dense_directory = MakeCaseDirectory();
        const std::string dense = MarkedLines(0, RANGED_FILE_LINES);
        WriteFile(dense_directory + "/dense.log", dense);
        ProgramRun dense_run = ToolRun(dense_directory, {"k=", "*.log"});
        dense_run.time_limit = LARGE_RUN_TIME_LIMIT;
        EXPECT_EQ(ThreadsStarted(dense_run, ReferenceScan(dense, "k="), trace),
                  cpus >= 2 ? static_cast<int>(std::min(4u, cpus)) : 0)
            << "dense output";
    }
    EXPECT_EQ(ThreadsStarted(Prefixed(tool, {"taskset", "-c", "0"}), expected, trace), 0);
    if (cpus >= 2) {
        EXPECT_EQ(ThreadsStarted(Prefixed(tool, {"taskset", "-c", "0,1"}), expected, trace), 2);
    }
    EXPECT_EQ(ThreadsStarted(tool, expected, trace), cpus >= 2 ? static_cast<int>(std::min(14u, cpus)) : 0);
    if (!CommandFromEnvironment("PLUCK_LAUNCHER", {}).empty())
        return;  // strace's skipped calls trip the launcher's seccomp filter (see above)
    for (const char* injection : {"when=1+", "when=3+"}) {
        SCOPED_TRACE(injection);
        ProgramRun run = tool;
        run.arguments.insert(run.arguments.begin(),
                             {"strace", "-f", "-o", "/dev/null", "-e", "trace=clone3,clone", "-e",
                              std::string("inject=clone3,clone:error=EAGAIN:") + injection});
        run.executable = "strace";
        ExpectRun(run, expected, 0);
    }
}

// Standard output's own file on an overlay whose layers lie on different
// file systems (here the lower on a tmpfs, the upper on the test's): the
// directory, the output file and the other entries have three devices, so
// the listing's inode cannot tell the output file; the opened file's
// device and inode do. With readers and without.
TEST_F(Hostile, OutputFileOnAnOverlayIsSkipped)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    const std::string base = MakeCaseDirectory();
    for (const char* sub : {"/lower", "/upper", "/work", "/merged"})
        ASSERT_EQ(mkdir((base + sub).c_str(), 0755), 0);
    if (mount("pluck-test", (base + "/lower").c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "no tmpfs may be mounted here";
    const std::string options = "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
    WriteFile(base + "/lower/a-lower.txt", KeyedLine("lower"));
    const bool overlay = mount("overlay", (base + "/merged").c_str(), "overlay", 0, options.c_str()) == 0;
    if (overlay) {
        const std::string merged = base + "/merged";
        // Its tails fill the output buffer several times over, so they are in
        // the output file by the time its turn comes, and each holds the
        // search string again: read back, it would give more.
        std::string first;
        for (std::size_t index = 0; index < 8192; ++index)
            first += "k=12345" + MarkedLine(index);
        WriteFile(merged + "/a-first.txt", first);
        std::string expected = ReferenceScan(first, "k=") + "67lower\n";
        for (int i = 0; i < 300; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "b%03d.txt", i);
            WriteFile(merged + "/" + name, KeyedLine(name));
            expected += std::string("67") + name + "\n";
        }
        for (const auto& prefix : CPU_PREFIXES) {
            SCOPED_TRACE(Describe(prefix));
            ProgramRun run = Prefixed(ToolRun(merged, {"k=", "*"}), prefix);
            run.standard_output_path = merged + "/out.txt";
            ExpectEnd(run, 0);
            ExpectSameBytes(ReadFile(merged + "/out.txt"), expected);
            ASSERT_EQ(unlink((merged + "/out.txt").c_str()), 0);
        }
        umount2(merged.c_str(), MNT_DETACH);
    }
    umount2((base + "/lower").c_str(), MNT_DETACH);
    if (!overlay)
        GTEST_SKIP() << "no overlay may be mounted here";
}

// Standard output that is a pipe is enlarged to what the system allows, so
// that dense output wakes its reader less often.
TEST_F(Hostile, OutputPipeIsEnlarged)
{
    if (std::getenv("PLUCK_UNDER_EMULATOR") != nullptr)
        GTEST_SKIP() << "the emulator's own set-up may differ";
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/a.txt", KeyedLine("a"));
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const int before = fcntl(output[0], F_GETPIPE_SZ);
    const ProgramRun tool = ToolRun(directory, {"k=", "*.txt"});
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        if (chdir(directory.c_str()) != 0)
            _exit(126);
        std::vector<char*> arguments;
        for (const std::string& argument : tool.arguments)
            arguments.push_back(const_cast<char*>(argument.c_str()));
        arguments.push_back(nullptr);
        execvp(tool.executable.c_str(), arguments.data());
        _exit(127);
    }
    close(output[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    char tail[16] = {};
    EXPECT_EQ(read(output[0], tail, sizeof tail), 4);
    EXPECT_STREQ(tail, "67a\n");
    const long maximum = std::atol(ReadFile("/proc/sys/fs/pipe-max-size").c_str());
    if (maximum > before) {
        EXPECT_EQ(fcntl(output[0], F_GETPIPE_SZ), maximum);
    }
    close(output[0]);
}

// --- Entries that must not be opened ------------------------------------

struct SpecialEntryCase {
    const char* name;
    bool needs_root;
    // Makes the entry at the path given.
    std::function<void(const std::string& path)> make;
};

TEST_F(Hostile, SpecialEntriesThroughAWildcardAreSkipped)
{
    // A FIFO with a writer and data waiting: a tool that opened it would
    // write its tail and then wait for more.
    std::vector<int> held_open;
    auto fifo_with_data = [&](const std::string& path) {
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        const int descriptor = open(path.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(descriptor, 0);
        held_open.push_back(descriptor);
        const std::string line = KeyedLine("fifo");
        ASSERT_EQ(write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    auto unix_socket = [&](const std::string& path) {
        const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(descriptor, 0);
        held_open.push_back(descriptor);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path) << path;
        std::strcpy(address.sun_path, path.c_str());
        ASSERT_EQ(bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(descriptor, 1), 0);
    };
    auto link_to = [](const char* target) {
        return [target](const std::string& path) { ASSERT_EQ(symlink(target, path.c_str()), 0); };
    };
    const std::vector<SpecialEntryCase> kinds = {
        {"empty FIFO", false, [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        {"FIFO with a writer and data", false, fifo_with_data},
        {"listening Unix socket", false, unix_socket},
        {"link to /dev/null", false, link_to("/dev/null")},
        {"link to /dev/zero", false, link_to("/dev/zero")},
        {"link to a FIFO", false,
         [](const std::string& path) {
             ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0644), 0);
             ASSERT_EQ(symlink((path + ".fifo").c_str(), path.c_str()), 0);
         }},
        {"character device like /dev/zero", true,
         [](const std::string& path) {
             ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
         }},
    };

    auto expect_skipped = [&](const std::vector<const SpecialEntryCase*>& specials) {
        const std::string directory = MakeCaseDirectory();
        WriteFile(directory + "/a.txt", KeyedLine("a"));
        WriteFile(directory + "/z.txt", KeyedLine("z"));
        int index = 0;
        for (const SpecialEntryCase* special : specials)
            special->make(directory + "/m" + std::to_string(index++) + ".txt");
        ExpectRun(ToolRun(directory, {"k=", "*.txt"}), "67a\n67z\n", 0);
    };

    std::vector<const SpecialEntryCase*> every_kind;
    for (const SpecialEntryCase& kind : kinds) {
        if (kind.needs_root && geteuid() != 0) {
            std::printf("not run, needs root: %s\n", kind.name);
            continue;
        }
        SCOPED_TRACE(kind.name);
        expect_skipped({&kind});
        every_kind.push_back(&kind);
    }
    {
        SCOPED_TRACE("every kind in one directory");
        expect_skipped(every_kind);
    }
    for (int descriptor : held_open)
        close(descriptor);
}

// Standard output's own file among the entries is skipped: read, it would
// hand the tool back what it wrote, over and over. The first file's tails
// fill the output buffer several times, so they are in the output file by
// the time its turn comes; the entries after it are read as usual.
TEST_F(Hostile, OutputFileAmongTheEntriesIsSkipped)
{
    // Each tail is a line that holds the search string again, so a tool that
    // read its own output would find more in it.
    std::string before;
    for (std::size_t index = 0; index < 8192; ++index)  // some 500 KiB of tails
        before += "k=12345" + MarkedLine(index);
    const std::string after = MarkedLines(8192, 10);
    const std::string expected = ReferenceScan(before, "k=") + ReferenceScan(after, "k=");
    for (const char* pattern : {"*", "out.txt"}) {
        SCOPED_TRACE(pattern);
        const std::string directory = MakeCaseDirectory();
        WriteFile(directory + "/a.txt", before);
        WriteFile(directory + "/z.txt", after);
        ProgramRun run = ToolRun(directory, {"k=", pattern});
        run.standard_output_path = directory + "/out.txt";
        ExpectEnd(run, 0);
        ExpectSameBytes(ReadFile(directory + "/out.txt"),
                        std::string(pattern) == "*" ? expected : std::string());
    }
}

// Every entry is opened in the directory that was listed: renaming it and
// putting another in its place while the walk runs changes nothing.
TEST_F(Hostile, DirectoryReplacedDuringTheWalk)
{
    // Blocks the tool on its output: 16,384 lines (900 KiB of tails) fitted in
    // the enlarged pipe, and the tool could end before the change was made.
    const std::string first = MarkedLines(0, CHANGING_FILE_LINES);
    const std::string directory = MakeCaseDirectory();
    ASSERT_EQ(mkdir((directory + "/logs").c_str(), 0755), 0);
    WriteFile(directory + "/logs/a.log", first);
    WriteFile(directory + "/logs/b.log", "k=1234567listed\n");
    bool replaced = false;
    ProgramRun run = ToolRun(directory, {"k=", "logs/*.log"});
    run.output_observer = [&](const std::string&) {
        if (!std::exchange(replaced, true)) {
            EXPECT_EQ(rename((directory + "/logs").c_str(), (directory + "/old").c_str()), 0);
            EXPECT_EQ(mkdir((directory + "/logs").c_str(), 0755), 0);
            WriteFile(directory + "/logs/b.log", "k=1234567replacement\n");
        }
        return true;
    };
    run.time_limit = LARGE_RUN_TIME_LIMIT;
    ExpectRun(run, ReferenceScan(first, "k=") + "67listed\n", 0);
    EXPECT_TRUE(replaced) << "the tool ended before any output was read";
}

// Files longer than a reader's slot, changed while the tool is blocked on
// its output with readers far ahead of it: renamed over by a new version (a
// safe save, a log rotation), removed and made anew (which may hand the new
// file the old one's inode number), or made unreadable (as an unprivileged
// user). Every file comes out whole, as one open file held it: its old
// tails or its new ones (or none, where it became unreadable before its
// turn), never cut at what was read ahead nor the old file's first lines
// followed by the new one's. Two shapes: files of 100 KiB with a tail on
// every line, which a reader gives back to the walk (their tails do not
// fit its slot), and files of 100 KiB to 4 MiB with a tail in some of
// their lines, which the readers read and scan whole.
TEST_F(Hostile, FilesReplacedDuringTheWalkComeOutWhole)
{
    struct Shape {
        const char* name;
        // More files than the readers may be ahead of the walk (the 512
        // slots of their ring), so that some are changed before they are
        // read.
        std::size_t files;
        // The lines of file `file`, and one line in how many holds a tail.
        std::size_t (*lines)(std::size_t file);
        std::size_t every;
    };
    const Shape shapes[] = {
        {"100 KiB files, a tail on every line", 300, [](std::size_t) -> std::size_t { return 1600; }, 1},
        {"100 KiB to 4 MiB files, a tail in some lines", 1200,
         [](std::size_t file) -> std::size_t { return file % 100 == 7 ? 65536 : 1600 + file % 3 * 128; }, 8},
    };
    // The version of a file: its lines name the generation, the file and
    // the line, so that any tail the file never held shows.
    const auto version = [](char generation, std::size_t file, const Shape& shape) {
        const std::size_t lines_in_file = shape.lines(file);
        std::string lines;
        char line[96];
        for (std::size_t index = 0; index < lines_in_file; ++index) {
            const std::size_t every = file % 100 == 7 ? shape.every * 40 : shape.every;
            std::snprintf(line, sizeof line, "%s%c%04zu-%06zu-the-rest-of-the-line-is-filler-to-64\n",
                          index % every == 0 ? "k=ABCDE" : "q:ABCDE", generation, file, index);
            lines += line;
        }
        return lines;
    };
    enum class Change { RenamedOver, RemovedAndMadeAnew, MadeUnreadable };
    const std::pair<Change, const char*> changes[] = {{Change::RenamedOver, "renamed over"},
                                                      {Change::RemovedAndMadeAnew, "removed and made anew"},
                                                      {Change::MadeUnreadable, "made unreadable"}};
    for (const Shape& shape : shapes) {
        // The tails of each version, worked out once a shape.
        std::vector<std::string> old_version_tails;
        std::vector<std::string> new_version_tails;
        for (std::size_t file = 0; file < shape.files; ++file) {
            old_version_tails.push_back(ReferenceScan(version('a', file, shape), "k="));
            new_version_tails.push_back(ReferenceScan(version('b', file, shape), "k="));
        }
        for (const auto& [change, change_name] : changes) {
            if (change == Change::MadeUnreadable && geteuid() != 0)
                continue;  // the tool runs as nobody, which needs root here
            for (const auto& prefix : CPU_PREFIXES) {
                SCOPED_TRACE(std::string(shape.name) + ", " + change_name + ", " + Describe(prefix));
                const std::string directory = MakeCaseDirectory();
                const std::vector<std::string>& old_tails = old_version_tails;
                const std::vector<std::string> new_tails =
                    change == Change::MadeUnreadable ? std::vector<std::string>(shape.files) : new_version_tails;
                for (std::size_t file = 0; file < shape.files; ++file)
                    WriteFile(directory + "/f" + std::to_string(10000 + file) + ".log", version('a', file, shape));
                std::size_t total_old_tails = 0;
                for (const std::string& tails : old_tails)
                    total_old_tails += tails.size();
                bool changed = false;
                ProgramRun run = Prefixed(ToolRun(directory, {"k=", "*.log"}), prefix);
                if (change == Change::MadeUnreadable)
                    run.run_as = std::make_pair(NOBODY_USER, NOBODY_GROUP);
                run.output_observer = [&](const std::string&) {
                    if (std::exchange(changed, true))
                        return true;
                    for (std::size_t file = 0; file < shape.files; ++file) {
                        const std::string path = directory + "/f" + std::to_string(10000 + file) + ".log";
                        if (change == Change::RenamedOver) {
                            WriteFile(path + ".new", version('b', file, shape));
                            EXPECT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
                        } else if (change == Change::RemovedAndMadeAnew) {
                            // The new file is written under a name the pattern
                            // does not match and then linked into place, so that
                            // the tool, whose walk may be this far already, never
                            // meets it half written: a file read while another
                            // process writes it holds what was written so far,
                            // which is no fault of the tool's.
                            EXPECT_EQ(unlink(path.c_str()), 0);
                            WriteFile(path + ".new", version('b', file, shape));
                            EXPECT_EQ(link((path + ".new").c_str(), path.c_str()), 0);
                            EXPECT_EQ(unlink((path + ".new").c_str()), 0);
                        } else {
                            EXPECT_EQ(chmod(path.c_str(), 0), 0);
                        }
                    }
                    return true;
                };
                run.time_limit = LARGE_RUN_TIME_LIMIT;
                const ProgramResult result = ExpectEnd(run, 0);
                EXPECT_TRUE(changed) << "the tool ended before any output was read";
                const std::string& output = result.standard_output;
                std::size_t at = 0;
                std::size_t renewed = 0;
                // A file removed and not yet made anew at its turn, or made
                // unreadable before it, is skipped: it comes out as nothing, and
                // the next file's tails (each names its file) follow.
                const bool may_be_absent = change != Change::RenamedOver;
                for (std::size_t file = 0; file < shape.files; ++file) {
                    char number[24];
                    std::snprintf(number, sizeof number, "%04zu-", file);
                    if (may_be_absent && (at + 6 > output.size() || output.compare(at + 1, 5, number) != 0))
                        continue;
                    if (output.compare(at, old_tails[file].size(), old_tails[file]) == 0) {
                        at += old_tails[file].size();
                    } else if (!new_tails[file].empty() &&
                               output.compare(at, new_tails[file].size(), new_tails[file]) == 0) {
                        at += new_tails[file].size();
                        ++renewed;
                    } else {
                        ADD_FAILURE() << "file " << file << " is neither its old version whole nor its new one, at byte "
                                      << at << ": " << Excerpt(output, at);
                        break;
                    }
                }
                EXPECT_EQ(at, output.size()) << "output past the last file";
                if (change != Change::MadeUnreadable)
                    EXPECT_GT(renewed, 0u) << "no file was changed before its turn";
                else
                    EXPECT_LT(output.size(), total_old_tails) << "no file was changed before its turn";
            }
        }
    }
}

// Names that are made and removed while the directory is listed (and read
// while it is listed): every entry written is whole, in walk order, none
// twice, and every file that stays comes out, on every CPU count.
TEST_F(Hostile, NamesThatComeAndGoWhileListedComeOutWholeOnce)
{
    const std::string directory = MakeCaseDirectory();
    const auto content = [](const std::string& name) {
        std::string text;
        for (int line = 0; line < 3; ++line)
            text += "k=ABCDE" + name + "-" + std::to_string(line) + " filler\n";
        return text;
    };
    constexpr int STAYING = 4000;
    std::vector<std::string> staying;
    for (int i = 0; i < STAYING; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "s%05d", i * 7919 % STAYING);  // made out of walk order
        staying.push_back(name);
        WriteFile(directory + "/" + name, content(name));
    }
    std::sort(staying.begin(), staying.end());
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    // Made under a name that the pattern does not match and linked into
    // place whole: a file read while it is written holds what was written
    // so far, which is no fault of the tool's.
    std::thread churn([&] {
        for (int i = 0; !stop.load(); ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "c%05d", i % 3000);
            const std::string path = directory + "/" + name;
            if (unlink(path.c_str()) != 0) {
                WriteFile(directory + "/.new", content(name));
                if (link((directory + "/.new").c_str(), path.c_str()) == 0)
                    made.fetch_add(1);
                unlink((directory + "/.new").c_str());
            }
        }
    });
    for (const auto& prefix : CPU_PREFIXES)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(Describe(prefix) + ", round " + std::to_string(round));
            const ProgramResult result = ExpectEnd(Prefixed(ToolRun(directory, {"k=", "[cs]*"}), prefix), 0);
            std::istringstream lines(result.standard_output);
            std::vector<std::string> names;  // in the order written
            int next_line = 0;
            for (std::string line; std::getline(lines, line);) {
                const std::size_t dash = line.find('-');
                ASSERT_NE(dash, std::string::npos) << line;
                const std::string name = line.substr(0, dash);
                const std::string expected_line = name + "-" + std::to_string(next_line) + " filler";
                if (next_line == 0) {
                    ASSERT_TRUE(names.empty() || names.back() < name) << name << " out of walk order, or twice";
                    names.push_back(name);
                }
                ASSERT_EQ(line, expected_line) << "not its file's next line: a file cut or spliced";
                next_line = (next_line + 1) % 3;
            }
            EXPECT_EQ(next_line, 0) << "the last file cut short";
            std::vector<std::string> staying_written;
            for (const std::string& name : names)
                if (name[0] == 's')
                    staying_written.push_back(name);
            EXPECT_EQ(staying_written, staying) << "a file that stayed is missing";
        }
    stop.store(true);
    churn.join();
    EXPECT_GT(made.load(), 0) << "no name was made while the tool ran";
}

// The kernel's log is a regular file by fstat that is never to be waited
// on: opened without blocking as every entry is, it gives nothing when it
// holds nothing, on every way of reading (it once made the reading ahead
// through io_uring wait for ever). Root alone may read it.
TEST_F(Hostile, KernelLogAmongTheEntriesIsNotWaitedOn)
{
    if (geteuid() != 0 || access("/proc/kmsg", R_OK) != 0)
        GTEST_SKIP() << "the kernel's log cannot be read here";
    const std::string meminfo = ReadFile("/proc/meminfo");
    const std::size_t line_end = meminfo.find('\n');
    ASSERT_EQ(meminfo.compare(0, 9, "MemTotal:"), 0);
    const std::string total_tail = meminfo.substr(7, line_end + 1 - 7);
    for (const auto& prefix : CPU_PREFIXES) {
        SCOPED_TRACE(Describe(prefix));
        ProgramRun run = Prefixed(ToolRun("/", {"MemTotal", "/proc/*"}), prefix);
        run.time_limit = LARGE_RUN_TIME_LIMIT;
        const ProgramResult result = ExpectEnd(run, 0);
        EXPECT_NE(result.standard_output.find(total_tail), std::string::npos) << result.standard_output;
    }
}

// The reading ahead through io_uring failing part-way loses no entry: a call
// that fails once, or every call from some point on (strace injects the
// errors, in every thread), and the rest is read plainly; by the walk's
// thread alone (one CPU) and by readers. On the run with io_uring refused
// there is nothing to inject, and the bytes are the same.
TEST_F(Hostile, ReadingAheadThatFailsLosesNoEntry)
{
    if (const char* why = WhyNoStrace())
        GTEST_SKIP() << why;
    const std::string directory = MakeCaseDirectory();
    const auto [pattern, expected] = ManySmallFiles(directory);
    for (const auto& prefix : CPU_PREFIXES)
        for (const char* injection : {"error=EBADF:when=3", "error=EFAULT:when=5", "error=ENOMEM:when=4+",
                                      "error=EINTR:when=2+2"}) {
            SCOPED_TRACE(Describe(prefix) + ", " + injection);
            ProgramRun run = Prefixed(ToolRun(directory, {"k=", pattern}), prefix);
            run.arguments.insert(run.arguments.begin(),
                                 {"strace", "-f", "-o", "/dev/null", "-e", "trace=io_uring_enter", "-e",
                                  std::string("inject=io_uring_enter:") + injection});
            run.executable = "strace";
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            ExpectRun(run, expected, 0);
        }
}

// With only a few descriptors free (a low limit, and many inherited open),
// the ring's own descriptor must not starve the entries, nor the readers'
// tables (copies of the walk's, as short) the walk's.
TEST_F(Hostile, FewFreeDescriptorsLoseNoEntry)
{
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " needs descriptors of its own";
    const std::string directory = MakeCaseDirectory();
    const auto [pattern, expected] = ManySmallFiles(directory);
    for (const auto& prefix : CPU_PREFIXES)
        for (const int free_descriptors : {2, 3, 8}) {
            SCOPED_TRACE(Describe(prefix) + ", " + std::to_string(free_descriptors) + " descriptors free");
            const ProgramRun tool = Prefixed(ToolRun(directory, {"k=", pattern}), prefix);
            ProgramRun run = tool;
            run.executable = "/bin/bash";
            // Descriptors 0 to 37 open, and the limit above them.
            run.arguments = {"/bin/bash", "-c",
                             "ulimit -n " + std::to_string(38 + free_descriptors) +
                                 " && for d in $(seq 3 37); do eval \"exec $d</dev/null\"; done && exec \"$@\"",
                             "bash"};
            run.arguments.insert(run.arguments.end(), tool.arguments.begin(), tool.arguments.end());
            ExpectRun(run, expected, 0);
        }
}

// --- Limits that would stop a dynamic loader -----------------------------

// The program itself decides what is written, even where a dynamic loader
// could not start it: with no descriptor free past the standard three (the
// loader needs one to open each library) or with 6000 KiB of address space
// (too little to map libstdc++). A dynamically linked build wrote the
// loader's message on standard error and exited 127 in both; linked
// statically, it runs as the tool. Without a descriptor the directory
// cannot be opened, nor a named file, so the search cannot start: nothing
// written, status 0; the usage message needs none.
TEST_F(Hostile, LimitsThatStopADynamicLoaderLeaveTheToolAlone)
{
    if (RUNNING_UNDER_SANITIZER)
        GTEST_SKIP() << "the sanitizer runtime is loaded dynamically and needs descriptors and address space";
    if (const char* emulator = std::getenv("PLUCK_UNDER_EMULATOR"))
        GTEST_SKIP() << emulator << " needs descriptors and address space of its own";
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/a.txt", KeyedLine("a") + "no key\n");
    WriteFile(directory + "/b.txt", "x" + KeyedLine("b"));
    const std::string usage = std::string("Usage: ") + PLUCK_COMMAND + " seach_string target_file\n";
    struct LimitCase {
        const char* name;
        const char* limit;  // the shell's ulimit option and value
        std::vector<std::string> arguments;
        std::string expected_output;
        int expected_status;
    };
    const std::vector<LimitCase> cases = {
        {"three descriptors, a wildcard", "-n 3", {"k=", "*.txt"}, "", 0},
        {"three descriptors, a named file", "-n 3", {"k=", "a.txt"}, "", 0},
        {"three descriptors, the usage", "-n 3", {"k="}, usage, 1},
        {"6000 KiB of address space, a wildcard", "-v 6000", {"k=", "*.txt"}, "67a\n67b\n", 0},
        {"6000 KiB of address space, a named file", "-v 6000", {"k=", "b.txt"}, "67b\n", 0},
        {"6000 KiB of address space, the usage", "-v 6000", {"k="}, usage, 1},
    };
    for (const LimitCase& limit : cases) {
        SCOPED_TRACE(limit.name);
        // The limit is set by a shell between the launcher (PLUCK_LAUNCHER,
        // itself linked dynamically) and the program.
        ProgramRun run = ToolRun(directory, limit.arguments);
        const auto program = std::find(run.arguments.begin(), run.arguments.end(), PLUCK_COMMAND);
        ASSERT_NE(program, run.arguments.end());
        run.arguments.insert(program, {"/bin/sh", "-c", std::string("ulimit ") + limit.limit +
                                                             " && exec \"$0\" \"$@\""});
        run.executable = run.arguments.front();
        ExpectRun(run, limit.expected_output, limit.expected_status);
    }
}

// A file under another process's write lease is read once the lease is
// broken, through a wildcard as when named: the open asks for the break and
// the holder gives the lease up at once.
TEST_F(Hostile, LeasedFileIsReadOnceTheLeaseBreaks)
{
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/a.txt", KeyedLine("a"));
    WriteFile(directory + "/b.txt", KeyedLine("leased"));
    WriteFile(directory + "/c.txt", KeyedLine("c"));
    // Enough entries for readers to start, the leased file first of them.
    std::string many_expected = "67leased\n";
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "b%03d.txt", i);
        WriteFile(directory + "/" + name, KeyedLine(name));
        many_expected += std::string("67") + name + "\n";
    }
    for (const char* pattern : {"[abc].txt", "b.txt", "b*.txt"}) {
        SCOPED_TRACE(pattern);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        ASSERT_GE(holder, 0);
        if (holder == 0) {
            // The holder: a write lease, given up when the break is asked for.
            static int leased = -1;
            leased = open((directory + "/b.txt").c_str(), O_RDWR);
            struct sigaction action = {};
            action.sa_handler = [](int) { fcntl(leased, F_SETLEASE, F_UNLCK); };
            sigaction(SIGIO, &action, nullptr);
            const char status = leased >= 0 && fcntl(leased, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &status, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char status = 'n';
        ASSERT_EQ(read(ready[0], &status, 1), 1);
        close(ready[0]);
        if (status == 'y') {
            ProgramRun run = ToolRun(directory, {"k=", pattern});
            const std::string which = pattern;
            ExpectRun(run, which == "b.txt" ? "67leased\n" : which == "b*.txt" ? many_expected : "67a\n67leased\n67c\n",
                      0);
        }
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ASSERT_EQ(status, 'y') << "no write lease could be taken here";
    }
}

TEST_F(Hostile, UnreadableEntriesAreSkippedSilently)
{
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/a.txt", KeyedLine("a"));
    WriteFile(directory + "/b.txt", KeyedLine("b"));
    WriteFile(directory + "/z.txt", KeyedLine("z"));
    for (const char* subdirectory : {"/locked", "/listonly", "/searchonly"}) {
        std::filesystem::create_directory(directory + subdirectory);
        WriteFile(directory + subdirectory + "/x.txt", KeyedLine(subdirectory + 1));
    }
    ASSERT_EQ(chmod((directory + "/b.txt").c_str(), 0), 0);
    ASSERT_EQ(chmod((directory + "/locked").c_str(), 0), 0);
    ASSERT_EQ(chmod((directory + "/listonly").c_str(), 0444), 0);    // listed, not entered
    ASSERT_EQ(chmod((directory + "/searchonly").c_str(), 0111), 0);  // entered, not listed

    // Root reads everything: the tool runs as an unprivileged user instead.
    const bool as_root = geteuid() == 0;
    if (!as_root && access((directory + "/b.txt").c_str(), R_OK) == 0)
        GTEST_SKIP() << "this user reads files of mode 000";

    struct PermissionCase {
        const char* name;
        std::string pattern;
        std::string expected_output;
    };
    const std::vector<PermissionCase> cases = {
        {"unreadable file and subdirectories among the matches", "*", "67a\n67z\n"},
        {"unreadable file named alone", "b.txt", ""},
        {"every entry of an unreadable directory", "locked/*", ""},
        {"file named inside an unreadable directory", "locked/x.txt", ""},
        {"entries of a directory listed but not entered", "listonly/*", ""},
        {"entries of a directory entered but not listed", "searchonly/*", ""},
        {"file named inside a directory entered but not listed", "searchonly/x.txt", "67searchonly\n"},
    };
    for (const PermissionCase& permission : cases) {
        SCOPED_TRACE(permission.name);
        ProgramRun run = ToolRun(directory, {"k=", permission.pattern});
        if (as_root)
            run.run_as = std::make_pair(NOBODY_USER, NOBODY_GROUP);
        ExpectRun(run, permission.expected_output, 0);
    }
}

// --- Links, names and patterns at the limits ----------------------------

// One entry of a case directory: a file with `content`, or, when `link_to`
// is set, a symbolic link to it.
struct NamedEntry {
    std::string name;
    std::string content;
    const char* link_to = nullptr;
};

struct NamingCase {
    const char* name;
    std::vector<NamedEntry> entries;
    std::vector<std::string> arguments;
    std::string expected_output;
};

// The longest name of one entry that Linux file systems take.
const std::string LONGEST_NAME(255, 'n');
// Longer than the longest path the system resolves (PATH_MAX, 4096 bytes).
const std::string OVERLONG_NAME(5000, 'x');

// '*n' this many times: a matcher that backtracks naively takes
// exponential time against the 255-byte name.
constexpr std::size_t BACKTRACKING_STARS = 100;

std::string RepeatedText(const std::string& text, std::size_t count)
{
    std::string repeated;
    for (std::size_t i = 0; i < count; ++i)
        repeated += text;
    return repeated;
}

std::vector<NamingCase> NamingCases()
{
    return {
        {"dangling links and link loops among the matches",
         {{"a.txt", KeyedLine("a")},
          {"b.txt", "", "nowhere.txt"},
          {"c.txt", "", "c.txt"},
          {"d.txt", "", "e.txt"},
          {"e.txt", "", "d.txt"},
          {"f.txt", "", "a.txt"},
          {"g.txt", "", "."},
          {"z.txt", KeyedLine("z")}},
         {"k=", "*.txt"},
         "67a\n67a\n67z\n"},
        {"link loop named alone", {{"c.txt", "", "c.txt"}}, {"k=", "c.txt"}, ""},
        {"dangling link named alone", {{"b.txt", "", "nowhere.txt"}}, {"k=", "b.txt"}, ""},
        {"names with a line feed, dashes, bytes not UTF-8, 255 bytes",
         {{"a\nb", KeyedLine("line-feed")},
          {"-k=", KeyedLine("dash")},
          {"--help", KeyedLine("help")},
          {"\xff\xfe\x80", KeyedLine("not-utf-8")},
          {LONGEST_NAME, KeyedLine("longest")}},
         {"k=", "*"},
         "67help\n67dash\n67line-feed\n67longest\n67not-utf-8\n"},
        {"name with a line feed, named", {{"a\nb", KeyedLine("line-feed")}}, {"k=", "a\nb"}, "67line-feed\n"},
        {"name '--help', named", {{"--help", KeyedLine("help")}}, {"k=", "--help"}, "67help\n"},
        {"name '-k=', named", {{"-k=", KeyedLine("dash")}}, {"k=", "-k="}, "67dash\n"},
        {"name of 255 bytes, named", {{LONGEST_NAME, KeyedLine("longest")}}, {"k=", LONGEST_NAME}, "67longest\n"},
        {"search string '--help'", {{"a", "--help=1234x\n"}}, {"--help", "*"}, "1234x\n"},
        {"pattern longer than a path, with a wildcard", {{"a", KeyedLine("a")}}, {"k=", OVERLONG_NAME + "/*"}, ""},
        {"pattern longer than a path", {{"a", KeyedLine("a")}}, {"k=", OVERLONG_NAME}, ""},
        {"last component longer than a path, with a wildcard", {{"a", KeyedLine("a")}}, {"k=", OVERLONG_NAME + "*"}, ""},
        {"many stars, matching the name of 255 bytes", {{LONGEST_NAME, KeyedLine("longest")}},
         {"k=", RepeatedText("*n", BACKTRACKING_STARS) + "*"}, "67longest\n"},
        {"many stars, failing only at the end", {{LONGEST_NAME, KeyedLine("longest")}},
         {"k=", RepeatedText("*n", BACKTRACKING_STARS) + "*x"}, ""},
        {"unbalanced bracket, as the shell takes it", {{"[a", KeyedLine("bracket")}, {"a", KeyedLine("a")}},
         {"k=", "[a*"}, "67bracket\n"},
        {"last component longer than a name, with a wildcard", {{"a", KeyedLine("a")}}, {"k=", std::string(300, 'a') + "*"}, ""},
    };
}

TEST_F(Hostile, LinksAndNamesAtTheLimits)
{
    for (const NamingCase& naming : NamingCases()) {
        SCOPED_TRACE(naming.name);
        const std::string directory = MakeCaseDirectory();
        for (const NamedEntry& entry : naming.entries) {
            const std::string path = directory + "/" + entry.name;
            if (entry.link_to != nullptr)
                ASSERT_EQ(symlink(entry.link_to, path.c_str()), 0) << path;
            else
                WriteFile(path, entry.content);
        }
        ExpectRun(ToolRun(directory, naming.arguments), naming.expected_output, 0);
    }
}

// Entries enough that the readers help sort the listing before they read,
// one in KEYED_ENTRY_EVERY holding the search string.
constexpr std::size_t MANY_ENTRIES = 140'000;
constexpr std::size_t KEYED_ENTRY_EVERY = 7919;

TEST_F(Hostile, StarOverAListingThatTheReadersHelpSort)
{
    const std::string directory = MakeCaseDirectory();
    // Names in numeric order are not in byte order ("e10" before "e2").
    std::vector<std::string> keyed_names;
    for (std::size_t i = 0; i < MANY_ENTRIES; ++i) {
        const std::string name = "e" + std::to_string(i);
        const int descriptor = open((directory + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(descriptor, 0) << name << ": " << std::strerror(errno);
        if (i % KEYED_ENTRY_EVERY == 0) {
            const std::string line = KeyedLine(name);
            ASSERT_EQ(write(descriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            keyed_names.push_back(name);
        }
        close(descriptor);
    }
    std::sort(keyed_names.begin(), keyed_names.end());
    std::string expected;
    for (const std::string& name : keyed_names)
        expected += "67" + name + "\n";

    ProgramRun run = ToolRun(directory, {"k=", "*"});
    run.time_limit = LARGE_RUN_TIME_LIMIT;
    ExpectRun(run, expected, 0);
}

// --- Output that cannot be written --------------------------------------

enum class OutputFault {
    Full,         // standard output is /dev/full
    Closed,       // standard output closed before the start
    ReaderLeaves, // the reader closes the pipe after a little output
    CloseFails,   // every write goes through, the final close reports EIO
};

struct OutputCase {
    const char* name;
    OutputFault fault;
    std::string pattern;
    // 0: exit status 1 expected; else the terminating signal.
    int expected_signal;
    int expected_status;
};

// Lines in the large file: some 12 MiB of tails, far past the tool's output
// buffer and the pipe's, so that writes fail in the middle of the scan.
constexpr std::size_t LARGE_OUTPUT_LINES = 1'000'000;
// The pipe's reader goes away after this much.
constexpr std::size_t READ_BEFORE_LEAVING_BYTES = 4096;

TEST_F(Hostile, OutputThatCannotBeWritten)
{
    const std::vector<OutputCase> cases = {
        {"full device, one tail", OutputFault::Full, "small.txt", 0, 1},
        {"full device, tails past the output buffer", OutputFault::Full, "large.txt", 0, 1},
        {"full device, one tail, through a wildcard", OutputFault::Full, "s*.txt", 0, 1},
        {"full device, nothing to write", OutputFault::Full, "none.txt", 0, 0},
        {"full device, pattern matching nothing", OutputFault::Full, "*.log", 0, 0},
        {"closed, one tail", OutputFault::Closed, "small.txt", 0, 1},
        {"closed, one tail, through a wildcard", OutputFault::Closed, "s*.txt", 0, 1},
        {"closed, tails past the output buffer", OutputFault::Closed, "large.txt", 0, 1},
        {"closed, tails past the output buffer, through a wildcard", OutputFault::Closed, "l*.txt", 0, 1},
        {"closed, nothing to write", OutputFault::Closed, "*none.txt", 0, 0},
        {"reader leaves early", OutputFault::ReaderLeaves, "large.txt", SIGPIPE, -1},
        // A deferred write error (a network file system, a quota) that only
        // the close of standard output reports.
        {"close fails, one tail", OutputFault::CloseFails, "small.txt", 0, 1},
        {"close fails, tails past the output buffer", OutputFault::CloseFails, "large.txt", 0, 1},
        {"close fails, nothing to write", OutputFault::CloseFails, "none.txt", 0, 0},
    };

    std::string large;
    std::string large_output;
    for (std::size_t i = 0; i < LARGE_OUTPUT_LINES; ++i) {
        large += KeyedLine(std::to_string(i));
        large_output += "67" + std::to_string(i) + "\n";
    }
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small.txt", KeyedLine("small")},
        {"large.txt", large},
        {"none.txt", "no key in here, just some bytes\n"},
    };

    for (const OutputCase& output : cases) {
        SCOPED_TRACE(output.name);
        const std::string directory = MakeCaseDirectory();
        for (const auto& [name, content] : files)
            WriteFile(directory + "/" + name, content);
        ProgramRun run = ToolRun(directory, {"k=", output.pattern},
                                 output.fault == OutputFault::CloseFails ? PLUCK_PRELOADABLE_COMMAND
                                                                         : PLUCK_COMMAND);
        run.time_limit = LARGE_RUN_TIME_LIMIT;
        switch (output.fault) {
        case OutputFault::Full:
            run.standard_output_path = "/dev/full";
            break;
        case OutputFault::Closed:
            run.close_standard_output = true;
            break;
        case OutputFault::ReaderLeaves:
            run.output_observer = [](const std::string& so_far) {
                return so_far.size() < READ_BEFORE_LEAVING_BYTES;
            };
            break;
        case OutputFault::CloseFails:
            if (std::getenv("PLUCK_NO_PRELOAD") != nullptr)
                continue;  // the shim cannot reach the program
            run.extra_environment = {{"LD_PRELOAD", CLOSE_FAILURE_SHIM},
                                     {"PLUCK_TEST_FAIL_STANDARD_OUTPUT_CLOSE", "1"}};
            break;
        }

        const ProgramResult result = RunProgram(run);
        ASSERT_TRUE(result.started && !result.timed_out) << DescribeEnd(result, run);
        EXPECT_EQ(result.terminating_signal, output.expected_signal) << DescribeEnd(result, run);
        if (output.expected_signal == 0) {
            EXPECT_EQ(result.exit_status, output.expected_status) << DescribeEnd(result, run);
        }
        EXPECT_EQ(result.standard_error, "");
        if (output.fault == OutputFault::ReaderLeaves) {
            EXPECT_GE(result.standard_output.size(), READ_BEFORE_LEAVING_BYTES);
            ExpectPrefix(result.standard_output, large_output, "output read before leaving");
        }
        if (output.fault == OutputFault::CloseFails) {
            const auto file = std::find_if(files.begin(), files.end(), [&](const auto& named) {
                return named.first == output.pattern;
            });
            ASSERT_NE(file, files.end()) << "a close-failure case names one of the files";
            ExpectSameBytes(result.standard_output, ReferenceScan(file->second, "k="));
        }
        // With standard output closed, the first entry opened takes its
        // descriptor: the tool must not have written into any file.
        std::size_t entries = 0;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            ++entries;
            const auto known = std::find_if(files.begin(), files.end(), [&](const auto& file) {
                return file.first == entry.path().filename().string();
            });
            ASSERT_NE(known, files.end()) << "new entry " << entry.path();
            EXPECT_TRUE(ReadFile(entry.path().string()) == known->second)
                << entry.path() << " changed";
        }
        EXPECT_EQ(entries, files.size());
    }
}

// The same faults while readers read and scan mid-size files far ahead of
// the walk: the walk stops at the first write that fails (status 1, or
// SIGPIPE where the reader leaves), the readers are stopped in the middle
// of a file, the tool ends, and no file it reads is written to.
TEST_F(Hostile, OutputThatCannotBeWrittenWhileReadersScan)
{
    const std::string directory = MakeCaseDirectory();
    std::map<std::string, std::string> files;
    std::string expected;
    for (std::size_t file = 0; file < 60; ++file) {
        char name[16];
        std::snprintf(name, sizeof name, "m%02zu.log", file);
        files[name] = SparselyMarkedLines(file * 40000, 40000, 16);  // 2.5 MiB, some 140 KiB of tails
        WriteFile(directory + "/" + name, files[name]);
        expected += ReferenceScan(files[name], "k=");
    }
    const std::pair<OutputFault, const char*> faults[] = {
        {OutputFault::Full, "full device"}, {OutputFault::Closed, "closed"}, {OutputFault::ReaderLeaves, "reader leaves"}};
    for (const auto& [fault, fault_name] : faults)
        for (const auto& prefix : CPU_PREFIXES) {
            SCOPED_TRACE(std::string(fault_name) + ", " + Describe(prefix));
            ProgramRun run = Prefixed(ToolRun(directory, {"k=", "m*.log"}), prefix);
            run.time_limit = LARGE_RUN_TIME_LIMIT;
            if (fault == OutputFault::Full)
                run.standard_output_path = "/dev/full";
            else if (fault == OutputFault::Closed)
                run.close_standard_output = true;
            else
                run.output_observer = [](const std::string& so_far) { return so_far.size() < 100; };
            const ProgramResult result = RunProgram(run);
            ASSERT_TRUE(result.started && !result.timed_out) << DescribeEnd(result, run);
            if (fault == OutputFault::ReaderLeaves) {
                EXPECT_EQ(result.terminating_signal, SIGPIPE) << DescribeEnd(result, run);
                ExpectPrefix(result.standard_output, expected, "output read before leaving");
            } else {
                EXPECT_EQ(result.terminating_signal, 0) << DescribeEnd(result, run);
                EXPECT_EQ(result.exit_status, 1) << DescribeEnd(result, run);
            }
            EXPECT_EQ(result.standard_error, "");
            for (const auto& [name, content] : files)
                EXPECT_TRUE(ReadFile(directory + "/" + name) == content) << name << " changed";
        }
}

// Lines of the file read into a non-blocking pipe: some 2.4 MiB of tails,
// the pipe filled twice over even at the 1 MiB to which the tool enlarges it
// by default.
constexpr std::size_t NON_BLOCKING_OUTPUT_LINES = 200'000;
// The reader's pause at each arrival of output: long enough for the tool to
// fill the pipe and meet EAGAIN while it waits.
constexpr auto READER_PAUSE = 5ms;

// A standard output that a parent left non-blocking (a pipe or terminal it
// shares) says EAGAIN when it is full: the tool waits until the pipe takes
// more, loses nothing and ends with status 0.
TEST_F(Hostile, NonBlockingOutputWaitsForASlowReader)
{
    std::string content;
    for (std::size_t i = 0; i < NON_BLOCKING_OUTPUT_LINES; ++i)
        content += KeyedLine(std::to_string(i));
    const std::string directory = MakeCaseDirectory();
    WriteFile(directory + "/large.txt", content);
    ProgramRun run = ToolRun(directory, {"k=", "*.txt"});
    run.time_limit = LARGE_RUN_TIME_LIMIT;
    run.non_blocking_standard_output = true;
    run.output_observer = [](const std::string&) {
        std::this_thread::sleep_for(READER_PAUSE);
        return true;
    };
    ExpectRun(run, ReferenceScan(content, "k="), 0);
}

// --- Search strings at the edges of the piece ---------------------------

struct SearchCase {
    const char* name;
    std::string content;
    std::string search;
    std::string expected_output;
};

std::vector<SearchCase> SearchCases()
{
    // 511 bytes without a line feed: a whole piece when a line starts with it.
    std::string longest_found(PIECE_BYTES, 'q');
    longest_found.replace(0, 9, "k=1234567");
    // 510 bytes and a line feed: a whole line of one piece.
    const std::string longest_line = longest_found.substr(0, PIECE_BYTES - 1) + "\n";
    const std::string too_long_512(PIECE_BYTES + 1, 'q');
    const std::string too_long_10000(10'000, 'q');
    return {
        {"511 bytes, a piece of exactly them", longest_found + "more\n", longest_found,
         longest_found.substr(SKIP_BYTES)},
        {"511 bytes ending in a line feed, a line of exactly them", longest_line + longest_line,
         longest_line, longest_line.substr(SKIP_BYTES) + longest_line.substr(SKIP_BYTES)},
        {"512 bytes, held by a longer line", too_long_512 + too_long_512 + "\n", too_long_512, ""},
        {"10,000 bytes, held by a line of them", too_long_10000 + "\n", too_long_10000, ""},
        {"empty, on lines of 1 to 12 bytes",
         "\n1\n12\n123\n1234\n12345\n123456\n1234567\n12345678\n123456789\n1234567890\n12345678901\n"
         "1234567890",
         "",
         "\n8\n89\n890\n8901\n890"},
        {"empty, on a line of 1000 bytes", std::string(999, 'e') + "\n", "",
         std::string(PIECE_BYTES - SKIP_BYTES, 'e') + std::string(999 - PIECE_BYTES - SKIP_BYTES, 'e') + "\n"},
        {"ending in a line feed, at the end of a short piece", "xabc\n", "abc\n", ""},
        {"ending in a line feed and longer than the skip: writes its own last bytes",
         "xxabcdefghij\nabcdefghij-\n", "abcdefghij\n", "hij\n"},
        {"'z' and a line feed, where those bytes are followed by more",
         "z\nk=1234567tail\nzzzzzzzzzzzzzzzz\n", "z\n", ""},
        {"a line feed alone, on a piece of 511 bytes", longest_line, "\n", ""},
        {"spanning two lines", "a=\nk=1234567xyz\n", "=\nk", ""},
    };
}

TEST_F(Hostile, SearchStringsAtTheEdgesOfThePiece)
{
    for (const SearchCase& search : SearchCases()) {
        SCOPED_TRACE(search.name);
        // The literal expectation agrees with the reference scanner's.
        ASSERT_EQ(ReferenceScan(search.content, search.search), search.expected_output);
        const std::string directory = MakeCaseDirectory();
        WriteFile(directory + "/input.txt", search.content);
        ExpectRun(ToolRun(directory, {search.search, "*.txt"}), search.expected_output, 0);
    }
}

}  // namespace
