// The built program, run as a separate process on fixture directories: exit
// status, the exact bytes of standard output, and an empty standard error in
// every run.
//
// PLUCK_COMMAND, when set, is the command under test as a whitespace-separated
// prefix ("/usr/lib/wine/wine64 /path/pluck.exe"); otherwise the POSIX build
// of this tree. PLUCK_PLATFORM=windows states the Windows expectations and
// skips what only a POSIX system can set up. The tests that preload an
// LD_PRELOAD shim run PLUCK_PRELOAD_COMMAND, when set: the dynamically
// linked twin of a static program under test; otherwise PLUCK_COMMAND, or
// the twin of this tree's program when neither is set. PLUCK_NO_PRELOAD,
// when set, says why no shim can reach the program under test (one run
// under qemu-user, a static build without a twin), and skips those tests.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// A run that takes longer has hung: the tool reads a few small files.
constexpr std::chrono::milliseconds RUN_TIME_LIMIT = 10s;

bool OnWindows()
{
    const char* platform = std::getenv("PLUCK_PLATFORM");
    return platform != nullptr && std::string(platform) == "windows";
}

#define SKIP_ON_WINDOWS(what)                                    \
    do {                                                         \
        if (OnWindows())                                         \
            GTEST_SKIP() << what << " can only be set up on POSIX"; \
    } while (false)

#define SKIP_WITHOUT_PRELOAD()                                     \
    do {                                                          \
        SKIP_ON_WINDOWS("LD_PRELOAD");                            \
        if (const char* reason = std::getenv("PLUCK_NO_PRELOAD")) \
            GTEST_SKIP() << "no LD_PRELOAD shim: " << reason;     \
    } while (false)

std::vector<std::string> ToolCommand()
{
    return CommandFromEnvironment("PLUCK_COMMAND", {PLUCK_DEFAULT_COMMAND});
}

// The same program, linked so that a preloaded shim reaches it.
std::vector<std::string> PreloadableToolCommand()
{
    const std::vector<std::string> fallback = std::getenv("PLUCK_COMMAND") != nullptr
        ? ToolCommand()
        : std::vector<std::string>{PLUCK_PRELOADABLE_COMMAND};
    return CommandFromEnvironment("PLUCK_PRELOAD_COMMAND", fallback);
}

// The invocation name that the program receives: the last word of the
// command, as given. Wine hands a Windows program started by its Unix path
// that path on drive Z:, with backslashes.
std::string InvocationName()
{
    std::string name = ToolCommand().back();
    if (OnWindows() && !name.empty() && name.front() == '/') {
        std::replace(name.begin(), name.end(), '/', '\\');
        name.insert(0, "Z:");
    }
    return name;
}

std::string UsageMessage(const std::string& invocation_name)
{
    return "Usage: " + invocation_name + " seach_string target_file\n";
}

// What the tool writes for the POSIX bytes `text`: on Windows standard
// output turns every line feed into a carriage return and a line feed.
std::string AsWritten(const std::string& text)
{
    if (!OnWindows())
        return text;
    std::string written;
    for (char byte : text) {
        if (byte == '\n')
            written += '\r';
        written += byte;
    }
    return written;
}

// One entry of a fixture directory. A path that ends in '/' is a directory;
// parent directories are made as needed.
struct FixtureEntry {
    std::string path;
    std::string content;
};

class EndToEnd : public TemporaryDirectoryTest {
protected:
    // A fresh directory inside this test's temporary directory.
    std::string MakeCaseDirectory(const std::vector<FixtureEntry>& entries)
    {
        const std::string directory = NewCaseDirectory();
        for (const FixtureEntry& entry : entries) {
            const std::filesystem::path path = directory + "/" + entry.path;
            if (entry.path.back() == '/') {
                std::filesystem::create_directories(path);
                continue;
            }
            std::filesystem::create_directories(path.parent_path());
            std::ofstream file(path, std::ios::binary);
            file << entry.content;
            EXPECT_TRUE(file.good()) << "cannot write " << path;
        }
        return directory;
    }

