#include "posix/system/threads.h"

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <new>

#include "threads/worker_pool.h"
#include "threads/thread_stack.h"

namespace {

// The kernel queues a new thread on its creator's CPU at times, with
// another CPU of the process idle, and leaves it there until the idle CPU
// pulls it: tens of milliseconds, the whole run of a folder of logs, the
// reader and the walk sharing one CPU all along (row mid-2cpu). So
// `thread` is moved to the CPU `place` after the caller's among those the
// process may use, and then let go on all of them again: it starts where
// it has a CPU to itself if there is one, and the kernel balances it as any
// thread from there. Where either call fails the thread is left where the
// kernel put it.
void SpreadFromHere(pthread_t thread, std::size_t place)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    const int count = CPU_COUNT(&allowed);
    const int here = sched_getcpu();
    if (count < 2 || here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed))
        return;
    std::size_t steps = 1 + place % static_cast<std::size_t>(count);
    int target = here;
    while (steps > 0) {
        target = (target + 1) % CPU_SETSIZE;
        if (CPU_ISSET(target, &allowed))
            --steps;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(target, &one);
    if (pthread_setaffinity_np(thread, sizeof one, &one) == 0)
        pthread_setaffinity_np(thread, sizeof allowed, &allowed);
}

// Starts `body(argument)` on a new thread with the tool's stack and every
// signal blocked; `place`: the thread's among those its caller starts
// (SpreadFromHere). False, nothing started, where no thread can be had.
bool StartThread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t place)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attributes, THREAD_STACK_BYTES) == 0) {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        started = pthread_create(thread, &attributes, body, argument) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    pthread_attr_destroy(&attributes);
    if (started)
        SpreadFromHere(*thread, place);
    return started;
}

struct PoolStart {
    void (*body)(void*);
    void* argument;
};

// The name of a pool's thread between jobs and on a range's job, as /proc
// and perf show it.
constexpr char POOL_THREAD_NAME[] = "pluck-worker";

void* PoolThreadMain(void* argument)
{
    pthread_setname_np(pthread_self(), POOL_THREAD_NAME);
    const PoolStart start = *static_cast<PoolStart*>(argument);
    delete static_cast<PoolStart*>(argument);
    start.body(start.argument);
    return nullptr;
}

}  // namespace

threads::WorkerPool& ToolPool()
{
    static threads::WorkerPool pool;
    return pool;
}

ThreadNamed::ThreadNamed(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

ThreadNamed::~ThreadNamed()
{
    pthread_setname_np(pthread_self(), POOL_THREAD_NAME);
}

namespace threads {

static_assert(sizeof(pthread_t) <= sizeof(PoolThread), "a thread's handle fits the pool's");

bool StartPoolThread(void (*body)(void*), void* argument, std::size_t place, PoolThread* thread)
{
    auto* start = new (std::nothrow) PoolStart{body, argument};
    pthread_t handle;
    if (start == nullptr || !StartThread(&handle, PoolThreadMain, start, place)) {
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

}  // namespace threads
