#pragma once
#include "platform/main_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace morvo {

// The shared background queue: a fixed pool of worker threads taking tasks in order.
class ThreadPool : public Background {
public:
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool() override;
    void run(Task task) override;

private:
    void work();
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

class SystemClock : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

} // namespace morvo