    // The tool with `arguments` after its name, in `directory`; `command`
    // runs it (PreloadableToolCommand() for a run with a shim).
    static ProgramRun ToolRun(const std::string& directory, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& command = ToolCommand())
    {
        ProgramRun run;
        run.arguments = command;
        run.executable = run.arguments.front();
        run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
        run.working_directory = directory;
        run.time_limit = RUN_TIME_LIMIT;
        return run;
    }

    // Runs and checks the status, the bytes of standard output (when it went
    // to the pipe) and that nothing went to standard error.
    static void ExpectRun(const ProgramRun& run, const std::string& expected_output,
                          int expected_status)
    {
        const ProgramResult result = RunProgram(run);
        ASSERT_TRUE(result.started && !result.timed_out && result.terminating_signal == 0)
            << DescribeEnd(result, run);
        EXPECT_EQ(result.exit_status, expected_status);
        if (run.standard_output_path.empty())
            ExpectSameBytes(result.standard_output, expected_output);
        EXPECT_EQ(result.standard_error, "");
    }

};

// --- Argument count -------------------------------------------------------

TEST_F(EndToEnd, WrongArgumentCountWritesOnlyTheUsage)
{
    struct UsageCase {
        const char* name;
        std::vector<std::string> arguments;
    };
    // a.txt holds a match, so a run that scanned anything would show it.
    const std::vector<UsageCase> cases = {
        {"no argument", {}},
        {"one argument", {"status="}},
        {"three arguments", {"status=", "a.txt", "a.txt"}},
        {"four arguments", {"status=", "a.txt", "a.txt", "a.txt"}},
        {"one empty argument", {""}},
    };
    for (const UsageCase& usage : cases) {
        SCOPED_TRACE(usage.name);
        const std::string directory = MakeCaseDirectory({{"a.txt", "status=ready\n"}});
        ExpectRun(ToolRun(directory, usage.arguments), AsWritten(UsageMessage(InvocationName())), 1);
    }
}

TEST_F(EndToEnd, UsageRepeatsTheInvocationNameAsGiven)
{
    SKIP_ON_WINDOWS("An invocation name apart from the program's path");
    if (ToolCommand().size() != 1)
        GTEST_SKIP() << "PLUCK_COMMAND runs the tool through another program";
    const std::vector<std::string> names = {
        "pluck", "./pluck", "bin/pluck", "/opt/some tools/pluck", "",
    };
    const std::string directory = MakeCaseDirectory({});
    for (const std::string& name : names) {
        SCOPED_TRACE("invocation name '" + name + "'");
        ProgramRun run = ToolRun(directory, {"status="});
        run.arguments.front() = name;
        ExpectRun(run, UsageMessage(name), 1);
    }
    // Started with an empty argument vector: the message names nothing, and
    // the tool does not crash on a null name. (Linux since 5.18 hands such a
    // program an empty name itself; older kernels pass argc 0.)
    SCOPED_TRACE("empty argument vector");
    ProgramRun run = ToolRun(directory, {});
    run.arguments.clear();
    ExpectRun(run, UsageMessage(""), 1);
}

// --- The walk -------------------------------------------------------------

struct WalkCase {
    const char* name;
    std::vector<FixtureEntry> entries;
    std::vector<std::string> arguments;
    std::string expected_output;  // the POSIX bytes
    // Set where Windows writes other than AsWritten(expected_output).
    std::optional<std::string> windows_output = std::nullopt;
    bool posix_only = false;
};

std::string ManyKeyedLines(const std::string& prefix, int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += KeyedLine(prefix + std::to_string(i));
    return lines;
}

std::string ManyTails(const std::string& prefix, int count)
{
    std::string tails;
    for (int i = 0; i < count; ++i)
        tails += "67" + prefix + std::to_string(i) + "\n";
    return tails;
}

// Each file yields about 9 bytes a line: three files of 8000 lines are some
// 200 KiB of output, past the tool's 64 KiB output buffer more than once.
constexpr int LARGE_OUTPUT_LINES_PER_FILE = 8000;

const std::vector<FixtureEntry> ROAD_FILES = {
    {"a.txt", "status=ready\nmode=fast\n"},
    {"b.txt", "old status=idle\n"},
};

