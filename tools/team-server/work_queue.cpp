/*
 * Worker threads share one mutex-guarded deque; submit() appends and wakes one, and stop() lets
 * them drain it before joining.
 */
#include "work_queue.h"

namespace morvo::team {

WorkQueue::WorkQueue(int threads, std::size_t capacity) : capacity_(capacity) {
    for (int i = 0; i < std::max(1, threads); ++i)
        threads_.emplace_back([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                    // Empty after the wait means stopping_ is set; while jobs remain, the thread
                    // keeps going.
                    if (jobs_.empty())
                        return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        });
}

WorkQueue::~WorkQueue() {
    stop();
}

bool WorkQueue::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Running jobs don't count: 2 busy threads and capacity 3 allow 5 unfinished jobs.
        if (stopping_ || jobs_.size() >= capacity_)
            return false;
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

void WorkQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a worker about to sleep can't miss the wake-up.
        stopping_ = true;
    }
    ready_.notify_all();
    // When the destructor follows an earlier stop(), nothing is joinable.
    for (auto& t : threads_)
        if (t.joinable())
            t.join();
}

} // namespace morvo::team
