#include "catalog/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace morvo {

namespace detail {

namespace {

struct Job {
    size_t count;
    unsigned limit; // threads that may work on it, the owner included
    void (*call)(void*, size_t);
    void* work;
    std::atomic<size_t> next{0};
    size_t finished = 0;  // under the pool's lock
    unsigned helpers = 0; // under the pool's lock
};

class Pool {
public:
    static Pool& shared() {
        // Never destroyed: its threads wait for work until the process ends.
        static Pool* pool = new Pool(availableCores() > 1 ? availableCores() - 1 : 0);
        return *pool;
    }

    void run(Job& job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(&job);
        }
        wake_.notify_all();
        const size_t done = work(job);
        std::unique_lock lock(mutex_);
        jobs_.remove(&job);
        job.finished += done;
        // Helpers still holding the job may be about to look at it, even with nothing left to run.
        finished_.wait(lock, [&] { return job.finished == job.count && job.helpers == 0; });
    }

private:
    explicit Pool(unsigned threads) {
        for (unsigned t = 0; t < threads; ++t)
            std::thread([this] { serve(); }).detach();
    }

    // Indices of the job until none is left; returns how many this thread ran.
    static size_t work(Job& job) {
        size_t done = 0;
        for (size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
             i = job.next.fetch_add(1, std::memory_order_relaxed)) {
            job.call(job.work, i);
            ++done;
        }
        return done;
    }

    Job* open() {
        for (Job* job : jobs_)
            if (job->helpers + 1 < job->limit && job->next.load(std::memory_order_relaxed) < job->count)
                return job;
        return nullptr;
    }

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            Job* job = nullptr;
            wake_.wait(lock, [&] { return (job = open()) != nullptr; });
            ++job->helpers;
            lock.unlock();
            const size_t done = work(*job);
            lock.lock();
            --job->helpers;
            job->finished += done;
            if (job->finished == job->count && job->helpers == 0)
                finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::list<Job*> jobs_;
};

} // namespace

void runParallel(size_t count, unsigned threads, void (*call)(void*, size_t), void* work) {
    Job job{count, threads, call, work};
    Pool::shared().run(job);
}

} // namespace detail

} // namespace morvo
