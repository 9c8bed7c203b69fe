#pragma once
// A few threads taking jobs from a queue of bounded length: work beyond it is refused at once
// instead of piling up.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvo::team {

class WorkQueue {
public:
    WorkQueue(int threads, std::size_t capacity);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // False when the queue is full or stopped; the job is then dropped unrun.
    bool submit(std::function<void()> job);
    // Runs what is queued, then ends the threads.
    void stop();

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace morvo::team
