// peak_resident_launcher REPORT PROGRAM ARGUMENT...
//
// Runs PROGRAM with the arguments and this process's standard streams, then
// writes the peak resident set of PROGRAM in KiB to the file REPORT and ends
// as PROGRAM ended: with its status, or by the same signal.
//
// Why a launcher: a process forked from a large one starts with a copy of
// the large one's memory, and the kernel counts that copy in the peak that
// wait4 reports even after the exec. Forked from this small program, the
// program's peak is its own.
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    constexpr int CANNOT_RUN_STATUS = 127;  // the shell's "command not found"
    if (argc < 3)
        return CANNOT_RUN_STATUS;
    const pid_t child = fork();
    if (child < 0)
        return CANNOT_RUN_STATUS;
    if (child == 0) {
        execv(argv[2], argv + 2);
        _exit(CANNOT_RUN_STATUS);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return CANNOT_RUN_STATUS;

    char report[32];
    const int length = std::snprintf(report, sizeof report, "%ld\n", usage.ru_maxrss);
    const int descriptor = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (descriptor < 0 || write(descriptor, report, static_cast<std::size_t>(length)) != length)
        return CANNOT_RUN_STATUS;
    close(descriptor);

    if (WIFSIGNALED(status)) {
        std::signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : CANNOT_RUN_STATUS;
}
