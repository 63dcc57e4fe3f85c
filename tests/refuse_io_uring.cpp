// refuse_io_uring PROGRAM ARGUMENT...
//
// Runs PROGRAM (looked up in PATH when it has no slash) with io_uring refused
// the way a container's seccomp profile refuses it: io_uring_setup,
// io_uring_enter and io_uring_register fail with ENOSYS, every other system
// call goes through. The filter cannot be lifted and is inherited across
// fork and exec, so a shell or a benchmark harness started through this
// launcher passes it on to everything it runs. Returns 127 when the filter
// cannot be installed or PROGRAM cannot be run, with one line on standard
// error; otherwise it is PROGRAM.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// A system call number means a different call under another ABI, so the
// filter first checks that the call comes through the one it was built for.
#if defined(__x86_64__)
constexpr unsigned NATIVE_ARCHITECTURE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_ARCHITECTURE = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr unsigned NATIVE_ARCHITECTURE = AUDIT_ARCH_I386;
#elif defined(__arm__)
constexpr unsigned NATIVE_ARCHITECTURE = AUDIT_ARCH_ARM;
#else
#error "refuse_io_uring: no audit architecture for this CPU"
#endif

// x32 calls arrive as x86-64 with this bit set in the number; none of the
// programs run here use that ABI, so such a call is treated as foreign.
constexpr unsigned X32_SYSCALL_BIT = 0x40000000;
constexpr int CANNOT_RUN_STATUS = 127;  // the shell's "command not found"

int InstallFilter()
{
    constexpr unsigned ARCHITECTURE_OFFSET = offsetof(seccomp_data, arch);
    constexpr unsigned NUMBER_OFFSET = offsetof(seccomp_data, nr);
    // BPF_JUMP(test, value, skip if true, skip if false): the skips count
    // the instructions jumped over.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, ARCHITECTURE_OFFSET),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCHITECTURE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, NUMBER_OFFSET),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_enter, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_register, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    sock_fprog filter = {static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // Without this an unprivileged process may not install a filter; it also
    // keeps a set-user-ID program from running under one.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: refuse_io_uring PROGRAM [ARGUMENT...]\n");
        return CANNOT_RUN_STATUS;
    }
    if (InstallFilter() != 0) {
        std::fprintf(stderr, "refuse_io_uring: seccomp filter: %s\n", std::strerror(errno));
        return CANNOT_RUN_STATUS;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "refuse_io_uring: %s: %s\n", argv[1], std::strerror(errno));
    return CANNOT_RUN_STATUS;
}