std::vector<WalkCase> WalkCases()
{
    return {
        {"road of one run", ROAD_FILES, {"status=", "*.txt"}, "ready\nidle\n"},
        {"no occurrence in any entry", ROAD_FILES, {"absent=", "*.txt"}, ""},
        {"pattern matching nothing", ROAD_FILES, {"status=", "*.log"}, ""},
        {"missing directory", ROAD_FILES, {"status=", "nodir/*"}, ""},
        {"empty target pattern", ROAD_FILES, {"status=", ""}, ""},
        {"only directories match",
         {{"one.d/x.txt", "status=deep\n"}, {"two.d/", ""}},
         {"status=", "*.d"},
         ""},
        {"directories among files yield nothing",
         {{"a.txt", "status=ready\n"}, {"sub/a.txt", "status=deep\n"}, {"z.txt", "status=last\n"}},
         {"status=", "*"},
         "ready\nlast\n"},
        {"single named file", ROAD_FILES, {"status=", "b.txt"}, "idle\n"},
        {"named file that does not exist", ROAD_FILES, {"status=", "c.txt"}, ""},
        {"named file inside a directory",
         {{"logs/app.txt", "status=inner\n"}, {"app.txt", "status=decoy\n"}},
         {"status=", "logs/app.txt"},
         "inner\n"},
        {"directory part scans the files inside it",
         {{"logs/a.txt", "status=inner\n"},
          {"logs/b.txt", "status=only-inside\n"},
          {"logs/c.log", "status=other\n"},
          {"a.txt", "status=decoy\n"}},
         {"status=", "logs/*.txt"},
         "inner\nonly-inside\n"},
        {"star skips dot files",
         {{".hidden", "status=hidden\n"}, {"shown", "status=shown\n"}},
         {"status=", "*"},
         "shown\n",
         "hidden\r\nshown\r\n"},  // the Windows search's '*' takes dot files too
        {"leading dot finds dot files",
         {{".hidden", "status=hidden\n"}, {"shown", "status=shown\n"}},
         {"status=", ".*"},
         "hidden\n"},
        {"question mark matches one character",
         {{"a.txt", KeyedLine("a")}, {"b.txt", KeyedLine("b")}, {"ab.txt", KeyedLine("ab")}},
         {"k=", "?.txt"},
         "67a\n67b\n"},
        {"bracket matches a set",
         {{"a.txt", KeyedLine("a")}, {"b.txt", KeyedLine("b")}, {"c.txt", KeyedLine("c")}},
         {"k=", "[ac].txt"},
         "67a\n67c\n",
         ""},  // brackets are no wildcard on Windows: a name that does not exist
        {"entries in byte order of their names",
         {{"b.txt", KeyedLine("b")},
          {"\xc3\xa9.txt", KeyedLine("e-acute")},
          {"a.txt", KeyedLine("a")},
          {"\x80.txt", KeyedLine("x80")},
          {"_.txt", KeyedLine("underscore")},
          {"B.txt", KeyedLine("B")}},
         {"k=", "*.txt"},
         "67B\n67underscore\n67a\n67b\n67x80\n67e-acute\n",
         std::nullopt,
         true},
        {"last line without a line feed runs into the next tail",
         {{"a.txt", "k=1234567x"}, {"b.txt", KeyedLine("y")}},
         {"k=", "*.txt"},
         "67x67y\n"},
        {"carriage return before the line feed",
         {{"a.txt", "k=1234567x\r\n"}},
         {"k=", "a.txt"},
         "67x\r\n",
         "67x\r\n"},
        {"search string used as given, no wildcards",
         {{"a.txt", "xb*c=12345z\nxbac=12345q\n"}},
         {"b*c", "a.txt"},
         "45z\n"},
        {"empty search string writes from the eighth byte",
         {{"a.txt", "abcdefghij\nshort\nabcdefg\n"}},
         {"", "a.txt"},
         "hij\n\n"},
        {"output larger than the output buffer",
         {{"a.txt", ManyKeyedLines("a", LARGE_OUTPUT_LINES_PER_FILE)},
          {"b.txt", ManyKeyedLines("b", LARGE_OUTPUT_LINES_PER_FILE)},
          {"c.txt", ManyKeyedLines("c", LARGE_OUTPUT_LINES_PER_FILE)}},
         {"k=", "*.txt"},
         ManyTails("a", LARGE_OUTPUT_LINES_PER_FILE) + ManyTails("b", LARGE_OUTPUT_LINES_PER_FILE) +
             ManyTails("c", LARGE_OUTPUT_LINES_PER_FILE)},
    };
}

