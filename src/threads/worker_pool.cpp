#include "threads/worker_pool.h"

#include <new>
#include <utility>

namespace threads {

bool WorkerPool::Ready(Worker& worker, std::size_t bytes)
{
    if (worker.scratch_bytes >= bytes)
        return true;
    worker.scratch.reset();
    worker.scratch_bytes = 0;
    worker.scratch.reset(new (std::nothrow) char[bytes]);
    if (worker.scratch == nullptr)
        return false;
    worker.scratch_bytes = bytes;
    return true;
}

std::size_t WorkerPool::Begin(PoolJob& run, Job job, void* context, std::size_t workers, std::size_t scratch_bytes)
{
    std::unique_lock<std::mutex> hold(lock_);
    run.job_ = job;
    run.context_ = context;
    run.running_ = 0;
    // Buffers first, for the threads there: a sleeping thread touches
    // nothing of its own. They are woken once the lock is let go: one woken
    // under it would only sleep again on the lock (row mid-rotated, in
    // context switches).
    bool woken = false;
    for (const std::unique_ptr<Worker>& worker : workers_) {
        if (run.running_ == workers)
            break;
        if (worker->run != nullptr)
            continue;  // another job's
        if (!Ready(*worker, scratch_bytes))
            break;
        worker->run = &run;
        ++run.running_;
        woken = true;
    }
    // Threads started for it, under the lock: they take the job once all
    // have started. Where the first ran it while the rest started, they
    // took ranges the later ones would have shared, and a split ended later
    // (row rare).
    while (run.running_ < workers) {
        std::unique_ptr<Worker> worker(new (std::nothrow) Worker);
        if (worker == nullptr || !Ready(*worker, scratch_bytes))
            break;
        worker->pool = this;
        worker->place = workers_.size();
        worker->run = &run;
        try {
            workers_.push_back(nullptr);
        } catch (...) {
            break;
        }
        if (!StartPoolThread(Main, worker.get(), worker->place, &worker->thread)) {
            workers_.pop_back();
            break;
        }
        workers_.back() = std::move(worker);
        ++run.running_;
    }
    const std::size_t running = run.running_;
    hold.unlock();
    if (woken)
        wake_.notify_all();
    return running;
}

void WorkerPool::Finish(PoolJob& run)
{
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [&] { return run.running_ == 0; });
    run.job_ = nullptr;
    run.context_ = nullptr;
}

void WorkerPool::Stop()
{
    std::vector<std::unique_ptr<Worker>> stopped;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::unique_ptr<Worker>> kept;
        try {
            kept.reserve(workers_.size());
            stopped.reserve(workers_.size());
        } catch (...) {
            return;  // no room to sort them: every thread stays
        }
        for (std::unique_ptr<Worker>& worker : workers_) {
            if (worker->run != nullptr) {
                kept.push_back(std::move(worker));
                continue;
            }
            worker->stop = true;
            stopped.push_back(std::move(worker));
        }
        workers_.swap(kept);
    }
    wake_.notify_all();
    for (const std::unique_ptr<Worker>& worker : stopped)
        JoinPoolThread(worker->thread);
}

std::size_t WorkerPool::Threads()
{
    const std::lock_guard<std::mutex> hold(lock_);
    return workers_.size();
}

std::size_t WorkerPool::IdleThreads()
{
    const std::lock_guard<std::mutex> hold(lock_);
    std::size_t idle = 0;
    for (const std::unique_ptr<Worker>& worker : workers_)
        idle += worker->run == nullptr ? 1 : 0;
    return idle;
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
        wake_.wait(hold, [&] { return worker.stop || worker.run != nullptr; });
        if (worker.stop)
            return;
        PoolJob& run = *worker.run;
        char* const scratch = worker.scratch.get();
        hold.unlock();
        run.job_(run.context_, scratch);
        hold.lock();
        worker.run = nullptr;
        if (--run.running_ == 0)
            finished_.notify_all();
    }
}

}  // namespace threads
