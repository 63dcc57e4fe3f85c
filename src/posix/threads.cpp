/*
 * Creates a thread with a fixed stack size, reporting any failed setup step as false.
 */
#include "posix/threads.h"

#include <csignal>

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
        // A new thread inherits its creator's mask, so blocking must come before the create; the
        // caller's own mask returns afterwards, even when creation fails.
        pthread_sigmask(SIG_SETMASK, &all, &before);
        started = pthread_create(thread, &attributes, body, argument) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return started;
}
