/*
 * Runs one job at a time on threads that sleep between jobs. Begin publishes the job under lock_
 * and wakes the threads, Work runs it unlocked and counts down running_, and Finish waits for that
 * count to reach zero. Each Begin needs its Finish before the next Begin or Stop.
 */
#include "ring/worker_pool.h"

#include <new>
#include <utility>

namespace ring {

std::size_t WorkerPool::Begin(Job job, void* context, std::size_t workers, std::size_t scratch_bytes)
{
    std::unique_lock<std::mutex> hold(lock_);
    stop_ = false;
    job_ = job;
    context_ = context;
    ++job_number_;
    // Buffers first, for the threads there: a sleeping thread touches
    // nothing of its own.
    std::size_t ready = 0;
    while (ready < workers) {
        if (ready == workers_.size()) {
            std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
            if (worker == nullptr)
                break;
            worker->pool = this;
            worker->index = ready;
            // One behind, so the new thread sees this job as not yet run: for job 3 it starts at
            // 2.
            worker->done_job = job_number_ - 1;
            try {
                // The slot comes before the thread, so no push_back can throw once a thread is
                // running.
                workers_.push_back(nullptr);
            } catch (...) {
                break;
            }
            if (!StartPoolThread(Main, worker.get(), ready, &worker->thread)) {
                workers_.pop_back();
                break;
            }
            workers_.back() = std::move(worker);
        }
        Worker& worker = *workers_[ready];
        if (worker.scratch_bytes < scratch_bytes) {
            worker.scratch.reset();
            // Zeroed so that a failed allocation leaves no stale size, and a later Begin tries
            // again.
            worker.scratch_bytes = 0;
            worker.scratch.reset(new (std::nothrow) char[scratch_bytes]);
            if (worker.scratch == nullptr)
                break;
            worker.scratch_bytes = scratch_bytes;
        }
        ++ready;
    }
    // New threads block on lock_ until the unlock below, so none sees a half-set job.
    taking_ = ready;
    running_ = ready;
    hold.unlock();
    if (ready > 0)
        wake_.notify_all();
    return ready;
}

void WorkerPool::Finish()
{
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [this] { return running_ == 0; });
    job_ = nullptr;
    context_ = nullptr;
}

void WorkerPool::Stop()
{
    std::vector<std::unique_ptr<Worker>> workers;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        // Joined outside the lock, which the threads need to see stop_; the local vector keeps
        // each Worker alive until then.
        workers.swap(workers_);
    }
    wake_.notify_all();
    for (const std::unique_ptr<Worker>& worker : workers)
        JoinPoolThread(worker->thread);
}

std::size_t WorkerPool::Threads()
{
    const std::lock_guard<std::mutex> hold(lock_);
    return workers_.size();
}

void WorkerPool::Main(void* argument)
{
    Worker& worker = *static_cast<Worker*>(argument);
    worker.pool->Work(worker);
}

void WorkerPool::Work(Worker& worker)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // With taking_ at 2, workers 2 and 3 sleep on; done_job keeps the others from running a
        // job twice.
        wake_.wait(hold, [&] { return stop_ || (worker.done_job != job_number_ && worker.index < taking_); });
        if (stop_)
            return;
        worker.done_job = job_number_;
        const Job job = job_;
        void* const context = context_;
        char* const scratch = worker.scratch.get();
        hold.unlock();
        job(context, scratch);
        hold.lock();
        if (--running_ == 0)
            finished_.notify_all();
    }
}

}  // namespace ring