TEST_F(EndToEnd, WalkOverTheMatchingEntries)
{
    for (const WalkCase& walk : WalkCases()) {
        if (walk.posix_only && OnWindows())
            continue;
        SCOPED_TRACE(walk.name);
        const std::string directory = MakeCaseDirectory(walk.entries);
        const std::string expected = OnWindows() && walk.windows_output ? *walk.windows_output
                                                                        : AsWritten(walk.expected_output);
        ExpectRun(ToolRun(directory, walk.arguments), expected, 0);
    }
}

// The shell's own expansion in the C locale gives the order to expect, over
// names that differ in every kind of byte.
TEST_F(EndToEnd, OrderIsTheShellsOrderInTheCLocale)
{
    SKIP_ON_WINDOWS("The shell's expansion as the order to expect");
    const std::vector<std::string> names = {
        "a", "A", "_", "-", "0", "9", "~", "Z", "z", "ab", "a.b", "a-b", "aB",
        " lead", "\x01", "\x7f", "\x80", "\xff", "\xc3\xa9", "\xc3\x89", "e", "E",
    };
    std::vector<FixtureEntry> entries;
    for (const std::string& name : names)
        entries.push_back({name, KeyedLine(name)});
    const std::string directory = MakeCaseDirectory(entries);

    ProgramRun shell;
    shell.executable = "bash";
    shell.arguments = {"bash", "-c", "printf '%s\\n' *"};
    shell.working_directory = directory;
    shell.extra_environment = {{"LC_ALL", "C"}};
    const ProgramResult expansion = RunProgram(shell);
    ASSERT_TRUE(expansion.started && expansion.exit_status == 0) << DescribeEnd(expansion, shell);
    std::string expected;
    std::size_t expanded_names = 0;
    std::istringstream lines(expansion.standard_output);
    for (std::string name; std::getline(lines, name); ++expanded_names)
        expected += "67" + name + "\n";
    ASSERT_EQ(expanded_names, names.size()) << expansion.standard_output;

    ExpectRun(ToolRun(directory, {"k=", "*"}), expected, 0);
}

// A backslash in the last component quotes the next character, as the
// shell's does in an unquoted word, in a pattern with wildcards and in one
// without alike: each pair of rows names the same entry in both forms.
TEST_F(EndToEnd, BackslashQuotesTheNextCharacterInBothForms)
{
    SKIP_ON_WINDOWS("A backslash in a name");
    const std::string directory = MakeCaseDirectory({{"xy.txt", KeyedLine("xy")},
                                                     {"x\\y.txt", KeyedLine("backslash")},
                                                     {"x*.txt", KeyedLine("star")},
                                                     {"xa.txt", KeyedLine("xa")},
                                                     {"q?", KeyedLine("question")},
                                                     {"qa", KeyedLine("qa")},
                                                     {"z\\", KeyedLine("trailing")},
                                                     {"a\\b/x.txt", KeyedLine("inner")}});
    struct QuotingCase {
        const char* pattern;
        std::string expected_output;
    };
    const std::vector<QuotingCase> cases = {
        {"x\\y*", "67xy\n"},
        {"x\\y.txt", "67xy\n"},
        {"x\\\\y*", "67backslash\n"},
        {"x\\\\y.txt", "67backslash\n"},
        {"x\\*.t?t", "67star\n"},
        {"x\\*.txt", "67star\n"},
        {"q\\?*", "67question\n"},
        {"q\\?", "67question\n"},
        // A backslash at the end quotes nothing: it is itself.
        {"z*\\", "67trailing\n"},
        {"z\\", "67trailing\n"},
        // The directory part is taken literally, backslash and all.
        {"a\\b/*.txt", "67inner\n"},
        {"a\\b/x.txt", "67inner\n"},
    };
    for (const QuotingCase& quoting : cases) {
        SCOPED_TRACE(std::string("pattern ") + quoting.pattern);
        ExpectRun(ToolRun(directory, {"k=", quoting.pattern}), quoting.expected_output, 0);
    }
}

// --- Entries named alone ------------------------------------------------

