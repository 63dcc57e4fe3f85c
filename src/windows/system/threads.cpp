// Starting the pool's threads on Windows (threads/worker_pool.h): a stack of
// the tool's own size, reserved, not committed.
#include <windows.h>

#include <new>

#include "threads/worker_pool.h"
#include "threads/thread_stack.h"

namespace {

// CreateThread hands its thread a single pointer, so body and argument travel together in one heap
// block.
struct PoolStart {
    void (*body)(void*);
    void* argument;
};

DWORD WINAPI PoolThreadMain(LPVOID argument)
{
    // Copied out and freed first, so that the block is gone before the body runs, however long
    // that takes.
    const PoolStart start = *static_cast<PoolStart*>(argument);
    delete static_cast<PoolStart*>(argument);
    start.body(start.argument);
    return 0;
}

}  // namespace

namespace threads {

static_assert(sizeof(HANDLE) <= sizeof(PoolThread), "a thread's handle fits the pool's");

bool StartPoolThread(void (*body)(void*), void* argument, std::size_t /*place*/, PoolThread* thread)
{
    auto* start = new (std::nothrow) PoolStart{body, argument};
    if (start == nullptr)
        return false;
    HANDLE handle =
        CreateThread(nullptr, THREAD_STACK_BYTES, PoolThreadMain, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == nullptr) {
        // No thread exists to free the block, so it is freed here; `*thread` stays unset.
        delete start;
        return false;
    }
    *thread = reinterpret_cast<PoolThread>(handle);
    return true;
}

void JoinPoolThread(PoolThread thread)
{
    const auto handle = reinterpret_cast<HANDLE>(thread);
    // The handle is closed after the wait, so a thread is joined only once.
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
}

}  // namespace threads
