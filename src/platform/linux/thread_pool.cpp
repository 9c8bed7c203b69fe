/*
 * Runs tasks on a fixed set of threads sharing one mutex-guarded queue; destruction lets the
 * workers drain that queue before joining them.
 */
#include "platform/linux/thread_pool.h"

#include "base/cores.h"

#include <algorithm>

namespace morvo {

ThreadPool::ThreadPool(unsigned threads) {
    if (threads == 0)
        threads = std::max(2u, availableCores());
    for (unsigned i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void ThreadPool::run(Task task) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void ThreadPool::work() {
    while (true) {
        Task t;
        {
            std::unique_lock g(lock_);
            ready_.wait(g, [&] { return stopping_ || !tasks_.empty(); });
            // An empty queue here means the pool is stopping; while tasks remain, workers keep
            // taking them even after `stopping_` is set.
            if (tasks_.empty())
                return;
            t = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the lock released, so other workers and `run` can reach the queue meanwhile.
        t();
    }
}

} // namespace morvo
