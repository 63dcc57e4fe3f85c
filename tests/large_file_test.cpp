// The built program on a sparse file of more than 4 GiB, with lines just past
// 2 GiB and 4 GiB: offsets and sizes that a 32-bit signed or unsigned count
// cannot hold. A 32-bit build without 64-bit file offsets fails to open such
// a file (EOVERFLOW), skips it and writes nothing.
//
// PLUCK_COMMAND, when set, is the command under test as a whitespace-separated
// prefix (the i686 build); otherwise the POSIX build of this tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t GIB = std::int64_t{1} << 30;
constexpr std::int64_t MIB = std::int64_t{1} << 20;
// Reading 4 GiB of holes takes some 6 s on the i686 build here, and the
// sanitizer build is slower.
constexpr std::chrono::milliseconds LARGE_RUN_TIME_LIMIT = 180s;

std::vector<std::string> ToolCommand()
{
    return CommandFromEnvironment("PLUCK_COMMAND", {PLUCK_DEFAULT_COMMAND});
}

class LargeFile : public TemporaryDirectoryTest {};

TEST_F(LargeFile, LinesPastTwoAndFourGiBAreRead)
{
    struct Line {
        std::int64_t offset;
        std::string text;
    };
    // Each line after the first starts behind a line feed of its own, so
    // that it begins a piece whatever the NUL bytes of the holes before it.
    const std::vector<Line> lines = {
        {0, KeyedLine("start")},
        {2 * GIB + MIB, std::string(1, '\n') + KeyedLine("past-2-GiB")},
        {4 * GIB + MIB, std::string(1, '\n') + KeyedLine("past-4-GiB")},
    };
    const std::string directory = NewCaseDirectory();
    const std::string path = directory + "/big.log";
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0) << path;
    for (const Line& line : lines)
        ASSERT_EQ(pwrite(descriptor, line.text.data(), line.text.size(), line.offset),
                  static_cast<ssize_t>(line.text.size()))
            << "cannot write at " << line.offset;
    ASSERT_EQ(close(descriptor), 0);

    ProgramRun run;
    run.arguments = ToolCommand();
    run.executable = run.arguments.front();
    run.arguments.insert(run.arguments.end(), {"k=", "*.log"});
    run.working_directory = directory;
    run.time_limit = LARGE_RUN_TIME_LIMIT;
    const ProgramResult result = RunProgram(run);
    ASSERT_TRUE(result.started && !result.timed_out && result.terminating_signal == 0)
        << DescribeEnd(result, run);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.standard_output, "67start\n67past-2-GiB\n67past-4-GiB\n");
    EXPECT_EQ(result.standard_error, "");
}

}  // namespace
