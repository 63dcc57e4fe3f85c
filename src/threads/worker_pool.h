// Threads kept for the run, that take on jobs: on POSIX the listing's
// workers, the prefetch's readers and the workers on the ranges of a large
// file are jobs of one pool; on Windows the prefetch's readers. Starting a
// thread costs its stack's mapping, a clone and, as it ends, an unmapping
// that every CPU of the process takes part in, and a worker's buffers cost
// their pages' faults: a folder of files split one after another would pay
// both for each (row mid-10mib). A pool's threads and their buffers are had
// once, by the first job that wants them, and sleep between jobs.
//
// Several jobs may run at once (the readers run through a split of the
// file the walk is on): each takes threads that run no other job, and the
// pool starts more where it has too few, so that no job waits for
// another's threads.
//
// The pool knows nothing of the platform but the start and the join of a
// thread (StartPoolThread, JoinPoolThread), which each build defines with
// the tool's own stack; on POSIX with every signal blocked, so that a
// signal meant for the process reaches the walk's thread as it would with
// one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace threads {

using PoolThread = std::uintptr_t;

// Starts `body(argument)` on a new thread, the pool's `place`-th (0, 1, ...):
// where the build places threads, the pool's begin on CPUs apart; false,
// nothing started, where no thread can be had.
bool StartPoolThread(void (*body)(void*), void* argument, std::size_t place, PoolThread* thread);
void JoinPoolThread(PoolThread thread);

class WorkerPool;

// One job on a pool: its caller's, from Begin until Finish has returned.
class PoolJob {
public:
    PoolJob() = default;
    PoolJob(const PoolJob&) = delete;
    PoolJob& operator=(const PoolJob&) = delete;

private:
    friend class WorkerPool;
    void (*job_)(void* context, char* scratch) = nullptr;
    void* context_ = nullptr;
    std::size_t running_ = 0;  // of its threads, those not done with it
};

class WorkerPool {
public:
    // What each thread of a job runs: `scratch` is a buffer of the thread's
    // own, of at least the job's scratch bytes.
    using Job = void (*)(void* context, char* scratch);

    WorkerPool() = default;
    ~WorkerPool() { Stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Has up to `workers` threads that run no other job run
    // job(context, scratch) once each, as `run`, starting threads where the
    // pool has too few, and giving each a scratch buffer of
    // `scratch_bytes` where its own is smaller (had here, in the caller's
    // thread). Returns how many threads run it: fewer where no more
    // threads or buffers could be had, 0 where none. The caller ends each
    // job that a thread took with Finish before `run` goes (for one that
    // none took, Finish returns at once).
    std::size_t Begin(PoolJob& run, Job job, void* context, std::size_t workers, std::size_t scratch_bytes);

    // Waits until every thread of `run` has returned from it.
    void Finish(PoolJob& run);

    // Ends every thread that runs no job; a later Begin starts threads anew.
    void Stop();

    // Of the threads the pool has (started, not yet stopped), those that
    // run no job.
    std::size_t IdleThreads();
    // All it has: for the tests, which the tool decides nothing by.
    std::size_t Threads();

private:
    struct Worker {
        WorkerPool* pool = nullptr;
        std::size_t place = 0;
        PoolThread thread = 0;
        std::unique_ptr<char[]> scratch;
        std::size_t scratch_bytes = 0;
        PoolJob* run = nullptr;  // the job it is given, until it is done with it
        bool stop = false;       // set only while it runs no job
    };

    static void Main(void* argument);
    void Work(Worker& worker);
    // Gives `worker` a scratch buffer of `bytes` at least; false where none
    // can be had. Under the lock.
    static bool Ready(Worker& worker, std::size_t bytes);

    std::mutex lock_;
    std::condition_variable wake_;      // the threads: a job, or the stop
    std::condition_variable finished_;  // Finish: a job's last thread is done
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace threads
