// Threads kept for the run, that take on one job at a time: the scan's
// workers on the ranges of a large file. Starting a thread costs its stack's
// mapping, a clone and, as it ends, an unmapping that every CPU of the
// process takes part in; a folder of files split one after another paid that
// for each, and each worker's buffers were had and given back again (their
// pages faulted in anew). A pool's threads and their buffers are had once,
// by the first job that wants them, and sleep between jobs.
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

namespace ring {

using PoolThread = std::uintptr_t;

// Starts `body(argument)` on a new thread, the pool's `place`-th (0, 1, ...):
// where the build places threads, the pool's begin on CPUs apart; false,
// nothing started, where no thread can be had.
bool StartPoolThread(void (*body)(void*), void* argument, std::size_t place, PoolThread* thread);
void JoinPoolThread(PoolThread thread);

class WorkerPool {
public:
    // What each thread of a job runs: `scratch` is a buffer of the thread's
    // own, of at least the job's scratch bytes.
    using Job = void (*)(void* context, char* scratch);

    WorkerPool() = default;
    ~WorkerPool() { Stop(); }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Has up to `workers` threads run job(context, scratch) once each,
    // starting threads where the pool has fewer, and giving each a scratch
    // buffer of `scratch_bytes` where its own is smaller (had here, in the
    // caller's thread). Returns how many threads run it: fewer where no
    // more threads or buffers could be had, 0 where none. One job at a
    // time: the caller ends each with Finish, even one that no thread took.
    std::size_t Begin(Job job, void* context, std::size_t workers, std::size_t scratch_bytes);

    // Waits until every thread of the job has returned from it.
    void Finish();

    // Ends every thread, between jobs; a later Begin starts them anew.
    void Stop();

    // The threads the pool has (started, not yet stopped).
    std::size_t Threads();

private:
    struct Worker {
        WorkerPool* pool = nullptr;
        std::size_t index = 0;
        PoolThread thread = 0;
        std::unique_ptr<char[]> scratch;
        std::size_t scratch_bytes = 0;
        std::uint64_t done_job = 0;  // the last job it ran
    };

    static void Main(void* argument);
    void Work(Worker& worker);

    std::mutex lock_;
    std::condition_variable wake_;      // the threads: a job, or the stop
    std::condition_variable finished_;  // Finish: the job's last thread is done
    std::vector<std::unique_ptr<Worker>> workers_;
    Job job_ = nullptr;
    void* context_ = nullptr;
    std::uint64_t job_number_ = 0;  // of the last job begun, from 1
    std::size_t taking_ = 0;        // workers [0, taking_) run it
    std::size_t running_ = 0;       // of them, those not done with it
    bool stop_ = false;
};

}  // namespace ring