TEST_F(EndToEnd, NamedDeviceIsRead)
{
    SKIP_ON_WINDOWS("/dev/stdin");
    ProgramRun run = ToolRun(MakeCaseDirectory({}), {"k=", "/dev/stdin"});
    run.standard_input_bytes = "k=1234567v\nno key here\n";
    ExpectRun(run, "67v\n", 0);
}

// --- A terminal as standard output -------------------------------------

// How long a tail may take to reach the terminal once its line is fed.
constexpr std::chrono::milliseconds TAIL_ARRIVAL_LIMIT = 3s;

// Reads from `terminal` until `received` ends with `expected`, or the time
// runs out. Returns whether it came.
bool AwaitTerminalOutput(int terminal, const std::string& expected, std::string& received)
{
    const auto deadline = std::chrono::steady_clock::now() + TAIL_ARRIVAL_LIMIT;
    while (!received.ends_with(expected)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable = {terminal, POLLIN, 0};
        if (poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char block[4096];
        const ssize_t got = read(terminal, block, sizeof block);
        if (got > 0)
            received.append(block, static_cast<std::size_t>(got));
    }
    return true;
}

// On a terminal each tail is written when it is found, not when the output
// buffer fills or the run ends: the tool reads /dev/stdin, a FIFO that the
// test feeds one line at a time, and each line's tail must reach the
// terminal while the tool still waits for the next line.
TEST_F(EndToEnd, EachTailReachesATerminalAtOnce)
{
    SKIP_ON_WINDOWS("A pseudo-terminal");
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string follower_path = ptsname(terminal);
    // Held open by the test, so that the terminal stays up around the run;
    // raw, so that the tool's bytes pass unchanged (no LF to CR LF).
    const int follower = open(follower_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(follower, 0) << follower_path << ": " << std::strerror(errno);
    termios mode;
    ASSERT_EQ(tcgetattr(follower, &mode), 0);
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(follower, TCSANOW, &mode), 0);

    const std::string directory = MakeCaseDirectory({});
    const std::string input = directory + "/input";
    ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
    ProgramRun run = ToolRun(directory, {"k=", "/dev/stdin"});
    run.standard_input_path = input;
    run.standard_output_path = follower_path;
    ProgramResult result;
    std::thread tool([&] { result = RunProgram(run); });

    // The FIFO opens for writing once the tool has it open for reading.
    int feed = -1;
    const auto deadline = std::chrono::steady_clock::now() + RUN_TIME_LIMIT;
    while (feed < 0 && std::chrono::steady_clock::now() < deadline) {
        feed = open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (feed < 0)
            std::this_thread::sleep_for(10ms);
    }
    std::string received;
    std::string expected;
    if (feed >= 0) {
        for (const char* key : {"first", "second", "third"}) {
            SCOPED_TRACE(std::string("tail of the line ") + key);
            const std::string line = KeyedLine(key);
            ASSERT_EQ(write(feed, line.data(), line.size()), static_cast<ssize_t>(line.size()));
            expected += "67" + std::string(key) + "\n";
            if (!AwaitTerminalOutput(terminal, "67" + std::string(key) + "\n", received)) {
                ADD_FAILURE() << "not on the terminal while the tool runs; so far: " << received;
                break;
            }
        }
        close(feed);
    } else {
        ADD_FAILURE() << "the tool never opened its standard input";
    }
    tool.join();
    AwaitTerminalOutput(terminal, expected, received);
    close(follower);
    close(terminal);

    ASSERT_TRUE(result.started && !result.timed_out && result.terminating_signal == 0)
        << DescribeEnd(result, run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(result.standard_error, "");
}

// --- A listing that breaks off -------------------------------------------

// The entries that the first `count` reads of the listing give, "." and ".."
// counted among them, as this process reads the same unchanged directory.
std::vector<std::string> FirstListedNames(const std::string& directory, int count)
{
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr)
        return names;
    for (int i = 0; i < count; ++i) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        names.emplace_back(entry->d_name);
    }
    closedir(listing);
    return names;
}

