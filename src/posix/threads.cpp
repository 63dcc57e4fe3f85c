/*
 * Runs a pool's jobs on pthreads: StartPoolThread hands body and argument over in a heap
 * PoolStart, which PoolThreadMain unpacks on the new thread, and JoinPoolThread waits for its end.
 */
#include "posix/threads.h"

#include <csignal>
#include <new>

#include "ring/worker_pool.h"
#include "thread_stack.h"

bool StartThread(pthread_t* thread, void* (*body)(void*), void* argument)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES) == 0) {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        // A new thread inherits its creator's mask, so everything is blocked before pthread_create
        // and the caller's own mask put back after, whether or not it succeeded.
        pthread_sigmask(SIG_SETMASK, &all, &before);
        started = pthread_create(thread, &attributes, body, argument) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return started;
}

namespace {

struct PoolStart {
    void (*body)(void*);
    void* argument;
};

void* PoolThreadMain(void* argument)
{
    const PoolStart start = *static_cast<PoolStart*>(argument);
    // Copied and freed first, so the block is not held while body runs.
    delete static_cast<PoolStart*>(argument);
    start.body(start.argument);
    return nullptr;
}

}  // namespace

namespace ring {

static_assert(sizeof(pthread_t) <= sizeof(PoolThread), "a thread's handle fits the pool's");

bool StartPoolThread(void (*body)(void*), void* argument, PoolThread* thread)
{
    auto* start = new (std::nothrow) PoolStart{body, argument};
    pthread_t handle;
    if (start == nullptr || !StartThread(&handle, PoolThreadMain, start)) {
        // No thread took ownership here; once one starts, it alone frees start.
        delete start;
        return false;
    }
    *thread = static_cast<PoolThread>(handle);
    return true;
}

void JoinPoolThread(PoolThread thread)
{
    pthread_join(static_cast<pthread_t>(thread), nullptr);
}

}  // namespace ring
