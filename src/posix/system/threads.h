// Starting the tool's threads on POSIX: every thread beside the walk's is
// one of a pool's (threads/worker_pool.h), the tool's own.
#pragma once

#include "threads/worker_pool.h"

// The tool's pool, kept for the run: the listing's workers, the prefetch's
// readers and the workers on the ranges of a large file are jobs of it, so
// that the threads one job started take the next, and a job that runs
// beside another gets threads of its own. Each thread has a stack of
// THREAD_STACK_BYTES (threads/thread_stack.h) and every signal blocked, so that a
// signal meant for the process reaches the walk's thread as it would with
// one thread (a thread unblocks what it must take itself); the threads a
// job starts begin on the CPUs the process may use one after another, from
// the one after the starter's, and the kernel moves them freely from there.
// Its threads share the walk's descriptor table until a job makes the
// thread's its own (entry_open.h); each job reaches its files accordingly.
threads::WorkerPool& ToolPool();

// The calling thread is named `name` (as /proc and perf show it) while this
// lives, a pool's thread's name again after: a job's threads show what
// they do.
class ThreadNamed {
public:
    explicit ThreadNamed(const char* name);
    ~ThreadNamed();
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;
};