// A listing that breaks off after an entry that the pattern matches gives
// status 1, the tails of the entries read before it written; one that
// breaks off before any gives 0.
TEST_F(EndToEnd, ListingErrorKeepsTheTailsWrittenAndGivesStatusOne)
{
    SKIP_WITHOUT_PRELOAD();
    const std::vector<std::string> files = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"};
    std::vector<FixtureEntry> entries;
    std::string all_tails;
    for (const std::string& file : files) {
        entries.push_back({file, KeyedLine(file)});
        all_tails += "67" + file + "\n";
    }
    const std::string directory = MakeCaseDirectory(entries);
    const int listed_entries = static_cast<int>(files.size()) + 2;  // with "." and ".."

    auto run_failing_after = [&](std::optional<int> fail_after) {
        ProgramRun run = ToolRun(directory, {"k=", "*.txt"}, PreloadableToolCommand());
        run.extra_environment = {{"LD_PRELOAD", READDIR_FAILURE_SHIM}};
        if (fail_after)
            run.extra_environment.emplace_back("PLUCK_TEST_READDIR_FAIL_AFTER",
                                               std::to_string(*fail_after));
        return run;
    };

    {
        SCOPED_TRACE("the shim loaded, no failure asked for");
        ExpectRun(run_failing_after(std::nullopt), all_tails, 0);
    }
    {
        // Before any entry matched, the search cannot start: status 0, as
        // when the platform's search fails at its first call.
        SCOPED_TRACE("error before the first entry");
        ExpectRun(run_failing_after(0), "", 0);
    }
    {
        SCOPED_TRACE("error in place of the end of the listing");
        ExpectRun(run_failing_after(listed_entries), all_tails, 1);
    }
    {
        // The listing's own order decides which entries come before the
        // error; they are then visited in byte order.
        constexpr int READS_BEFORE_ERROR = 4;  // leaves 2 to 4 of the 6 files
        SCOPED_TRACE("error in the middle of the listing");
        std::vector<std::string> read = FirstListedNames(directory, READS_BEFORE_ERROR);
        ASSERT_EQ(read.size(), static_cast<std::size_t>(READS_BEFORE_ERROR));
        std::erase_if(read, [](const std::string& name) { return name == "." || name == ".."; });
        std::sort(read.begin(), read.end());
        ASSERT_GE(read.size(), 2u);
        std::string expected;
        for (const std::string& name : read)
            expected += "67" + name + "\n";
        ExpectRun(run_failing_after(READS_BEFORE_ERROR), expected, 1);
    }
}

// A read that returns less than asked in the middle of a file (some file
// systems do) is not the file's end, nor is a short read past a size that
// fstat under-reports (/proc says 0 for every file): the tool reads on
// until a read returns nothing, unless the read stopped exactly at the size
// the file had when it was opened.
TEST_F(EndToEnd, ShortReadsInTheMiddleOfAFileLoseNothing)
{
    SKIP_WITHOUT_PRELOAD();
    std::string content;
    std::string tails;
    for (int line = 0; line < 20000; ++line) {
        content += KeyedLine(std::to_string(line));
        tails += "67" + std::to_string(line) + "\n";
    }
    const std::string directory = MakeCaseDirectory({{"a.log", content}, {"b.log", content}});
    struct ReadCase {
        const char* read_limit;
        const char* reported_size;  // nullptr: the true size
    };
    const std::vector<ReadCase> cases = {
        {"1", nullptr}, {"1000", nullptr}, {"65537", nullptr},
        {"1000", "0"}, {"1000", "1500"}, {nullptr, "0"},
        // Short reads that stop exactly at a reported size smaller than the
        // content: the end is the read that returns 0, never a size.
        {"1000", "2000"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(std::string("reads of at most ") + (c.read_limit ? c.read_limit : "any") +
                     " bytes, size reported as " + (c.reported_size ? c.reported_size : "it is"));
        ProgramRun run = ToolRun(directory, {"k=", "*.log"}, PreloadableToolCommand());
        run.extra_environment = {{"LD_PRELOAD", SHORT_READ_SHIM}};
        if (c.read_limit != nullptr)
            run.extra_environment.emplace_back("PLUCK_TEST_READ_LIMIT", c.read_limit);
        if (c.reported_size != nullptr)
            run.extra_environment.emplace_back("PLUCK_TEST_REPORTED_SIZE", c.reported_size);
        ExpectRun(run, tails + tails, 0);
    }
}

}  // namespace
