// The one thing the slot ring asks of the platform: sleeping on a 32-bit
// word until it changes, and waking whoever sleeps on it. Linux: a private
// futex (posix/system/wait_wake.cpp); Windows: WaitOnAddress and WakeByAddressAll
// (windows/system/wait_wake.cpp); any other system: a yield, so that a wait turns
// into a slow spin and never sleeps past a change.
#pragma once

#include <atomic>
#include <cstdint>

namespace threads {

// Sleeps while `word` holds `expected`. May return early, or at once where
// the word holds anything else: the caller looks again.
void WaitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected);

// Wakes every thread asleep on `word` in WaitWhile.
void WakeAll(std::atomic<std::uint32_t>& word);


// One turn of a spin: the processor's pause, where it has one.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace threads
