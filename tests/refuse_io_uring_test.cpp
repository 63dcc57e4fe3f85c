// The launcher that refuses io_uring (refuse_io_uring.cpp), which the suites
// and the benchmark use to run the tool on its path without io_uring: a
// child started through it gets ENOSYS from the three io_uring calls, and
// the same child started without it reaches the kernel's io_uring code.
//
// The child is this test program itself, run with PROBE_ARGUMENT: it makes
// the three calls and prints the errno of each.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "run_program.h"

namespace {

constexpr const char* PROBE_ARGUMENT = "--probe-io-uring";

// Each call's errno, or 0 when it succeeded. The arguments are ones the
// kernel rejects once the call has reached io_uring (a null parameter block,
// descriptor -1), so no ring is ever made.
int Probe()
{
    auto error_of = [](long result) { return result < 0 ? errno : 0; };
    const int setup = error_of(syscall(__NR_io_uring_setup, 1, nullptr));
    const int enter = error_of(syscall(__NR_io_uring_enter, -1, 1, 0, 0, nullptr, 0));
    const int register_ = error_of(syscall(__NR_io_uring_register, -1, 0, nullptr, 0));
    std::printf("setup=%d enter=%d register=%d\n", setup, enter, register_);
    return 0;
}

std::string SelfPath()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

std::string AllRefused()
{
    return "setup=" + std::to_string(ENOSYS) + " enter=" + std::to_string(ENOSYS)
           + " register=" + std::to_string(ENOSYS) + "\n";
}

struct LaunchCase {
    const char* name;
    bool through_shell;  // launcher -> /bin/sh -> forked probe: the filter is inherited
};

void PrintTo(const LaunchCase& launch, std::ostream* stream) { *stream << launch.name; }

class RefusedThroughLauncher : public ::testing::TestWithParam<LaunchCase> {};

TEST_P(RefusedThroughLauncher, EveryIoUringCallFailsWithEnosys)
{
    const std::string self = SelfPath();
    ASSERT_FALSE(self.empty());
    ProgramRun run;
    run.executable = REFUSE_IO_URING;
    if (GetParam().through_shell)
        run.arguments = {"refuse_io_uring", "/bin/sh", "-c", "\"$0\" \"$1\" | cat", self, PROBE_ARGUMENT};
    else
        run.arguments = {"refuse_io_uring", self, PROBE_ARGUMENT};
    const ProgramResult result = RunProgram(run);
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_status, 0) << DescribeEnd(result, run) << "\n" << result.standard_error;
    EXPECT_EQ(result.standard_output, AllRefused());
    EXPECT_EQ(result.standard_error, "");
}

INSTANTIATE_TEST_SUITE_P(Launches, RefusedThroughLauncher,
                         ::testing::Values(LaunchCase{"Direct", false}, LaunchCase{"ThroughShell", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without this half the first could pass on a kernel that refuses io_uring
// anyway, and prove nothing about the launcher.
TEST(RefuseIoUring, WithoutTheLauncherTheCallsReachIoUring)
{
    std::ifstream disabled_file("/proc/sys/kernel/io_uring_disabled");
    int disabled = 0;
    if (disabled_file >> disabled && disabled != 0)
        GTEST_SKIP() << "io_uring is disabled on this kernel (io_uring_disabled=" << disabled << ")";
    ProgramRun run;
    run.executable = SelfPath();
    run.arguments = {run.executable, PROBE_ARGUMENT};
    const ProgramResult result = RunProgram(run);
    ASSERT_TRUE(result.started) << result.failure;
    ASSERT_EQ(result.exit_status, 0) << DescribeEnd(result, run);
    if (!disabled_file.is_open() && result.standard_output == AllRefused())
        GTEST_SKIP() << "this kernel has no io_uring";
    // Which errno each call gives past the entry differs between kernel
    // versions (register checks its opcode before the descriptor); only
    // ENOSYS would mean the call never reached io_uring.
    int setup = 0, enter = 0, register_ = 0;
    ASSERT_EQ(std::sscanf(result.standard_output.c_str(), "setup=%d enter=%d register=%d", &setup, &enter,
                          &register_),
              3)
        << result.standard_output;
    EXPECT_NE(setup, ENOSYS);
    EXPECT_NE(enter, ENOSYS);
    EXPECT_NE(register_, ENOSYS);
}

TEST(RefuseIoUring, ArgumentsAndStatusPassThrough)
{
    ProgramRun run;
    run.executable = REFUSE_IO_URING;
    run.arguments = {"refuse_io_uring", "sh", "-c", "printf '%s|' \"$@\"; exit 3", "sh", "a b", "", "c"};
    const ProgramResult result = RunProgram(run);
    ASSERT_TRUE(result.started) << result.failure;
    EXPECT_EQ(result.exit_status, 3) << DescribeEnd(result, run);
    EXPECT_EQ(result.standard_output, "a b||c|");
}

TEST(RefuseIoUring, ProgramThatCannotRunIsStatus127)
{
    for (const auto& arguments : {std::vector<std::string>{"refuse_io_uring"},
                                  std::vector<std::string>{"refuse_io_uring", "/nonexistent/program"}}) {
        ProgramRun run;
        run.executable = REFUSE_IO_URING;
        run.arguments = arguments;
        const ProgramResult result = RunProgram(run);
        ASSERT_TRUE(result.started) << result.failure;
        EXPECT_EQ(result.exit_status, 127) << arguments.size() << " arguments: " << DescribeEnd(result, run);
        EXPECT_NE(result.standard_error, "") << arguments.size() << " arguments";
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], PROBE_ARGUMENT) == 0)
        return Probe();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
