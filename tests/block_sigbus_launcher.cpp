// block_sigbus_launcher PROGRAM ARGUMENT...
//
// Runs PROGRAM in its place with SIGBUS blocked in the signal mask, as a
// supervisor or a language runtime that blocks signals before it starts a
// child leaves it: the mask is inherited across the exec.
#include <csignal>

#include <unistd.h>

int main(int argc, char** argv)
{
    constexpr int CANNOT_RUN_STATUS = 127;  // the shell's "command not found"
    if (argc < 2)
        return CANNOT_RUN_STATUS;
    sigset_t bus_error;
    sigemptyset(&bus_error);
    sigaddset(&bus_error, SIGBUS);
    if (sigprocmask(SIG_BLOCK, &bus_error, nullptr) != 0)
        return CANNOT_RUN_STATUS;
    execv(argv[1], argv + 1);
    return CANNOT_RUN_STATUS;
}
