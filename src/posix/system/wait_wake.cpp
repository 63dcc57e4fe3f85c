// The slot ring's wait and wake on POSIX (threads/wait_wake.h): a private
// futex on Linux, a yield elsewhere.
#include "threads/wait_wake.h"

#include <sched.h>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#endif

namespace threads {

void WaitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected)
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
#else
    (void)word;
    (void)expected;
    sched_yield();
#endif
}

void WakeAll(std::atomic<std::uint32_t>& word)
{
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#else
    (void)word;
#endif
}


}  // namespace threads
