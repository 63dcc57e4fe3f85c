// The slot ring's wait and wake on Windows (threads/wait_wake.h):
// WaitOnAddress and WakeByAddressAll (Windows 8 and later; the
// Synchronization library), the process-private analogue of a futex.
#include "threads/wait_wake.h"

#include <windows.h>

namespace threads {

void WaitWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected)
{
    static_assert(sizeof(word) == sizeof(expected), "the word is waited on as its 4 bytes");
    WaitOnAddress(reinterpret_cast<volatile void*>(&word), &expected, sizeof(expected), INFINITE);
}

void WakeAll(std::atomic<std::uint32_t>& word)
{
    WakeByAddressAll(reinterpret_cast<void*>(&word));
}


}  // namespace threads
