// Starting the tool's threads on POSIX: the prefetch's readers and the
// scan's workers.
#pragma once

#include <pthread.h>

#include <cstddef>

// Starts `body(argument)` on a new thread with a stack of
// THREAD_STACK_BYTES (thread_stack.h) and every signal blocked, so that a
// signal meant for the process reaches the walk's thread as it would with
// one thread (a thread unblocks what it must take itself). `place`: the
// thread's place among those its caller starts together (0, 1, ...); they
// begin on the CPUs the process may use one after another, from the one
// after the caller's, and the kernel moves them freely from there. Returns
// false, nothing started, where no thread can be had.
bool StartThread(pthread_t* thread, void* (*body)(void*), void* argument, std::size_t place);
